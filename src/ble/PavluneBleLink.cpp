// The working link: ending it (by the script or by the radio), writes under the platform's flow
// control, and notifications from the three channels.

#include <utility>

#include "ble/K4Identifiers.h"
#include "ble/PavluneBleModule.h"
#include "common/Base64.h"

namespace k4::ble {

void PavluneBleModule::disconnect(Promise promise) {
  finishConnect(false);

  auto old = std::exchange(activePeripheral, nullptr);
  rxtxChar.reset();
  otaChar.reset();
  pendingNotifies = 0;
  settleWaitingWrites();

  if (old) {
    if (central) central->cancelPeripheralConnection(old);
    const std::string id = old->identifier().toString();
    sendConnectionState(false, id, displayName(id, *old));
  }
  promise.resolve(nullptr);
}

void PavluneBleModule::centralDidDisconnect(Central&, const std::shared_ptr<Peripheral>& peripheral,
                                            const std::optional<BleError>&) {
  guarded([&] {
    if (!peripheral) return;
    // A device we have already switched away from: its late report must not end the new link.
    if (activePeripheral && activePeripheral->identifier() != peripheral->identifier()) return;

    activePeripheral.reset();
    rxtxChar.reset();
    otaChar.reset();
    pendingNotifies = 0;
    settleWaitingWrites();

    const std::string id = peripheral->identifier().toString();
    sendConnectionState(false, id, displayName(id, *peripheral));
    // After the event, so the script already knows the link is gone when connect says false.
    finishConnect(false);
  });
}

void PavluneBleModule::settleWaitingWrites() {
  if (auto done = std::exchange(writeResolver, nullptr)) done(false);
  // The parked bytes are not sent on a link that has gone; the caller hears false rather than
  // waiting for a readiness report that will never come.
  if (auto parked = std::exchange(readyResolver, std::nullopt)) parked->resolve.resolve(false);
}

std::optional<Bytes> PavluneBleModule::writablePayload(const std::shared_ptr<Characteristic>& target,
                                                      const std::string& base64) const {
  // Checked in this order, so the payload is only decoded when it could be written.
  if (!activePeripheral) return std::nullopt;
  if (activePeripheral->state() != PeripheralState::Connected) return std::nullopt;
  if (!target) return std::nullopt;
  return base64::decodeStrict(base64);
}

void PavluneBleModule::writeRxTx(const std::string& base64, bool withResponse, Promise promise) {
  auto bytes = writablePayload(rxtxChar, base64);
  if (!bytes) {
    promise.resolve(false);
    return;
  }
  if (withResponse) {
    writeWithResponse(*bytes, rxtxChar, promise);
    return;
  }
  if (activePeripheral->canSendWriteWithoutResponse()) {
    // True once the platform's stack has taken the bytes; a refusal reports false.
    activePeripheral->writeWithoutResponse(*bytes, rxtxChar, [promise](bool accepted) { promise.resolve(accepted); });
    return;
  }
  // The platform's queue is full: hold this one payload until the peripheral has room. The
  // caller's promise is the back-pressure; the module buffers nothing more.
  auto displaced = std::exchange(
      readyResolver, ParkedWrite{activePeripheral, rxtxChar, std::move(*bytes), promise});
  if (displaced) displaced->resolve.resolve(false);
}

void PavluneBleModule::writeOta(const std::string& base64, Promise promise) {
  auto bytes = writablePayload(otaChar, base64);
  if (!bytes) {
    promise.resolve(false);
    return;
  }
  writeWithResponse(*bytes, otaChar, promise);
}

void PavluneBleModule::writeWithResponse(const Bytes& bytes,
                                         const std::shared_ptr<Characteristic>& target,
                                         Promise promise) {
  // One confirmation slot for both channels: a newer write takes it and the older one, which
  // can no longer be told apart from it, reports false.
  auto displaced = std::exchange(writeResolver, [promise](bool ok) { promise.resolve(ok); });
  if (displaced) displaced(false);
  activePeripheral->writeValue(bytes, target, WriteType::WithResponse);
}

void PavluneBleModule::peripheralDidWriteValue(Peripheral& peripheral,
                                               const std::shared_ptr<Characteristic>&,
                                               const std::optional<BleError>& error) {
  guarded([&] {
    // A late confirmation from a device switched away from must not settle the new device's write.
    if (!isActive(peripheral)) return;
    if (auto done = std::exchange(writeResolver, nullptr)) done(!error.has_value());
  });
}

void PavluneBleModule::peripheralIsReadyToSendWriteWithoutResponse(Peripheral& peripheral) {
  guarded([&] {
    if (!isActive(peripheral)) return;
    auto parked = std::exchange(readyResolver, std::nullopt);
    if (!parked) return;
    parked->peripheral->writeWithoutResponse(parked->bytes, parked->characteristic,
                                             [resolve = parked->resolve](bool accepted) { resolve.resolve(accepted); });
  });
}

void PavluneBleModule::peripheralDidUpdateValue(Peripheral& peripheral,
                                                const std::shared_ptr<Characteristic>& characteristic,
                                                const std::optional<Bytes>& value,
                                                const std::optional<BleError>&) {
  guarded([&] {
    // Values still in flight from a device that is no longer ours say nothing about the link.
    if (!value || !characteristic || !isActive(peripheral)) return;
    const Uuid uuid = characteristic->uuid();
    const char* channel = uuid == rxtxChrUUID   ? "rxtx"
                          : uuid == otaChrUUID  ? "ota"
                          : uuid == battChrUUID ? "battery"
                                                : nullptr;
    if (channel == nullptr) return;
    // Without a listener the value is lost anyway; skip the encoding.
    if (!hasListeners) return;
    sendEvent("onNotify", ValueMap{{"channel", channel}, {"base64", base64::encode(*value)}});
  });
}

}  // namespace k4::ble
