// Connection establishment: from a device id to a ready link (connected, channels found,
// subscriptions confirmed, settled), bounded by a time-out, one attempt at a time.

#include <algorithm>
#include <utility>

#include "ble/K4Identifiers.h"
#include "ble/PavluneBleModule.h"

namespace k4::ble {

namespace {

const std::vector<Uuid>& k4Services() {
  static const std::vector<Uuid> services = {rxtxSvcUUID, otaSvcUUID, battSvcUUID};
  return services;
}

int decrementClamped(int value) { return std::max(0, value - 1); }

}  // namespace

void PavluneBleModule::connect(const std::string& deviceId, Promise promise) {
  Central* c = ensureCentral();
  if (c == nullptr) {
    log(messageText(MessageId::ConnectNotReady));
    promise.resolve(false);
    return;
  }
  switch (c->state()) {
    case RadioState::Unknown:
    case RadioState::Resetting: {
      // One parked request: the newest wins, and the one it replaces learns that it did not go
      // through instead of hanging.
      auto replaced = std::exchange(pendingConnect, ParkedConnect{deviceId, promise});
      if (replaced) replaced->resolve.resolve(false);
      return;
    }
    case RadioState::PoweredOn:
      performConnect(*c, deviceId, promise);
      return;
    default:
      log(messageText(MessageId::ConnectNotReady));
      promise.resolve(false);
      return;
  }
}

void PavluneBleModule::setHighPriority(bool, Promise promise) {
  // The platform chooses the connection interval itself; there is nothing to ask for.
  promise.resolve(nullptr);
}

void PavluneBleModule::performConnect(Central& c, const std::string& deviceId, Promise resolve) {
  const auto uuid = Uuid::parse(deviceId);
  if (!uuid) {
    resolve.resolve(false);
    return;
  }
  // Device ids are upper-case everywhere else (discovery records, events), so the script's text
  // is brought to that form: a lower-case id finds the scanned device and its name, and never
  // creates a second record for the same device.
  const std::string key = uuid->toString();

  std::shared_ptr<Peripheral> chosen = findPeripheral(c, *uuid, key);
  if (!chosen) {
    log(messageText(MessageId::ConnectUnknownDevice));
    resolve.resolve(false);
    return;
  }

  finishConnect(false);

  if (activePeripheral && activePeripheral->identifier() != chosen->identifier()) {
    // The old device is going: its later reports are ignored, so its waiting writes are settled
    // false here, and parked bytes are never sent to it.
    c.cancelPeripheralConnection(activePeripheral);
    rxtxChar.reset();
    otaChar.reset();
    settleWaitingWrites();
  }
  activePeripheral = chosen;
  peripherals[key] = chosen;
  chosen->setDelegate(weak_from_this());

  if (chosen->state() == PeripheralState::Connected && rxtxChar) {
    sendConnectionState(true, chosen->identifier().toString(), displayName(key, *chosen));
    resolve.resolve(true);
    return;
  }
  startAttempt(c, chosen, resolve);
}

std::shared_ptr<Peripheral> PavluneBleModule::findPeripheral(Central& c, const Uuid& uuid,
                                                             const std::string& key) {
  if (auto it = peripherals.find(key); it != peripherals.end()) return it->second;
  auto known = c.retrievePeripherals({uuid});
  return known.empty() ? nullptr : known.front();
}

void PavluneBleModule::startAttempt(Central& c, const std::shared_ptr<Peripheral>& chosen,
                                    Promise resolve) {
  rxtxChar.reset();
  otaChar.reset();
  // Both counters start afresh: what an earlier attempt left outstanding is not this one's.
  pendingCharServices = 0;
  pendingNotifies = 0;
  ++attemptGeneration;
  connectResolver = [resolve](bool ok) { resolve.resolve(ok); };
  connectTimeoutWork =
      postForThisAttempt(kConnectTimeout, [](PavluneBleModule& self) { self.onConnectTimeout(); });

  if (chosen->state() == PeripheralState::Connected) {
    // Connected but not ready (an earlier attempt found no data channel): discover again.
    chosen->discoverServices(k4Services());
  } else {
    c.connect(chosen);
  }
}

void PavluneBleModule::finishConnect(bool ok) {
  if (connectTimeoutWork) {
    connectTimeoutWork->cancel();
    connectTimeoutWork.reset();
  }
  // Emptied before the call, so whatever ends the attempt next finds nothing to settle.
  if (auto done = std::exchange(connectResolver, nullptr)) done(ok);
}

CancellableTask PavluneBleModule::postForThisAttempt(std::chrono::milliseconds delay,
                                                     std::function<void(PavluneBleModule&)> task) {
  std::weak_ptr<PavluneBleModule> weak = weak_from_this();
  return queue_.postAfter(delay, [weak, generation = attemptGeneration, task = std::move(task)] {
    auto self = weak.lock();
    // Ended, or replaced by a newer attempt (even one to the same device): nothing to do.
    if (!self || !self->connectResolver || self->attemptGeneration != generation) return;
    self->guarded([&] { task(*self); });
  });
}

bool PavluneBleModule::isActive(const Peripheral& peripheral) const {
  return activePeripheral && activePeripheral->identifier() == peripheral.identifier();
}

bool PavluneBleModule::isAttemptOf(const Peripheral& peripheral) const {
  return connectResolver && isActive(peripheral);
}

void PavluneBleModule::onConnectTimeout() {
  log(messageText(MessageId::ConnectTimeout));
  // The link state is left for the disconnection report that the cancellation brings.
  if (activePeripheral && central) central->cancelPeripheralConnection(activePeripheral);
  finishConnect(false);
}

void PavluneBleModule::centralDidConnect(Central&, const std::shared_ptr<Peripheral>& peripheral) {
  guarded([&] {
    // A device that connects after the module gave up on it (time-out, switch) is left alone.
    if (peripheral && isAttemptOf(*peripheral)) peripheral->discoverServices(k4Services());
  });
}

void PavluneBleModule::centralDidFailToConnect(Central&, const std::shared_ptr<Peripheral>& peripheral,
                                               const std::optional<BleError>& error) {
  guarded([&] {
    // The failure of a device the module has moved on from is not this attempt's failure.
    if (!peripheral || !isAttemptOf(*peripheral)) return;
    if (error) log(messageText(MessageId::ConnectFailed) + error->description);
    finishConnect(false);
  });
}

void PavluneBleModule::peripheralDidDiscoverServices(Peripheral& peripheral,
                                                     const std::optional<BleError>& error) {
  guarded([&] {
    if (!isAttemptOf(peripheral)) return;
    const auto services = peripheral.services();
    if (error || !services || services->empty()) {
      finishConnect(false);
      return;
    }
    pendingCharServices = static_cast<int>(services->size());
    for (const auto& service : *services) peripheral.discoverCharacteristics(service);
  });
}

void PavluneBleModule::peripheralDidDiscoverCharacteristics(Peripheral& peripheral,
                                                            const std::shared_ptr<Service>& service,
                                                            const std::optional<BleError>& error) {
  guarded([&] {
    // With nothing outstanding in this attempt the report belongs to an earlier one.
    if (!isAttemptOf(peripheral) || pendingCharServices == 0) return;
    const auto characteristics =
        (!error && service) ? service->characteristics() : std::nullopt;
    if (characteristics) {
      for (const auto& characteristic : *characteristics) {
        if (!characteristic) continue;
        const Uuid uuid = characteristic->uuid();
        if (uuid == rxtxChrUUID) {
          rxtxChar = characteristic;
          ++pendingNotifies;
          peripheral.setNotifyValue(true, characteristic);
        } else if (uuid == otaChrUUID) {
          otaChar = characteristic;
          ++pendingNotifies;
          peripheral.setNotifyValue(true, characteristic);
        } else if (uuid == battChrUUID) {
          // Battery reports are forwarded but never waited for.
          peripheral.setNotifyValue(true, characteristic);
        }
      }
    }
    // A service whose discovery failed still counts as searched.
    pendingCharServices = decrementClamped(pendingCharServices);
    tryFinishConnect(peripheral);
  });
}

void PavluneBleModule::peripheralDidUpdateNotificationState(
    Peripheral& peripheral, const std::shared_ptr<Characteristic>& characteristic,
    const std::optional<BleError>&) {
  guarded([&] {
    // Likewise a confirmation that this attempt is not waiting for.
    if (!characteristic || !isAttemptOf(peripheral) || pendingNotifies == 0) return;
    const Uuid uuid = characteristic->uuid();
    if (uuid != rxtxChrUUID && uuid != otaChrUUID) return;
    // A refused subscription counts as confirmed: the channel can still be written.
    pendingNotifies = decrementClamped(pendingNotifies);
    tryFinishConnect(peripheral);
  });
}

void PavluneBleModule::tryFinishConnect(Peripheral& peripheral) {
  if (!connectResolver) return;
  if (pendingCharServices != 0) return;
  if (!rxtxChar) {
    finishConnect(false);
    return;
  }
  if (pendingNotifies != 0) return;

  const std::string id = peripheral.identifier().toString();
  const std::string name = displayName(id, peripheral);
  // A short pause before saying "ready" gives the device time to settle its new subscriptions
  // before the script starts writing. The time-out stays armed meanwhile.
  postForThisAttempt(kSettleDelay, [id, name](PavluneBleModule& self) { self.onSettled(id, name); });
}

void PavluneBleModule::onSettled(const std::string& id, const std::string& name) {
  sendConnectionState(true, id, name);
  finishConnect(true);
}

}  // namespace k4::ble
