/*
 * Answers two questions about the system's Bluetooth by a chain of asynchronous D-Bus calls, each
 * starting the next from its callback. One heap-allocated Call carries the promise and the facts
 * gathered so far along the chain: connect if no open connection is kept, ask whether bluetoothd's
 * name has an owner, then fetch its objects. A step that fails ends the chain early, and the
 * promise is resolved with what was known by then. The connection and the cancellable sit in
 * Shared, which pending calls keep alive after the feature is gone.
 */
#include "desktop/RadioFacts.h"

#include <gio/gio.h>

#include <functional>
#include <utility>

#include "ble/bluez/BluezBus.h"
#include "ble/bluez/DeviceId.h"
#include "common/GlibPtr.h"

namespace k4::desktop {

namespace {

// Given separately to NameHasOwner and GetManagedObjects, so those two together wait at most 4000
// ms.
constexpr int kStepTimeoutMs = 2000;
constexpr const char* kBluez = "org.bluez";

}  // namespace

ValueMap RadioFacts::toValue() const {
  return ValueMap{{"bus", bus},           {"service", service}, {"access", access},
                  {"adapters", static_cast<std::int64_t>(adapters)}, {"powered", powered},
                  {"address", address},   {"detail", detail}};
}

// The first powered adapter supplies the address, else the first one listed. With A off, B on and
// C on, the result is adapters 3, powered true and B's address; with all three off it is A's; an
// empty list leaves the address empty but access still "granted".
RadioFacts factsFromAdapters(const std::vector<AdapterFacts>& adapters) {
  RadioFacts facts;
  facts.bus = true;
  facts.service = true;
  facts.access = "granted";
  facts.adapters = static_cast<int>(adapters.size());
  for (const AdapterFacts& a : adapters) {
    if (a.powered && !facts.powered) {
      facts.powered = true;
      facts.address = a.address;
    }
  }
  if (facts.address.empty() && !adapters.empty()) facts.address = adapters.front().address;
  return facts;
}

// What outlives one call: the connection, and whether the feature is still there. Callbacks of
// calls still out when the window closes see `cancellable` cancelled and settle without it.
struct RadioFactsFeature::Shared {
  GObjectPtr<GDBusConnection> connection;
  GObjectPtr<GCancellable> cancellable = GObjectPtr<GCancellable>::adopt(g_cancellable_new());
};

namespace {

// State of one request. Exactly one owner holds it at a time: a unique_ptr inside a function, or
// GIO's user data while a call is out.
struct Call {
  std::shared_ptr<RadioFactsFeature::Shared> shared;
  Promise promise;
  RadioFacts facts;
  bool wantDevices = false;  ///< deviceAddresses(): answer the devices instead of the facts
  ValueMap devices;
};

// Takes the Call by value, so it is freed once its promise is resolved. After a failure `devices`
// is still empty, which makes the answer {}.
void finish(std::unique_ptr<Call> call) {
  if (call->wantDevices) call->promise.resolve(std::move(call->devices));
  else call->promise.resolve(call->facts.toValue());
}

// Every device bluetoothd knows, by the id the link gives it: {address, type}.
// The properties of every object in a GetManagedObjects answer that has `interface`.
void forEachWith(GVariant* objects, const char* interface, const std::function<void(GVariant* props)>& visit) {
  ble::bluez::forEachEntry(objects, "{&o@a{sa{sv}}}", [&](const char*, GVariant* interfaces) {
    // Gives null when the object lacks the interface, so such objects are skipped. `props` lives
    // only during `visit`, and strings borrowed from it with "&s" must be copied before that
    // returns.
    auto props = GVariantPtr::adopt(g_variant_lookup_value(interfaces, interface, G_VARIANT_TYPE("a{sv}")));
    if (props) visit(props.get());
  });
}

ValueMap devicesIn(GVariant* objects) {
  ValueMap devices;
  forEachWith(objects, "org.bluez.Device1", [&](GVariant* props) {
    const char* address = nullptr;
    const char* type = nullptr;
    // Without an address no id can be built, so the device is left out; a missing type falls back
    // to "public".
    if (!g_variant_lookup(props, "Address", "&s", &address) || !address) return;
    if (!g_variant_lookup(props, "AddressType", "&s", &type) || !type) type = "public";
    // Upper-cased before the id is made, so the id and the reported address come from the same
    // spelling: "aa:0b" becomes "AA:0B" in both.
    GCharPtr upper(g_ascii_strup(address, -1));
    std::string id = ble::bluez::deviceIdFor(upper.get(), type).toString();
    devices.emplace(std::move(id), Value(ValueMap{{"address", std::string(upper.get())}, {"type", std::string(type)}}));
  });
  return devices;
}

std::string messageOf(const GError* error) {
  if (!error) return "";
  // Stripping edits the error in place, so it works on a copy: "GDBus.Error:org.example.Failed: No
  // reply" becomes "No reply", and the caller's error keeps its remote name.
  GErrorPtr copy(g_error_copy(error));
  g_dbus_error_strip_remote_error(copy.get());
  return copy->message ? copy->message : "";
}

std::vector<AdapterFacts> adaptersIn(GVariant* objects) {
  std::vector<AdapterFacts> adapters;
  forEachWith(objects, "org.bluez.Adapter1", [&](GVariant* props) {
    AdapterFacts a;
    const char* address = nullptr;
    if (g_variant_lookup(props, "Address", "&s", &address) && address) a.address = address;
    gboolean powered = FALSE;
    if (g_variant_lookup(props, "Powered", "b", &powered)) a.powered = powered;
    // An adapter lacking either property is still added, with the defaults, so the adapter count
    // stays right.
    adapters.push_back(std::move(a));
  });
  return adapters;
}

void objectsAnswered(GObject* source, GAsyncResult* result, gpointer data) {
  std::unique_ptr<Call> call(static_cast<Call*>(data));
  GErrorOut error;
  auto reply = GVariantPtr::adopt(g_dbus_connection_call_finish(G_DBUS_CONNECTION(source), result, error.out()));
  if (!reply) {
    // Only an error sent by the other end has a remote name. A timeout or a cancellation gives
    // null here, and access stays "unknown".
    GCharPtr remote(error ? g_dbus_error_get_remote_error(const_cast<GError*>(error.get())) : nullptr);
    if (remote && g_str_equal(remote.get(), "org.freedesktop.DBus.Error.AccessDenied")) call->facts.access = "denied";
    call->facts.detail = messageOf(error.get());
    finish(std::move(call));
    return;
  }
  // The reply is a tuple with one member, the dictionary of objects.
  auto objects = GVariantPtr::adopt(g_variant_get_child_value(reply.get(), 0));
  // The facts are replaced as a whole; factsFromAdapters sets bus and service again, so nothing
  // from the earlier steps is lost.
  if (call->wantDevices) call->devices = devicesIn(objects.get());
  else call->facts = factsFromAdapters(adaptersIn(objects.get()));
  finish(std::move(call));
}

void ownerAnswered(GObject* source, GAsyncResult* result, gpointer data) {
  std::unique_ptr<Call> call(static_cast<Call*>(data));
  GErrorOut error;
  auto reply = GVariantPtr::adopt(g_dbus_connection_call_finish(G_DBUS_CONNECTION(source), result, error.out()));
  if (!reply) {
    call->facts.detail = messageOf(error.get());
    finish(std::move(call));
    return;
  }
  gboolean owned = FALSE;
  g_variant_get(reply.get(), "(b)", &owned);
  call->facts.service = owned;
  // With nobody owning the name there is nothing to ask, so the answer keeps access "unknown" and
  // no adapters.
  if (!owned) {
    finish(std::move(call));
    return;
  }
  GDBusConnection* connection = G_DBUS_CONNECTION(source);
  // Read before the call below, whose arguments include call.release(): arguments have no fixed
  // order of evaluation, and after the release `call` is null.
  GCancellable* cancellable = call->shared->cancellable.get();
  // NO_AUTO_START keeps a mere question from launching bluetoothd. A reply of another type than
  // the one given arrives as an error, so the callback can rely on its shape.
  g_dbus_connection_call(connection, kBluez, "/", "org.freedesktop.DBus.ObjectManager", "GetManagedObjects", nullptr,
                         G_VARIANT_TYPE("(a{oa{sa{sv}}})"), G_DBUS_CALL_FLAGS_NO_AUTO_START, kStepTimeoutMs,
                         cancellable, objectsAnswered, call.release());
}

void askOwner(std::unique_ptr<Call> call, GDBusConnection* connection) {
  call->facts.bus = true;
  GCancellable* cancellable = call->shared->cancellable.get();
  g_dbus_connection_call(connection, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
                         "NameHasOwner", g_variant_new("(s)", kBluez), G_VARIANT_TYPE("(b)"), G_DBUS_CALL_FLAGS_NONE,
                         kStepTimeoutMs, cancellable, ownerAnswered, call.release());
}

void connected(GObject*, GAsyncResult* result, gpointer data) {
  std::unique_ptr<Call> call(static_cast<Call*>(data));
  GErrorOut error;
  auto connection = GObjectPtr<GDBusConnection>::adopt(g_dbus_connection_new_for_address_finish(result, error.out()));
  if (!connection) {
    call->facts.detail = messageOf(error.get());
    finish(std::move(call));
    return;
  }
  // The shared state is only touched while the feature is there (not cancelled).
  if (!g_cancellable_is_cancelled(call->shared->cancellable.get())) {
    // Losing the bus must not end the whole process.
    g_dbus_connection_set_exit_on_close(connection.get(), FALSE);
    call->shared->connection = connection;
  }
  // Also done after cancellation: the cancelled cancellable makes the call fail, and its callback
  // settles the promise.
  askOwner(std::move(call), connection.get());
}

void radioFacts(const std::shared_ptr<RadioFactsFeature::Shared>& shared, Promise promise, bool wantDevices) {
  auto call = std::make_unique<Call>(Call{shared, std::move(promise), {}, wantDevices, {}});
  GDBusConnection* kept = shared->connection.get();
  // A kept connection goes straight to the owner question; a closed one is dropped and replaced.
  if (kept && !g_dbus_connection_is_closed(kept)) {
    askOwner(std::move(call), kept);
    return;
  }
  shared->connection = {};
  // A private connection of our own: the shared system-bus singleton stays closed once the bus
  // went away, and would never see a system bus that came back.
  GErrorOut error;
  GCharPtr address(g_dbus_address_get_for_bus_sync(G_BUS_TYPE_SYSTEM, nullptr, error.out()));
  if (!address) {
    call->facts.detail = messageOf(error.get());
    finish(std::move(call));
    return;
  }
  // MESSAGE_BUS_CONNECTION makes GIO introduce itself to the bus and get a unique name, which a
  // message bus requires before it routes calls.
  auto flags = static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                                 G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION);
  GCancellable* cancellable = shared->cancellable.get();
  g_dbus_connection_new_for_address(address.get(), flags, nullptr, cancellable, connected, call.release());
}

}  // namespace

RadioFactsFeature::RadioFactsFeature(DesktopContext&) : shared_(std::make_shared<Shared>()) {}

RadioFactsFeature::~RadioFactsFeature() {
  // Makes the calls still out fail, so their callbacks run and settle their promises; each Call
  // holds its own reference to Shared.
  g_cancellable_cancel(shared_->cancellable.get());
  if (shared_->connection) g_dbus_connection_close(shared_->connection.get(), nullptr, nullptr, nullptr);
}

std::vector<MethodRecord> RadioFactsFeature::methods() {
  // The handlers capture Shared and not `this`, so they stay valid after the feature is destroyed.
  auto shared = shared_;
  return {{"radioFacts", {}, [shared](const MethodArgs&, Promise p) { radioFacts(shared, std::move(p), false); }, nullptr},
          {"deviceAddresses", {}, [shared](const MethodArgs&, Promise p) { radioFacts(shared, std::move(p), true); },
           nullptr}};
}

}  // namespace k4::desktop
