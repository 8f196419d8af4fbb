/*
 * Turns BlueZ's D-Bus values into C++ types, sends method calls to it and sorts their errors into
 * the kinds callers act on. The variant readers take a null or wrongly typed value and answer with
 * an empty result, so a failed property lookup can go straight in. A call's closure travels
 * through GDBus on the heap to onCallDone, which hands it either the result or a classified
 * failure.
 */
#include "ble/bluez/BluezBus.h"

#include <cstring>

namespace k4::ble::bluez {

// Object paths count as text too, since g_variant_get_string reads both; a signature gives
// nullopt.
std::optional<std::string> variantString(const GVariantPtr& v) {
  if (!v || !(g_variant_is_of_type(v.get(), G_VARIANT_TYPE_STRING) ||
              g_variant_is_of_type(v.get(), G_VARIANT_TYPE_OBJECT_PATH)))
    return std::nullopt;
  return std::string(g_variant_get_string(v.get(), nullptr));
}

std::optional<bool> variantBool(const GVariantPtr& v) {
  if (!v || !g_variant_is_of_type(v.get(), G_VARIANT_TYPE_BOOLEAN)) return std::nullopt;
  return g_variant_get_boolean(v.get()) != FALSE;
}

std::optional<int> variantInt(const GVariantPtr& v) {
  if (!v) return std::nullopt;
  if (g_variant_is_of_type(v.get(), G_VARIANT_TYPE_INT16)) return g_variant_get_int16(v.get());
  if (g_variant_is_of_type(v.get(), G_VARIANT_TYPE_INT32)) return g_variant_get_int32(v.get());
  if (g_variant_is_of_type(v.get(), G_VARIANT_TYPE_UINT16)) return g_variant_get_uint16(v.get());
  return std::nullopt;
}

// An empty array gives empty Bytes; nullopt is kept for a null or differently typed value. The
// data belongs to the variant, so it is copied.
std::optional<Bytes> variantBytes(const GVariantPtr& v) {
  if (!v || !g_variant_is_of_type(v.get(), G_VARIANT_TYPE_BYTESTRING)) return std::nullopt;
  gsize size = 0;
  const auto* data = static_cast<const std::uint8_t*>(g_variant_get_fixed_array(v.get(), &size, 1));
  return Bytes(data, data + size);
}

std::vector<std::string> variantStrings(const GVariantPtr& v) {
  std::vector<std::string> out;
  if (!v || !g_variant_is_of_type(v.get(), G_VARIANT_TYPE_STRING_ARRAY)) return out;
  gsize n = 0;
  // The array is ours, its strings the variant's.
  std::unique_ptr<const gchar*, GFreeDeleter> items(g_variant_get_strv(v.get(), &n));
  for (gsize i = 0; i < n; ++i) out.emplace_back(items.get()[i]);
  return out;
}

void forEachEntry(GVariant* dict, const char* entry, const std::function<void(const char* key, GVariant* value)>& visit) {
  GVariantIter iter;
  g_variant_iter_init(&iter, dict);
  const gchar* key = nullptr;
  GVariant* value = nullptr;
  // Each step hands over a new reference to the value, released after the visit, while the key
  // points into the dictionary.
  while (g_variant_iter_next(&iter, entry, &key, &value)) {
    auto owned = GVariantPtr::adopt(value);
    visit(key, owned.get());
  }
}

BleError CallFailure::toBleError() const {
  return BleError{message.empty() ? name : message};
}

CallFailure classify(const GError* error) {
  CallFailure f{FailureKind::Other, {}, error ? error->message : "unknown error"};
  if (!error) return f;
  if (g_error_matches(error, G_IO_ERROR, G_IO_ERROR_CANCELLED)) {
    f.kind = FailureKind::Cancelled;
    return f;
  }
  GCharPtr remote(g_dbus_error_get_remote_error(error));
  if (remote) f.name = remote.get();
  // The message without GDBus's "GDBus.Error:<name>: " prefix is BlueZ's own text.
  GErrorPtr copy(g_error_copy(error));
  // Must come before the matching below, which compares the bare text:
  // "GDBus.Error:org.bluez.Error.Failed: Operation already in progress" leaves "Operation already
  // in progress", which with the name org.bluez.Error.Failed makes InProgress.
  g_dbus_error_strip_remote_error(copy.get());
  f.message = copy->message;

  const std::string& n = f.name;
  if (n == "org.freedesktop.DBus.Error.AccessDenied" || n == "org.bluez.Error.NotAuthorized" ||
      g_error_matches(error, G_DBUS_ERROR, G_DBUS_ERROR_ACCESS_DENIED)) {
    // AccessDenied is kept for a refusal by the bus; BlueZ's own NotAuthorized comes out as Other.
    f.kind = n == "org.bluez.Error.NotAuthorized" ? FailureKind::Other : FailureKind::AccessDenied;
  } else if (n == "org.freedesktop.DBus.Error.UnknownObject" ||
             n == "org.freedesktop.DBus.Error.UnknownMethod" ||
             n == "org.freedesktop.DBus.Error.ServiceUnknown" ||
             n == "org.freedesktop.DBus.Error.NoReply" ||
             n == "org.freedesktop.DBus.Error.Disconnected" ||
             n == "org.bluez.Error.DoesNotExist" ||
             g_error_matches(error, G_IO_ERROR, G_IO_ERROR_CLOSED)) {
    f.kind = FailureKind::Gone;
  } else if (n == "org.bluez.Error.InProgress" ||
             (n == "org.bluez.Error.Failed" && f.message == "Operation already in progress")) {
    f.kind = FailureKind::InProgress;
  } else if (n == "org.bluez.Error.NotReady") {
    f.kind = FailureKind::NotReady;
  }
  return f;
}

namespace {
void onCallDone(GObject* source, GAsyncResult* result, gpointer data) {
  // Takes back the closure callBluez allocated, so it is freed on each path, also when a cancelled
  // call returns without running it.
  std::unique_ptr<Reply> reply(static_cast<Reply*>(data));
  GErrorOut error;
  auto value = GVariantPtr::adopt(g_dbus_connection_call_finish(G_DBUS_CONNECTION(source), result, error.out()));
  if (error) {
    CallFailure failure = classify(error.get());
    if (failure.kind == FailureKind::Cancelled) return;
    (*reply)(nullptr, &failure);
    return;
  }
  (*reply)(value.get(), nullptr);
}
}  // namespace

void callBluez(GDBusConnection* bus, GCancellable* cancellable, const std::string& path,
               const char* iface, const char* method, GVariant* parameters, int timeoutMs,
               Reply reply) {
  // The null reply type turns off GDBus's check of the answer's signature, so a closure has to
  // check what it unpacks.
  g_dbus_connection_call(bus, kBluezName, path.c_str(), iface, method, parameters, nullptr,
                         G_DBUS_CALL_FLAGS_NO_AUTO_START, timeoutMs, cancellable, onCallDone,
                         new Reply(std::move(reply)));
}

}  // namespace k4::ble::bluez
