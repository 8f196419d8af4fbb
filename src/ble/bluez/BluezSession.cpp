#include "ble/bluez/BluezSession.h"

#include <algorithm>

#include "ble/bluez/BluezPeripheral.h"
#include "ble/bluez/DeviceId.h"

namespace k4::ble::bluez {
namespace {

constexpr const char* kDaemonGone = "蓝牙服务已停止";
constexpr const char* kAdapterGone = "蓝牙适配器已移除";
constexpr const char* kDeviceGone = "设备已移除";

bool contains(const std::vector<std::string>& list, const char* item) {
  return std::find(list.begin(), list.end(), item) != list.end();
}

// "/org/bluez/hci0/dev_XX/service000a/char000b" → "/org/bluez/hci0/dev_XX".
std::string devicePathOf(const std::string& path) {
  auto pos = path.find("/dev_");
  if (pos == std::string::npos) return {};
  auto end = path.find('/', pos + 1);
  return end == std::string::npos ? path : path.substr(0, end);
}

}  // namespace

BluezSession::BluezSession(MainQueue& queue, std::weak_ptr<CentralDelegate> delegate, Central& facade)
    : queue_(queue), delegate_(std::move(delegate)), facade_(facade), cancellable_(g_cancellable_new()) {}

BluezSession::~BluezSession() {
  g_cancellable_cancel(cancellable_);
  mirror_.reset();
  if (bus_) g_object_unref(bus_);
  g_object_unref(cancellable_);
}

void BluezSession::start() {
  GErrorOut error;
  GCharPtr address(g_dbus_address_get_for_bus_sync(G_BUS_TYPE_SYSTEM, nullptr, error.out()));
  if (!address) {
    setState(RadioState::Unsupported);
    return;
  }
  // A connection of our own rather than the process-wide system bus: discovery and notification
  // sessions belong to a bus connection in BlueZ, and end with it when this central goes.
  g_dbus_connection_new_for_address(
      address.get(),
      static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                        G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
      nullptr, cancellable_, onBusReady, new std::weak_ptr<BluezSession>(weak_from_this()));
}

void BluezSession::onBusReady(GObject*, GAsyncResult* result, gpointer data) {
  std::unique_ptr<std::weak_ptr<BluezSession>> weak(static_cast<std::weak_ptr<BluezSession>*>(data));
  GErrorOut error;
  GDBusConnection* bus = g_dbus_connection_new_for_address_finish(result, error.out());
  auto self = weak->lock();
  if (!self) {
    if (bus) g_object_unref(bus);
    return;
  }
  if (!bus) {
    // No system bus, so no BlueZ; a bus that refuses us is a policy matter.
    self->setState(classify(error.get()).kind == FailureKind::AccessDenied ? RadioState::Unauthorized
                                                                           : RadioState::Unsupported);
    return;
  }
  g_dbus_connection_set_exit_on_close(bus, FALSE);
  self->bus_ = bus;
  self->mirror_ = std::make_unique<BluezMirror>(bus, self->cancellable_, *self);
  self->mirror_->start();
}

void BluezSession::shutdown() {
  if (!bus_) return;
  for (auto& [path, peripheral] : peripherals_)
    if (peripheral->holdsLink()) peripheral->closeForShutdown();
  // Only a local socket write: the Disconnect calls must leave before the connection closes.
  g_dbus_connection_flush_sync(bus_, nullptr, nullptr);
  g_cancellable_cancel(cancellable_);
  mirror_.reset();
  g_dbus_connection_close(bus_, nullptr, nullptr, nullptr);
}

void BluezSession::postToDelegate(std::function<void(CentralDelegate&, Central&)> call) {
  queue_.post([weak = weak_from_this(), call = std::move(call)] {
    auto self = weak.lock();
    if (!self) return;
    if (auto delegate = self->delegate_.lock()) call(*delegate, self->facade_);
  });
}

// ---------------------------------------------------------------- radio state

void BluezSession::setState(RadioState state) {
  if (state == state_ && stateReported_) return;
  state_ = state;
  if (state != RadioState::PoweredOn) resetDiscovery();
  if (state == RadioState::Unknown) return;
  stateReported_ = true;
  postToDelegate([](CentralDelegate& d, Central& c) { d.centralDidUpdateState(c); });
}

void BluezSession::updateState() {
  if (!mirror_ || !mirror_->loaded()) return;
  if (adapter_.empty()) {
    setState(RadioState::Unsupported);
    return;
  }
  auto roles = variantStrings(mirror_->property(adapter_, kAdapterIface, "Roles"));
  if (mirror_->property(adapter_, kAdapterIface, "Roles") && !contains(roles, "central")) {
    setState(RadioState::Unsupported);
    return;
  }
  // PowerState exists only when bluetoothd runs with experimental features.
  auto power = variantString(mirror_->property(adapter_, kAdapterIface, "PowerState"));
  if (power == "off-enabling" || power == "on-disabling") {
    setState(RadioState::Resetting);
    return;
  }
  auto powered = variantBool(mirror_->property(adapter_, kAdapterIface, "Powered"));
  setState(powered.value_or(false) ? RadioState::PoweredOn : RadioState::PoweredOff);
  syncDiscovery();
}

void BluezSession::pickAdapter() {
  if (!adapter_.empty() && mirror_->properties(adapter_, kAdapterIface)) return;
  auto adapters = mirror_->pathsWith(kAdapterIface);
  adapter_ = adapters.empty() ? std::string() : adapters.front();
}

void BluezSession::adapterLost(const std::string& reason) {
  for (auto& [path, peripheral] : peripherals_)
    if (path.rfind(adapter_ + "/", 0) == 0) peripheral->deviceGone(reason);
  adapter_.clear();
  resetDiscovery();
}

void BluezSession::bluezVanished(bool wasPresent) {
  for (auto& [path, peripheral] : peripherals_) peripheral->deviceGone(kDaemonGone);
  adapter_.clear();
  resetDiscovery();
  // A daemon that was there and left is restarting, as far as we can tell; one that never
  // showed up means this computer has no BlueZ.
  setState(wasPresent ? RadioState::Resetting : RadioState::Unsupported);
}

void BluezSession::mirrorLoaded() {
  pickAdapter();
  for (auto& [path, peripheral] : peripherals_)
    if (!mirror_->properties(path, kDeviceIface)) peripheral->deviceGone(kDeviceGone);
  updateState();
}

void BluezSession::mirrorLoadFailed(const CallFailure& failure) {
  setState(failure.kind == FailureKind::AccessDenied ? RadioState::Unauthorized : RadioState::Unsupported);
}

// ---------------------------------------------------------------- object tree changes

void BluezSession::interfacesAdded(const std::string& path, const std::vector<std::string>& ifaces) {
  if (contains(ifaces, kAdapterIface)) {
    pickAdapter();
    updateState();
  }
  if (contains(ifaces, kDeviceIface)) {
    auto it = peripherals_.find(path);
    if (it != peripherals_.end()) it->second->deviceAppeared();
    report(path);
  }
  if (contains(ifaces, kServiceIface) || contains(ifaces, kCharacteristicIface))
    if (auto p = owner(path)) p->gattAdded();
}

void BluezSession::interfacesRemoved(const std::string& path, const Interfaces& removed) {
  if (removed.count(kAdapterIface) && path == adapter_) {
    adapterLost(kAdapterGone);
    pickAdapter();
    updateState();
  }
  if (removed.count(kDeviceIface)) {
    reported_.erase(path);
    auto it = peripherals_.find(path);
    if (it != peripherals_.end()) it->second->deviceGone(kDeviceGone);
  }
}

void BluezSession::propertiesChanged(const std::string& path, const std::string& iface,
                                     const std::vector<std::string>& changed) {
  if (iface == kCharacteristicIface) {
    if (contains(changed, "Value"))
      if (auto p = owner(path)) p->valueChanged(path);
  } else if (iface == kDeviceIface) {
    auto it = peripherals_.find(path);
    if (it != peripherals_.end()) it->second->deviceChanged(changed);
    if (contains(changed, "RSSI")) report(path);
  } else if (iface == kAdapterIface && path == adapter_) {
    if (contains(changed, "Powered") || contains(changed, "PowerState") || contains(changed, "Roles"))
      updateState();
  }
}

// ---------------------------------------------------------------- discovery

void BluezSession::scan(bool allowDuplicates) {
  if (state_ != RadioState::PoweredOn) return;
  scanWanted_ = true;
  // A running session keeps its filter; a new duplicates setting needs a new session.
  if (allowDuplicates != allowDuplicates_ && discoveryActive_) restartDiscovery_ = true;
  allowDuplicates_ = allowDuplicates;
  reported_.clear();  // a new scan reports every device again
  syncDiscovery();
}

void BluezSession::awaitDevices(int delta) {
  devicesAwaited_ = std::max(0, devicesAwaited_ + delta);
  syncDiscovery();
}

void BluezSession::stopScan() {
  scanWanted_ = false;
  syncDiscovery();
}

void BluezSession::resetDiscovery() {
  // bluetoothd ends every discovery session when the adapter powers down or goes away.
  scanWanted_ = false;
  discoveryActive_ = false;
  restartDiscovery_ = false;
  reported_.clear();
}

// One discovery call at a time; after each reply the wanted and the actual state are compared
// again, so a stop and a start in quick succession end in the last one asked for.
void BluezSession::syncDiscovery() {
  if (discoveryBusy_ || !bus_ || adapter_.empty()) return;
  auto done = [weak = weak_from_this()](bool active) {
    return [weak, active](GVariant*, const CallFailure* failure) {
      auto self = weak.lock();
      if (!self) return;
      self->discoveryBusy_ = false;
      if (active) {
        self->discoveryActive_ = !failure || failure->kind == FailureKind::InProgress;
        if (!self->discoveryActive_) {
          self->scanWanted_ = false;
          return;  // not ready or refused: tried again when the radio is powered on
        }
      } else {
        self->discoveryActive_ = false;
      }
      self->syncDiscovery();
    };
  };
  const bool wanted = (scanWanted_ || devicesAwaited_ > 0) && state_ == RadioState::PoweredOn;
  if (restartDiscovery_) {
    restartDiscovery_ = false;
    discoveryBusy_ = true;
    callBluez(bus_, cancellable_, adapter_, kAdapterIface, "StopDiscovery", nullptr, -1, done(false));
  } else if (wanted && !discoveryActive_) {
    discoveryBusy_ = true;
    // LE only, and no UUID filter: a K4 that advertises only its name must be found too.
    GVariantBuilder filter;
    g_variant_builder_init(&filter, G_VARIANT_TYPE("a{sv}"));
    g_variant_builder_add(&filter, "{sv}", "Transport", g_variant_new_string("le"));
    g_variant_builder_add(&filter, "{sv}", "DuplicateData", g_variant_new_boolean(allowDuplicates_));
    callBluez(bus_, cancellable_, adapter_, kAdapterIface, "SetDiscoveryFilter",
              g_variant_new("(a{sv})", &filter), -1,
              [weak = weak_from_this(), adapter = adapter_, done](GVariant*, const CallFailure*) {
                auto self = weak.lock();
                if (!self) return;
                callBluez(self->bus_, self->cancellable_, adapter, kAdapterIface, "StartDiscovery",
                          nullptr, -1, done(true));
              });
  } else if (!wanted && discoveryActive_) {
    discoveryBusy_ = true;
    callBluez(bus_, cancellable_, adapter_, kAdapterIface, "StopDiscovery", nullptr, -1, done(false));
  }
}

void BluezSession::report(const std::string& devicePath) {
  // Filters are shared by every client of bluetoothd, so each report is checked again here.
  if (!scanWanted_ || adapter_.empty() || devicePath.rfind(adapter_ + "/", 0) != 0) return;
  auto rssiValue = mirror_->property(devicePath, kDeviceIface, "RSSI");
  if (!rssiValue) return;  // not advertising now: a cached or connected device
  auto peripheral = peripheralFor(devicePath);
  if (!peripheral) return;
  Reported now{variantString(mirror_->property(devicePath, kDeviceIface, "Name")),
               variantStrings(mirror_->property(devicePath, kDeviceIface, "UUIDs"))};
  auto seen = reported_.find(devicePath);
  if (!allowDuplicates_ && seen != reported_.end() && seen->second.name == now.name &&
      seen->second.uuids == now.uuids)
    return;
  reported_[devicePath] = now;
  Advertisement ad;
  ad.localName = now.name;
  std::vector<Uuid> uuids;
  for (const auto& text : now.uuids)
    if (auto u = Uuid::parse(text)) uuids.push_back(*u);
  ad.serviceUuids = std::move(uuids);
  const int rssi = variantInt(rssiValue).value_or(kRssiUnavailable);
  postToDelegate([peripheral, ad, rssi](CentralDelegate& d, Central& c) {
    d.centralDidDiscover(c, peripheral, ad, rssi);
  });
}

// ---------------------------------------------------------------- peripherals

std::string BluezSession::adapterAddressOf(const std::string& devicePath) const {
  auto adapter = variantString(mirror_->property(devicePath, kDeviceIface, "Adapter"));
  if (!adapter) return {};
  return variantString(mirror_->property(*adapter, kAdapterIface, "Address")).value_or("");
}

std::shared_ptr<BluezPeripheral> BluezSession::peripheralFor(const std::string& devicePath) {
  auto it = peripherals_.find(devicePath);
  if (it != peripherals_.end()) return it->second;
  auto address = variantString(mirror_->property(devicePath, kDeviceIface, "Address"));
  const std::string adapterAddress = adapterAddressOf(devicePath);
  if (!address || adapterAddress.empty()) return nullptr;
  auto peripheral = std::make_shared<BluezPeripheral>(weak_from_this(), deviceIdFor(adapterAddress, *address),
                                                      devicePath);
  peripherals_.emplace(devicePath, peripheral);
  return peripheral;
}

std::shared_ptr<BluezPeripheral> BluezSession::owner(const std::string& path) const {
  auto it = peripherals_.find(devicePathOf(path));
  return it == peripherals_.end() ? nullptr : it->second;
}

std::vector<std::shared_ptr<Peripheral>> BluezSession::retrieve(const std::vector<Uuid>& identifiers) {
  std::vector<std::shared_ptr<Peripheral>> out;
  if (!mirror_ || !mirror_->loaded()) return out;
  std::vector<std::shared_ptr<BluezPeripheral>> known;
  for (const auto& path : mirror_->pathsWith(kDeviceIface))
    if (auto p = peripheralFor(path)) known.push_back(p);
  for (const auto& id : identifiers)
    for (const auto& p : known)
      if (p->identifier() == id) {
        out.push_back(p);
        break;
      }
  return out;
}

}  // namespace k4::ble::bluez
