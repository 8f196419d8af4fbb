/*
 * Keeps a local copy of bluetoothd's object tree, from path to interface to property, so that
 * lookups need no D-Bus call. The name watch drives it: an owner appearing starts a
 * GetManagedObjects load, whose snapshot fills the tree, and signals then keep it current; the
 * owner vanishing empties it. Signals count only while a snapshot is loaded, and the tree is
 * changed before the listener hears of it, so a listener that looks something up sees the new
 * state.
 */
#include "ble/bluez/BluezMirror.h"

namespace k4::ble::bluez {
namespace {

// bluetoothd answers GetManagedObjects from memory; one that takes this long is stuck, and the
// session asks again later rather than waiting for D-Bus's 25 s.
constexpr int kLoadTimeoutMs = 5000;

}  // namespace

BluezMirror::BluezMirror(GDBusConnection* bus, GCancellable* cancellable,
                         BluezMirrorListener& listener)
    : bus_(bus), cancellable_(cancellable), listener_(listener) {}

// Ends the callbacks that carry this object as a raw pointer. A load still under way carries one
// too, so the cancellable must be cancelled before the mirror is destroyed.
BluezMirror::~BluezMirror() {
  for (guint id : subscriptions_) g_dbus_connection_signal_unsubscribe(bus_, id);
  if (nameWatch_) g_bus_unwatch_name(nameWatch_);
}

void BluezMirror::start() {
  // The well-known sender lets dbus-daemon filter for us; handleSignal still checks the unique
  // name, so a signal from a previous owner can never reach the new tree.
  const char* signals[][2] = {{kObjectManager, "InterfacesAdded"},
                              {kObjectManager, "InterfacesRemoved"},
                              {kPropertiesIface, "PropertiesChanged"}};
  // Subscribed before the name watch, whose callback starts the load, so that no change can fall
  // between the snapshot and the first signal. The null path and argument filters let signals from
  // every object through.
  for (auto& s : signals) {
    subscriptions_.push_back(g_dbus_connection_signal_subscribe(
        bus_, kBluezName, s[0], s[1], nullptr, nullptr, G_DBUS_SIGNAL_FLAGS_NONE, onSignal, this,
        nullptr));
  }
  nameWatch_ = g_bus_watch_name_on_connection(bus_, kBluezName, G_BUS_NAME_WATCHER_FLAGS_NONE,
                                              onNameAppeared, onNameVanished, this, nullptr);
}

void BluezMirror::onSignal(GDBusConnection*, const gchar* sender, const gchar* path,
                           const gchar* iface, const gchar* signal, GVariant* params, gpointer self) {
  auto* m = static_cast<BluezMirror*>(self);
  // A signal that arrives during a load is dropped: the daemon sent it before its answer, so the
  // snapshot already holds the change.
  if (!m->loaded_ || m->owner_.empty() || !sender || m->owner_ != sender) return;
  m->handleSignal(path, iface, signal, params);
}

void BluezMirror::onNameAppeared(GDBusConnection*, const gchar*, const gchar* owner, gpointer self) {
  auto* m = static_cast<BluezMirror*>(self);
  m->owner_ = owner;
  m->everPresent_ = true;
  m->load();
}

void BluezMirror::onNameVanished(GDBusConnection*, const gchar*, gpointer self) {
  auto* m = static_cast<BluezMirror*>(self);
  const bool wasPresent = !m->owner_.empty();
  // Owner, tree and loaded flag are reset before the listener is told, so it finds nothing stale
  // and a reload() from it does nothing. Raising the generation makes a load still under way count
  // as superseded. GLib also calls this at the start if nobody owns the name.
  m->owner_.clear();
  m->loaded_ = false;
  ++m->generation_;
  m->objects_.clear();
  m->listener_.bluezVanished(wasPresent || m->everPresent_);
}

void BluezMirror::reload() {
  if (!owner_.empty()) load();
}

// Each load takes the next generation number and its reply carries it back. If load 3 is still
// waiting when a reload starts load 4, the reply of 3 no longer matches and is dropped, whether it
// succeeded or failed. After a failed load loaded_ stays false, so signals are ignored until
// another load succeeds.
void BluezMirror::load() {
  loaded_ = false;
  const unsigned generation = ++generation_;
  // Asked of the unique name, so that the snapshot and the signals come from the same daemon.
  g_dbus_connection_call(
      bus_, owner_.c_str(), "/", kObjectManager, "GetManagedObjects", nullptr,
      G_VARIANT_TYPE("(a{oa{sa{sv}}})"), G_DBUS_CALL_FLAGS_NO_AUTO_START, kLoadTimeoutMs, cancellable_,
      [](GObject* source, GAsyncResult* result, gpointer data) {
        auto* req = static_cast<std::pair<BluezMirror*, unsigned>*>(data);
        std::unique_ptr<std::pair<BluezMirror*, unsigned>> owned(req);
        GErrorOut error;
        auto reply = GVariantPtr::adopt(g_dbus_connection_call_finish(G_DBUS_CONNECTION(source), result, error.out()));
        // Comes before the first use of the mirror, which may already be destroyed once the call
        // was cancelled.
        if (error && g_error_matches(error.get(), G_IO_ERROR, G_IO_ERROR_CANCELLED)) return;
        BluezMirror* m = req->first;
        if (m->generation_ != req->second) return;  // superseded by a newer owner or reload
        if (error) {
          m->listener_.mirrorLoadFailed(classify(error.get()));
          return;
        }
        auto objects = GVariantPtr::adopt(g_variant_get_child_value(reply.get(), 0));
        m->loadSnapshot(objects.get());
      },
      new std::pair<BluezMirror*, unsigned>(this, generation));
}

void BluezMirror::loadSnapshot(GVariant* objects) {
  objects_.clear();
  forEachEntry(objects, "{&o@a{sa{sv}}}", [this](const char* path, GVariant* ifaces) {
    readInterfaces(ifaces, objects_[path], nullptr);
  });
  // Set before the listener runs. The snapshot is announced as a whole, without interfacesAdded
  // for its objects.
  loaded_ = true;
  listener_.mirrorLoaded();
}

// Merges into what is there: a property the dictionary names is replaced, others stay. An
// interface without properties still gets an entry, so properties() can tell it from a missing
// one. The "v" in the format unpacks each value, so the tree holds the plain values the variant
// readers expect.
void BluezMirror::readInterfaces(GVariant* dict, Interfaces& into, std::vector<std::string>* names) {
  forEachEntry(dict, "{&s@a{sv}}", [&](const char* iface, GVariant* props) {
    Properties& target = into[iface];
    GVariantIter pi;
    g_variant_iter_init(&pi, props);
    const gchar* name = nullptr;
    GVariant* value = nullptr;
    while (g_variant_iter_next(&pi, "{&sv}", &name, &value)) target[name] = GVariantPtr::adopt(value);
    if (names) names->emplace_back(iface);
  });
}

// Checks the body's type before a handler unpacks it, since g_variant_get requires a matching
// format; a body of another shape is ignored.
void BluezMirror::handleSignal(const std::string& path, const char* iface, const char* signal,
                               GVariant* params) {
  if (g_str_equal(iface, kPropertiesIface)) {
    if (g_variant_is_of_type(params, G_VARIANT_TYPE("(sa{sv}as)")))
      handlePropertiesChanged(path, params);
  } else if (g_str_equal(signal, "InterfacesAdded")) {
    if (g_variant_is_of_type(params, G_VARIANT_TYPE("(oa{sa{sv}})"))) handleAdded(params);
  } else if (g_str_equal(signal, "InterfacesRemoved")) {
    if (g_variant_is_of_type(params, G_VARIANT_TYPE("(oas)"))) handleRemoved(params);
  }
}

void BluezMirror::handleAdded(GVariant* params) {
  const gchar* path = nullptr;
  GVariant* ifaces = nullptr;
  g_variant_get(params, "(&o@a{sa{sv}})", &path, &ifaces);
  auto owned = GVariantPtr::adopt(ifaces);
  std::vector<std::string> names;
  std::string p(path);
  readInterfaces(owned.get(), objects_[p], &names);
  listener_.interfacesAdded(p, names);
}

void BluezMirror::handleRemoved(GVariant* params) {
  const gchar* path = nullptr;
  GVariantIter* iter = nullptr;
  g_variant_get(params, "(&oas)", &path, &iter);
  GVariantIterPtr owned(iter);
  std::string p(path);
  // Collects the interfaces with their last properties, which the listener can no longer look up.
  // Names the tree does not know are skipped, and if none is left the listener is not called.
  Interfaces removed;
  auto it = objects_.find(p);
  const gchar* iface = nullptr;
  while (g_variant_iter_next(iter, "&s", &iface)) {
    if (it == objects_.end()) continue;
    auto found = it->second.find(iface);
    if (found == it->second.end()) continue;
    removed.insert(*found);
    it->second.erase(found);
  }
  // Taking A from an object with A and B keeps the path; taking B as well removes it.
  if (it != objects_.end() && it->second.empty()) objects_.erase(it);
  if (!removed.empty()) listener_.interfacesRemoved(p, removed);
}

void BluezMirror::handlePropertiesChanged(const std::string& path, GVariant* params) {
  // Read child by child: g_variant_get with "&s" would first serialise the whole body, which
  // GDBus hands over as a tree, once per signal, and every notification is one of these.
  auto ifaceValue = GVariantPtr::adopt(g_variant_get_child_value(params, 0));
  // Points into ifaceValue, which therefore has to live until the listener call at the end.
  const gchar* iface = g_variant_get_string(ifaceValue.get(), nullptr);
  auto obj = objects_.find(path);
  if (obj == objects_.end()) return;
  auto propsIt = obj->second.find(iface);
  if (propsIt == obj->second.end()) return;
  auto changed = GVariantPtr::adopt(g_variant_get_child_value(params, 1));
  auto invalidated = GVariantPtr::adopt(g_variant_get_child_value(params, 2));
  std::vector<std::string> names;
  const gsize changedCount = g_variant_n_children(changed.get());
  for (gsize i = 0; i < changedCount; ++i) {
    auto entry = GVariantPtr::adopt(g_variant_get_child_value(changed.get(), i));
    auto key = GVariantPtr::adopt(g_variant_get_child_value(entry.get(), 0));
    auto boxed = GVariantPtr::adopt(g_variant_get_child_value(entry.get(), 1));
    const gchar* name = g_variant_get_string(key.get(), nullptr);
    // The entry's second child is still a variant box; it is opened here so that the stored value
    // has the same form as one from a snapshot.
    propsIt->second[name] = GVariantPtr::adopt(g_variant_get_variant(boxed.get()));
    names.emplace_back(name);
  }
  const gsize invalidatedCount = g_variant_n_children(invalidated.get());
  for (gsize i = 0; i < invalidatedCount; ++i) {
    auto item = GVariantPtr::adopt(g_variant_get_child_value(invalidated.get(), i));
    const gchar* name = g_variant_get_string(item.get(), nullptr);
    // An invalidated property comes without a value, so it is removed and reads as missing until a
    // new one arrives. With RSSI changed and Name invalidated, the listener gets both names, but
    // property() finds only RSSI.
    propsIt->second.erase(name);
    names.emplace_back(name);
  }
  if (!names.empty()) listener_.propertiesChanged(path, iface, names);
}

// The pointer leads into the tree: it is good only until the interface is removed or the tree is
// cleared or loaded again.
const Properties* BluezMirror::properties(const std::string& path, const char* iface) const {
  auto obj = objects_.find(path);
  if (obj == objects_.end()) return nullptr;
  auto props = obj->second.find(iface);
  return props == obj->second.end() ? nullptr : &props->second;
}

// Returns a reference of its own, so the value outlives later changes to the tree; null means that
// the object, interface or property is missing.
GVariantPtr BluezMirror::property(const std::string& path, const char* iface, const char* name) const {
  const Properties* props = properties(path, iface);
  if (!props) return nullptr;
  auto it = props->find(name);
  return it == props->end() ? nullptr : it->second;
}

std::vector<std::string> BluezMirror::pathsWith(const char* iface) const {
  std::vector<std::string> out;
  for (const auto& [path, ifaces] : objects_)
    if (ifaces.count(iface)) out.push_back(path);
  return out;
}

}  // namespace k4::ble::bluez
