#include "ble/bluez/BluezSession.h"

#include <algorithm>
#include <string_view>

#include "ble/bluez/BluezPeripheral.h"
#include "ble/bluez/DeviceId.h"

namespace k4::ble::bluez {
namespace {

// A failed GetManagedObjects is asked again after 1 s, then twice as long each time, at most 30 s.
constexpr std::chrono::milliseconds kFirstReload{1000};
constexpr std::chrono::milliseconds kLongestReload{30000};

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

BluezSession::BluezSession(MainQueue& queue, std::weak_ptr<CentralDelegate> delegate, Central& facade,
                           BluezOptions options)
    : queue_(queue), delegate_(std::move(delegate)), facade_(facade), options_(options),
      cancellable_(GObjectPtr<GCancellable>::adopt(g_cancellable_new())) {
  options_.writeWindow = std::max(1, options_.writeWindow);
}

BluezSession::~BluezSession() {
  absenceTask_.cancel();
  reloadTask_.cancel();
  g_cancellable_cancel(cancellable());
  // The mirror's signal subscriptions go before the bus connection they belong to.
  mirror_.reset();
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
      nullptr, cancellable(), onBusReady, new std::weak_ptr<BluezSession>(weak_from_this()));
}

void BluezSession::onBusReady(GObject*, GAsyncResult* result, gpointer data) {
  std::unique_ptr<std::weak_ptr<BluezSession>> weak(static_cast<std::weak_ptr<BluezSession>*>(data));
  GErrorOut error;
  auto bus = GObjectPtr<GDBusConnection>::adopt(g_dbus_connection_new_for_address_finish(result, error.out()));
  auto self = weak->lock();
  if (!self) return;
  if (!bus) {
    // No system bus, so no BlueZ; a bus that refuses us is a policy matter.
    self->setState(classify(error.get()).kind == FailureKind::AccessDenied ? RadioState::Unauthorized
                                                                           : RadioState::Unsupported);
    return;
  }
  g_dbus_connection_set_exit_on_close(bus.get(), FALSE);
  self->bus_ = std::move(bus);
  self->mirror_ = std::make_unique<BluezMirror>(self->bus(), self->cancellable(), *self);
  self->mirror_->start();
}

void BluezSession::shutdown() {
  absenceTask_.cancel();
  reloadTask_.cancel();
  if (!bus_) return;
  for (auto& [id, weak] : peripherals_)
    if (auto peripheral = weak.lock(); peripheral && peripheral->holdsLink()) peripheral->closeForShutdown();
  // Only a local socket write: the Disconnect calls must leave before the connection closes.
  g_dbus_connection_flush_sync(bus(), nullptr, nullptr);
  g_cancellable_cancel(cancellable());
  mirror_.reset();
  g_dbus_connection_close(bus(), nullptr, nullptr, nullptr);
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
  if (state != RadioState::PoweredOn) changeDiscovery(DiscoveryChange::SessionsEnded);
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
  auto roles = mirror_->property(adapter_, kAdapterIface, "Roles");
  if (roles && !contains(variantStrings(roles), "central")) {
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

void BluezSession::adaptersChanged() {
  if (pickAdapter()) changeDiscovery(DiscoveryChange::AdapterSwitched);
  updateState();
}

// The current adapter stays while it exists, powered or not: switching the radio off is the
// user's word, and another adapter (which may be some other program's) does not stand in for it.
// Only when it goes (a dongle pulled) is another chosen: the first powered one, else the first.
// Returns whether the choice changed.
bool BluezSession::pickAdapter() {
  auto adapters = mirror_->pathsWith(kAdapterIface);
  if (!adapter_.empty() && contains(adapters, adapter_.c_str())) return false;
  auto powered = std::find_if(adapters.begin(), adapters.end(), [&](const std::string& path) {
    return variantBool(mirror_->property(path, kAdapterIface, "Powered")).value_or(false);
  });
  std::string chosen = powered != adapters.end() ? *powered : adapters.empty() ? std::string() : adapters.front();
  if (chosen == adapter_) return false;
  adapter_ = chosen;
  return true;
}

void BluezSession::bluezVanished(bool wasPresent) {
  reloadTask_.cancel();
  for (auto& [id, weak] : peripherals_)
    if (auto p = weak.lock()) p->deviceGone(MessageId::DaemonGone);
  byPath_.clear();
  reported_.clear();
  adapter_.clear();
  changeDiscovery(DiscoveryChange::SessionsEnded);
  if (!wasPresent) {
    // A daemon that never showed up means this computer has no BlueZ.
    setState(RadioState::Unsupported);
    return;
  }
  // A daemon that was there and left is restarting, as far as we can tell, until it has been
  // away for longer than a restart takes.
  setState(RadioState::Resetting);
  absent_ = true;
  absenceTask_.cancel();
  absenceTask_ = queue_.postAfter(kDaemonAbsenceGrace, [weak = weak_from_this()] {
    if (auto self = weak.lock(); self && self->absent_) self->setState(RadioState::Unsupported);
  });
}

void BluezSession::mirrorLoaded() {
  absent_ = false;
  absenceTask_.cancel();
  reloadTask_.cancel();
  reloadDelay_ = std::chrono::milliseconds(0);
  adapter_.clear();
  pickAdapter();
  std::vector<std::string> stale;
  for (const auto& [path, weak] : byPath_)
    if (!mirror_->properties(path, kDeviceIface)) stale.push_back(path);
  for (const auto& path : stale) deviceRemoved(path, MessageId::DeviceGone);
  updateState();
}

void BluezSession::mirrorLoadFailed(const CallFailure& failure) {
  // bluetoothd owns its name but its object tree could not be read (refused, failed or timed
  // out): say so, and ask again later, less often each time.
  reloadDelay_ = std::min(kLongestReload, reloadDelay_.count() == 0 ? kFirstReload : reloadDelay_ * 2);
  reloadTask_.cancel();
  reloadTask_ = queue_.postAfter(reloadDelay_, [weak = weak_from_this()] {
    if (auto self = weak.lock(); self && self->mirror_) self->mirror_->reload();
  });
  if (failure.kind == FailureKind::AccessDenied) setState(RadioState::Unauthorized);
  else if (!absent_) setState(RadioState::Unsupported);  // within the restart grace: still resetting
}

// ---------------------------------------------------------------- object tree changes

void BluezSession::interfacesAdded(const std::string& path, const std::vector<std::string>& ifaces) {
  if (contains(ifaces, kAdapterIface)) adaptersChanged();
  if (contains(ifaces, kDeviceIface)) {
    // The same device may come back under another path (another adapter sees it now).
    if (auto id = idOf(path))
      if (auto p = alive(id->toString()); p && p->awaitingDevice()) {
        bind(p, path);
        p->deviceAppeared();
      }
    report(path);
  }
  if (contains(ifaces, kServiceIface) || contains(ifaces, kCharacteristicIface))
    if (auto p = owner(path)) p->gattAdded(path);
}

void BluezSession::interfacesRemoved(const std::string& path, const Interfaces& removed) {
  if (removed.count(kDeviceIface)) deviceRemoved(path, MessageId::DeviceGone);
  if (removed.count(kServiceIface) || removed.count(kCharacteristicIface))
    if (auto p = owner(path)) p->gattRemoved(path);
  if (removed.count(kAdapterIface)) {
    // Its devices go with it; bluetoothd may or may not have said so device by device.
    std::vector<std::string> under;
    for (const auto& [devicePath, weak] : byPath_)
      if (devicePath.rfind(path + "/", 0) == 0) under.push_back(devicePath);
    for (const auto& devicePath : under) deviceRemoved(devicePath, MessageId::AdapterGone);
    if (path == adapter_) {
      adapter_.clear();
      changeDiscovery(DiscoveryChange::AdapterRemoved);
    }
    adaptersChanged();
  }
}

void BluezSession::deviceRemoved(const std::string& path, MessageId reason) {
  reported_.erase(path);
  auto it = byPath_.find(path);
  if (it == byPath_.end()) return;
  auto p = it->second.lock();
  byPath_.erase(it);
  if (!p) return;
  // bluetoothd forgets an unpaired device some 30 s after it last heard it, also just as an
  // attempt to connect starts: that attempt waits for the device to be seen again, like one that
  // starts on a device already forgotten. Its adapter or the daemon going ends it instead.
  if (reason == MessageId::DeviceGone && p->state() == PeripheralState::Connecting)
    p->deviceForgottenWhileConnecting();
  else
    p->deviceGone(reason);
}

void BluezSession::propertiesChanged(const std::string& path, const std::string& iface,
                                     const std::vector<std::string>& changed) {
  if (iface == kCharacteristicIface) {
    if (contains(changed, "Value"))
      if (auto p = owner(path)) p->valueChanged(path);
  } else if (iface == kDeviceIface) {
    if (auto p = bound(path)) p->deviceChanged(changed);
    if (contains(changed, "RSSI")) report(path);
  } else if (iface == kAdapterIface) {
    if (contains(changed, "Powered") || contains(changed, "PowerState") || contains(changed, "Roles"))
      adaptersChanged();
  }
}

// ---------------------------------------------------------------- peripherals

std::optional<Uuid> BluezSession::idOf(const std::string& devicePath) const {
  auto address = variantString(mirror_->property(devicePath, kDeviceIface, "Address"));
  if (!address) return std::nullopt;
  auto type = variantString(mirror_->property(devicePath, kDeviceIface, "AddressType"));
  return deviceIdFor(*address, type.value_or(""));
}

std::shared_ptr<BluezPeripheral> BluezSession::alive(const std::string& id) const {
  auto it = peripherals_.find(id);
  return it == peripherals_.end() ? nullptr : it->second.lock();
}

std::shared_ptr<BluezPeripheral> BluezSession::bound(const std::string& devicePath) const {
  auto it = byPath_.find(devicePath);
  return it == byPath_.end() ? nullptr : it->second.lock();
}

std::shared_ptr<BluezPeripheral> BluezSession::owner(const std::string& path) const {
  return bound(devicePathOf(path));
}

void BluezSession::bind(const std::shared_ptr<BluezPeripheral>& peripheral, const std::string& devicePath) {
  if (peripheral->path() == devicePath && bound(devicePath) == peripheral) return;
  if (bound(peripheral->path()) == peripheral) byPath_.erase(peripheral->path());
  peripheral->rebind(devicePath);
  byPath_[devicePath] = peripheral;
}

std::shared_ptr<BluezPeripheral> BluezSession::peripheralFor(const std::string& devicePath) {
  if (auto p = bound(devicePath)) return p;
  auto id = idOf(devicePath);
  if (!id) return nullptr;
  const std::string key = id->toString();
  auto p = alive(key);
  if (!p) {
    p = std::make_shared<BluezPeripheral>(weak_from_this(), *id, devicePath, options_);
    peripherals_[key] = p;
    sweep();
  }
  // A device with a link through another adapter keeps that one; otherwise the newest sighting.
  if (p->state() == PeripheralState::Disconnected || !mirror_->properties(p->path(), kDeviceIface)) bind(p, devicePath);
  return p;
}

bool BluezSession::locate(BluezPeripheral& peripheral) {
  if (!mirror_ || !mirror_->loaded()) return false;
  std::string found;
  for (const auto& path : mirror_->pathsWith(kDeviceIface)) {
    if (idOf(path) != peripheral.identifier()) continue;
    if (found.empty() || (!adapter_.empty() && path.rfind(adapter_ + "/", 0) == 0)) found = path;
  }
  if (found.empty()) return false;
  bind(peripheral.shared_from_this(), found);
  return true;
}

// Forgets peripherals nobody holds any more (every advertiser that was not a K4), now and then.
void BluezSession::sweep() {
  if (peripherals_.size() < sweepAt_) return;
  std::erase_if(peripherals_, [](const auto& entry) { return entry.second.expired(); });
  std::erase_if(byPath_, [](const auto& entry) { return entry.second.expired(); });
  sweepAt_ = std::max<std::size_t>(64, peripherals_.size() * 2);
}

std::vector<std::shared_ptr<Peripheral>> BluezSession::retrieve(const std::vector<Uuid>& identifiers) {
  std::vector<std::shared_ptr<Peripheral>> out;
  if (!mirror_ || !mirror_->loaded()) return out;
  for (const auto& id : identifiers) {
    auto p = alive(id.toString());
    if (!p)
      for (const auto& path : mirror_->pathsWith(kDeviceIface))
        if (idOf(path) == id) {
          p = peripheralFor(path);
          break;
        }
    if (p) out.push_back(p);
  }
  return out;
}

}  // namespace k4::ble::bluez
