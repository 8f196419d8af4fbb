// bluetoothd's signal bodies as the mirror receives them, with contents of any type: a sequence of
// records (signal kind, body type, body bytes) is played into a mirror that holds a typical tree.
// Each body is a GVariant made from the bytes in its claimed type, kept when it is in normal form,
// as GDBus hands bodies over. Whatever arrives, the mirror must not crash, and every property it then
// holds must read back safely through the readers the link uses.
#include <gio/gio.h>

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

#include "ble/bluez/BluezMirror.h"

namespace k4::ble::bluez {

namespace {

constexpr const char* kOwner = ":1.7";
constexpr const char* kAdapter = "/org/bluez/hci0";
constexpr const char* kDevice = "/org/bluez/hci0/dev_C0_FF_EE_00_00_01";
constexpr const char* kCharacteristic = "/org/bluez/hci0/dev_C0_FF_EE_00_00_01/service0010/char0011";
constexpr const char* kPaths[] = {kAdapter, kDevice, kCharacteristic, "/", "/org/bluez/hci1"};
constexpr const char* kIfaces[] = {kAdapterIface, kDeviceIface, kCharacteristicIface, kServiceIface,
                                   "org.freedesktop.DBus.Properties", ""};
// The bodies bluetoothd sends, then ones it never does.
constexpr const char* kTypes[] = {"(sa{sv}as)", "(oa{sa{sv}})", "(oas)", "(sa{sv})", "(s)", "()",
                                  "v", "(oa{sv})", "(sa{sv}ao)", "(oa{sa{sv}}as)"};

// Reads every property the way the link reads them; an unexpected type must just read as nothing.
void readAll(const Properties& props) {
  for (const auto& [name, value] : props) {
    (void)variantString(value);
    (void)variantBool(value);
    (void)variantInt(value);
    (void)variantBytes(value);
    (void)variantStrings(value);
  }
}

}  // namespace

// Befriended by the mirror: plays signals into it as GDBus would, without a bus.
struct BluezMirrorProbe {
  static void prepare(BluezMirror& mirror) { mirror.owner_ = kOwner; }
  static void snapshot(BluezMirror& mirror, GVariant* objects) { mirror.loadSnapshot(objects); }
  static void signal(BluezMirror& mirror, const char* path, const char* iface, const char* name,
                     GVariant* params) {
    BluezMirror::onSignal(nullptr, kOwner, path, iface, name, params, &mirror);
  }
  static void readEverything(const BluezMirror& mirror) {
    for (const auto& [path, ifaces] : mirror.objects_)
      for (const auto& [iface, props] : ifaces) readAll(props);
  }
};

namespace {

class ReadingListener : public BluezMirrorListener {
 public:
  explicit ReadingListener(const BluezMirror*& mirror) : mirror_(mirror) {}
  void bluezVanished(bool) override {}
  void mirrorLoaded() override {}
  void mirrorLoadFailed(const CallFailure&) override {}
  void interfacesAdded(const std::string& path, const std::vector<std::string>& ifaces) override {
    for (const auto& iface : ifaces)
      if (const Properties* props = mirror_->properties(path, iface.c_str())) readAll(*props);
  }
  void interfacesRemoved(const std::string&, const Interfaces& removed) override {
    for (const auto& [iface, props] : removed) readAll(props);
  }
  void propertiesChanged(const std::string& path, const std::string& iface,
                         const std::vector<std::string>& changed) override {
    for (const auto& name : changed) {
      GVariantPtr value = mirror_->property(path, iface.c_str(), name.c_str());
      readAll(Properties{{name, value}});
    }
  }

 private:
  const BluezMirror*& mirror_;
};

GVariant* property(const char* name, GVariant* value) {
  return g_variant_new_dict_entry(g_variant_new_string(name), g_variant_new_variant(value));
}

// An adapter, a K4 and its data characteristic, as GetManagedObjects reports them.
GVariant* typicalTree() {
  GVariantBuilder objects;
  g_variant_builder_init(&objects, G_VARIANT_TYPE("a{oa{sa{sv}}}"));
  auto object = [&](const char* path, const char* iface, std::vector<GVariant*> props) {
    GVariant* dict = g_variant_new_array(G_VARIANT_TYPE("{sv}"), props.data(), props.size());
    GVariant* entry = g_variant_new_dict_entry(g_variant_new_string(iface), dict);
    GVariant* ifaces = g_variant_new_array(G_VARIANT_TYPE("{sa{sv}}"), &entry, 1);
    g_variant_builder_add_value(&objects, g_variant_new_dict_entry(g_variant_new_object_path(path), ifaces));
  };
  const char* uuids[] = {"00001f10-0000-1000-8000-00805f9b34fb"};
  const guint8 value[] = {1, 2, 3};
  object(kAdapter, kAdapterIface, {property("Powered", g_variant_new_boolean(TRUE)),
                                   property("Address", g_variant_new_string("00:1A:7D:DA:71:13"))});
  object(kDevice, kDeviceIface, {property("Name", g_variant_new_string("PV_K4-1")),
                                 property("RSSI", g_variant_new_int16(-50)),
                                 property("UUIDs", g_variant_new_strv(uuids, 1)),
                                 property("Connected", g_variant_new_boolean(FALSE))});
  object(kCharacteristic, kCharacteristicIface,
         {property("Value", g_variant_new_fixed_array(G_VARIANT_TYPE_BYTE, value, 3, 1))});
  return g_variant_ref_sink(g_variant_builder_end(&objects));
}

// One record: [kind, path, iface, type, length] then `length` bytes of body.
void playRecord(BluezMirror& mirror, const std::uint8_t* head, const std::uint8_t* body, std::size_t size) {
  static const char* const kSignals[] = {"PropertiesChanged", "InterfacesAdded", "InterfacesRemoved"};
  const char* type = kTypes[head[3] % std::size(kTypes)];
  GVariant* params =
      g_variant_ref_sink(g_variant_new_from_data(G_VARIANT_TYPE(type), body, size, FALSE, nullptr, nullptr));
  // GDBus builds every body it hands over in normal form. Bytes that are not are skipped rather
  // than normalized: GLib 2.74's g_variant_get_normal_form leaks on such data.
  if (!g_variant_is_normal_form(params)) {
    g_variant_unref(params);
    return;
  }
  const int kind = head[0] % 3;
  const char* iface = kind == 0 ? kPropertiesIface : kObjectManager;
  BluezMirrorProbe::signal(mirror, kPaths[head[1] % std::size(kPaths)],
                           head[2] & 1 ? iface : kIfaces[head[2] / 2 % std::size(kIfaces)],
                           kSignals[kind], params);
  g_variant_unref(params);
}

}  // namespace
}  // namespace k4::ble::bluez

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace k4::ble::bluez;
  static GVariant* tree = typicalTree();
  const BluezMirror* view = nullptr;
  ReadingListener listener(view);
  BluezMirror mirror(nullptr, nullptr, listener);
  view = &mirror;
  BluezMirrorProbe::prepare(mirror);
  BluezMirrorProbe::snapshot(mirror, tree);
  // Each body lives in an allocation of its own, so that a read past its end is caught.
  while (size >= 5) {
    const std::size_t length = std::min<std::size_t>(data[4], size - 5);
    std::vector<std::uint8_t> body(data + 5, data + 5 + length);
    body.reserve(1);
    playRecord(mirror, data, body.data(), body.size());
    data += 5 + length;
    size -= 5 + length;
  }
  BluezMirrorProbe::readEverything(mirror);
  return 0;
}
