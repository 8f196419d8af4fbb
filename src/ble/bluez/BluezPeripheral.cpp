#include "ble/bluez/BluezPeripheral.h"

#include <algorithm>
#include <chrono>
#include <utility>

#include "ble/bluez/BluezSession.h"

namespace k4::ble::bluez {
namespace {

// bluetoothd can announce ServicesResolved before the last GATT objects are exported (after an
// aborted discovery, for one); discovery waits this long for the missing ones.
constexpr std::chrono::milliseconds kLateObjectGrace{2000};
constexpr std::chrono::milliseconds kQuietPeriod{100};

std::optional<Uuid> uuidProperty(const BluezMirror& mirror, const std::string& path, const char* iface) {
  auto text = variantString(mirror.property(path, iface, "UUID"));
  return text ? Uuid::parse(*text) : std::nullopt;
}

}  // namespace

BluezPeripheral::BluezPeripheral(std::weak_ptr<BluezSession> session, Uuid identifier, std::string path,
                                 BluezOptions options)
    : session_(std::move(session)), identifier_(identifier), path_(std::move(path)), options_(options) {}

std::optional<std::string> BluezPeripheral::name() const {
  auto s = session_.lock();
  if (!s || !s->mirror()) return std::nullopt;
  return variantString(s->mirror()->property(path_, kDeviceIface, "Name"));
}

std::optional<std::vector<std::shared_ptr<Service>>> BluezPeripheral::services() const {
  return services_;
}

void BluezPeripheral::post(PeripheralCall call) {
  auto s = session_.lock();
  if (!s) return;
  s->queue().post([weakSession = session_, weakSelf = weak_from_this(), call = std::move(call)] {
    auto s = weakSession.lock();
    auto self = weakSelf.lock();
    if (!s || !self) return;
    if (auto delegate = self->delegate_.lock()) call(*delegate, *self);
  });
}

// ---------------------------------------------------------------- connection

PeripheralState BluezPeripheral::state() const {
  switch (phase_) {
    case LinkPhase::Locating:
    case LinkPhase::Connecting: return PeripheralState::Connecting;
    case LinkPhase::Connected: return PeripheralState::Connected;
    case LinkPhase::Disconnecting:
    case LinkPhase::Reconnecting: return PeripheralState::Disconnecting;
    case LinkPhase::Idle:
    case LinkPhase::Closed: break;
  }
  return PeripheralState::Disconnected;
}

bool BluezPeripheral::holdsLink() const {
  // Connected is entered only by our own Connect's reply.
  return phase_ == LinkPhase::Connected || phase_ == LinkPhase::Disconnecting || phase_ == LinkPhase::Reconnecting;
}

// The one place the phase changes. Every entry starts a new attempt, so a Connect reply counts
// only in the Connecting phase it was sent in; the link's own state (its epoch) is renewed on
// every entry but the two Disconnecting ones, which keep the link until it is down.
void BluezPeripheral::enter(LinkPhase next) {
  const LinkPhase old = std::exchange(phase_, next);
  ++attempt_;
  // Locating alone keeps discovery running; staying in it (a forgotten device forgotten again)
  // changes nothing there.
  if (auto s = session_.lock(); s && old != next) {
    if (old == LinkPhase::Locating) s->awaitDevices(-1);
    if (next == LinkPhase::Locating) s->awaitDevices(+1);
  }
  if (next != LinkPhase::Disconnecting && next != LinkPhase::Reconnecting && next != LinkPhase::Closed) resetLink();
}

void BluezPeripheral::connect() {
  auto s = session_.lock();
  if (!s || !s->bus()) return;
  switch (phase_) {
    case LinkPhase::Connected:
      s->postToDelegate([self = shared_from_this()](CentralDelegate& d, Central& c) { d.centralDidConnect(c, self); });
      return;
    case LinkPhase::Disconnecting:
      // bluetoothd keeps the link for a few seconds after Disconnect (ServicesResolved goes false
      // at once, the reply and Connected=false come later) and meanwhile answers Connect with
      // success, only to drop the link afterwards. The new attempt starts once the old link is down.
      enter(LinkPhase::Reconnecting);
      return;
    case LinkPhase::Idle: break;
    case LinkPhase::Locating:
    case LinkPhase::Connecting:
    case LinkPhase::Reconnecting:
    case LinkPhase::Closed: return;
  }
  startAttempt();
}

// Whichever adapter sees the device now: the id belongs to the device, not to the adapter.
// bluetoothd forgets an unpaired device some 30 s after it was last seen, and a device id may
// come from an earlier run: like a central that connects to a known identifier, the attempt then
// waits (discovering) until the device is seen again, bounded by the caller's own time-out.
void BluezPeripheral::startAttempt() {
  auto s = session_.lock();
  if (s && s->locate(*this)) {
    enter(LinkPhase::Connecting);
    sendConnect();
  } else {
    enter(LinkPhase::Locating);
  }
}

void BluezPeripheral::sendConnect() {
  auto s = session_.lock();
  if (!s) return;
  // bluetoothd decides how long an attempt may take (the link logic usually cancels it sooner
  // with Disconnect); the D-Bus time-out only ends a call that bluetoothd never answers.
  callBluez(s->bus(), s->cancellable(), path_, kDeviceIface, "Connect", nullptr, kConnectCallTimeoutMs,
            [weak = weak_from_this(), attempt = attempt_](GVariant*, const CallFailure* failure) {
              if (auto self = weak.lock()) self->connectReplied(attempt, failure);
            });
}

void BluezPeripheral::sendDisconnect(bool endsLink) {
  auto s = session_.lock();
  if (!s) return;
  callBluez(s->bus(), s->cancellable(), path_, kDeviceIface, "Disconnect", nullptr, -1,
            [weak = weak_from_this(), endsLink](GVariant*, const CallFailure*) {
              auto self = weak.lock();
              if (endsLink && self && self->state() == PeripheralState::Disconnecting) self->linkDown(std::nullopt);
            });
}

void BluezPeripheral::connectReplied(unsigned attempt, const CallFailure* failure) {
  auto s = session_.lock();
  if (!s) return;
  auto self = shared_from_this();
  if (attempt != attempt_ || phase_ != LinkPhase::Connecting) {
    // Given up on already; if the link came up after all, take it down again.
    if (!failure && state() == PeripheralState::Disconnected) sendDisconnect(false);
    return;
  }
  if (failure && failure->kind == FailureKind::Gone && !s->mirror()->properties(path_, kDeviceIface)) {
    // bluetoothd dropped the device object meanwhile: another adapter may have it, else wait
    // until it is seen again.
    startAttempt();
    return;
  }
  if (failure) {
    enter(LinkPhase::Idle);
    s->postToDelegate([self, error = failure->toBleError()](CentralDelegate& d, Central& c) {
      d.centralDidFailToConnect(c, self, error);
    });
    return;
  }
  enter(LinkPhase::Connected);
  s->postToDelegate([self](CentralDelegate& d, Central& c) { d.centralDidConnect(c, self); });
}

void BluezPeripheral::deviceAppeared() {
  if (phase_ != LinkPhase::Locating) return;
  enter(LinkPhase::Connecting);
  sendConnect();
}

void BluezPeripheral::cancelConnection() {
  auto s = session_.lock();
  if (!s || !s->bus()) return;
  auto self = shared_from_this();
  switch (phase_) {
    case LinkPhase::Locating:
    case LinkPhase::Connecting:
      // Disconnect makes bluetoothd fail the pending Connect ("br-connection-canceled"); that
      // reply is stale by then. The attempt ends now, whatever bluetoothd takes to answer.
      enter(LinkPhase::Idle);
      sendDisconnect(false);
      s->postToDelegate([self](CentralDelegate& d, Central& c) { d.centralDidDisconnect(c, self, std::nullopt); });
      return;
    case LinkPhase::Reconnecting:
      enter(LinkPhase::Disconnecting);  // the disconnection asked for first is reported after all
      return;
    case LinkPhase::Connected:
      // BlueZ answers Disconnect once the link is down; Connected=false may come first. Whichever
      // is first ends the link; an error reply ends it too, so cancelling always finishes.
      enter(LinkPhase::Disconnecting);
      sendDisconnect(true);
      return;
    case LinkPhase::Idle:
    case LinkPhase::Disconnecting:
    case LinkPhase::Closed: return;
  }
}

void BluezPeripheral::deviceChanged(const std::vector<std::string>& names) {
  auto s = session_.lock();
  if (!s || !s->mirror()) return;
  for (const auto& name : names) {
    if (name == "Connected") {
      auto connected = variantBool(s->mirror()->property(path_, kDeviceIface, "Connected"));
      // While connecting, BlueZ can flick Connected true→false before failing the Connect call
      // ("le-connection-abort-by-local"): the Connect reply decides then.
      if (connected.value_or(false)) continue;
      if (phase_ == LinkPhase::Connected) linkDown(BleError::of(MessageId::LinkLost));
      else if (state() == PeripheralState::Disconnecting) linkDown(std::nullopt);
    } else if (name == "ServicesResolved") {
      checkDiscoveries();
    }
  }
}

void BluezPeripheral::deviceGone(MessageId reason) {
  auto s = session_.lock();
  if (!s) return;
  if (state() == PeripheralState::Connecting) {
    enter(LinkPhase::Idle);
    s->postToDelegate([self = shared_from_this(), reason](CentralDelegate& d, Central& c) {
      d.centralDidFailToConnect(c, self, BleError::of(reason));
    });
  } else if (phase_ == LinkPhase::Connected) {
    linkDown(BleError::of(reason));
  } else if (state() == PeripheralState::Disconnecting) {
    linkDown(std::nullopt);
  }
}

void BluezPeripheral::deviceForgottenWhileConnecting() {
  if (state() != PeripheralState::Connecting) return;
  // A Connect in flight answers for an object that is gone: the new attempt makes it stale.
  startAttempt();
}

void BluezPeripheral::linkDown(std::optional<BleError> error) {
  if (!holdsLink()) return;
  auto s = session_.lock();
  const bool reconnect = phase_ == LinkPhase::Reconnecting;
  enter(LinkPhase::Idle);
  if (reconnect) {
    // A connect superseded the disconnection: its outcome is the one reported, not the old
    // link's end (which would read as the new link failing).
    connect();
    return;
  }
  if (s)
    s->postToDelegate([self = shared_from_this(), error](CentralDelegate& d, Central& c) {
      d.centralDidDisconnect(c, self, error);
    });
}

void BluezPeripheral::resetLink() {
  ++epoch_;
  wantedServices_.reset();
  wantedCharacteristics_.clear();
  graceArmed_ = false;
  graceOver_ = false;
  graceTask_.cancel();
  services_.reset();
  characteristics_.clear();
  detachedTask_.cancel();
  // Writes not yet handed to bluetoothd were never sent: their callers hear false from the queue;
  // the ones bluetoothd already has still get its answer.
  writes_.clear();
  commandsOutstanding_ = 0;
  readyOwed_ = false;
}

void BluezPeripheral::closeForShutdown() {
  auto s = session_.lock();
  if (!s || !s->bus() || state() == PeripheralState::Disconnected) return;
  g_dbus_connection_call(s->bus(), kBluezName, path_.c_str(), kDeviceIface, "Disconnect", nullptr,
                         nullptr, G_DBUS_CALL_FLAGS_NO_AUTO_START, -1, nullptr, nullptr, nullptr);
  enter(LinkPhase::Closed);
}

// ---------------------------------------------------------------- discovery

void BluezPeripheral::discoverServices(const std::vector<Uuid>& serviceUuids) {
  if (phase_ != LinkPhase::Connected) return;
  wantedServices_ = serviceUuids;
  checkDiscoveries();
}

void BluezPeripheral::discoverCharacteristics(const std::shared_ptr<Service>& service) {
  auto ours = std::dynamic_pointer_cast<BluezService>(service);
  if (!ours || phase_ != LinkPhase::Connected) return;
  wantedCharacteristics_.insert(ours->path());
  checkDiscoveries();
}

void BluezPeripheral::gattAdded(const std::string& path) {
  lastGattAdded_ = g_get_monotonic_time();
  republished(path);
  checkDiscoveries();
}

bool BluezPeripheral::servicesResolved() const {
  auto s = session_.lock();
  return s && s->mirror() &&
         variantBool(s->mirror()->property(path_, kDeviceIface, "ServicesResolved")).value_or(false);
}

void BluezPeripheral::checkDiscoveries() {
  auto s = session_.lock();
  if (!s || phase_ != LinkPhase::Connected || !servicesResolved()) return;
  if (!graceArmed_) {
    graceArmed_ = true;
    graceTask_ = s->queue().postAfter(kLateObjectGrace, [weak = weak_from_this(), epoch = epoch_] {
      auto self = weak.lock();
      if (!self || self->epoch_ != epoch) return;
      self->graceOver_ = true;
      self->checkDiscoveries();
    });
  }
  if (wantedServices_) {
    std::vector<Uuid> present;
    for (const auto& path : s->mirror()->pathsWith(kServiceIface))
      if (variantString(s->mirror()->property(path, kServiceIface, "Device")) == path_)
        if (auto uuid = uuidProperty(*s->mirror(), path, kServiceIface)) present.push_back(*uuid);
    const bool complete =
        wantedServices_->empty()
            ? !present.empty()
            : std::all_of(wantedServices_->begin(), wantedServices_->end(), [&](const Uuid& u) {
                return std::find(present.begin(), present.end(), u) != present.end();
              });
    if (complete || graceOver_) completeServices();
  }
  if (!services_) return;
  for (const auto& service : *services_) {
    auto ours = std::static_pointer_cast<BluezService>(service);
    if (!wantedCharacteristics_.count(ours->path())) continue;
    auto found = characteristicsOf(*ours);
    if (!graceOver_ && (found.empty() || !quiet())) continue;
    wantedCharacteristics_.erase(ours->path());
    ours->setCharacteristics(std::move(found));
    post([service](PeripheralDelegate& d, Peripheral& p) {
      d.peripheralDidDiscoverCharacteristics(p, service, std::nullopt);
    });
  }
}

// bluetoothd exports a first connection's objects one by one after ServicesResolved (close to a
// second apart under emulation): a service's characteristics count as complete once nothing new
// has appeared under the device for a moment.
bool BluezPeripheral::quiet() {
  const gint64 since = g_get_monotonic_time() - lastGattAdded_;
  if (since >= std::chrono::microseconds(kQuietPeriod).count()) return true;
  auto s = session_.lock();
  if (s && !quietCheckArmed_) {
    quietCheckArmed_ = true;
    s->queue().postAfter(kQuietPeriod, [weak = weak_from_this()] {
      if (auto self = weak.lock()) {
        self->quietCheckArmed_ = false;
        self->checkDiscoveries();
      }
    });
  }
  return false;
}

void BluezPeripheral::completeServices() {
  auto s = session_.lock();
  std::vector<std::shared_ptr<Service>> list;
  for (const auto& path : s->mirror()->pathsWith(kServiceIface)) {
    if (variantString(s->mirror()->property(path, kServiceIface, "Device")) != path_) continue;
    auto uuid = uuidProperty(*s->mirror(), path, kServiceIface);
    if (!uuid) continue;
    if (!wantedServices_->empty() &&
        std::find(wantedServices_->begin(), wantedServices_->end(), *uuid) == wantedServices_->end())
      continue;
    std::shared_ptr<Service> existing;
    if (services_)
      for (const auto& old : *services_)
        if (std::static_pointer_cast<BluezService>(old)->path() == path) existing = old;
    list.push_back(existing ? existing : std::make_shared<BluezService>(*uuid, path));
  }
  services_ = std::move(list);
  wantedServices_.reset();
  post([](PeripheralDelegate& d, Peripheral& p) { d.peripheralDidDiscoverServices(p, std::nullopt); });
}

std::vector<std::shared_ptr<Characteristic>> BluezPeripheral::characteristicsOf(const BluezService& service) {
  auto s = session_.lock();
  std::vector<std::shared_ptr<Characteristic>> out;
  for (const auto& path : s->mirror()->pathsWith(kCharacteristicIface)) {
    if (variantString(s->mirror()->property(path, kCharacteristicIface, "Service")) != service.path())
      continue;
    auto uuid = uuidProperty(*s->mirror(), path, kCharacteristicIface);
    if (!uuid) continue;
    auto& slot = characteristics_[path];
    if (!slot) slot = std::make_shared<BluezCharacteristic>(*uuid, service.uuid(), path);
    out.push_back(slot);
  }
  return out;
}

}  // namespace k4::ble::bluez
