// Scanning and discovery: which advertising devices are K4s, and what the script hears of them.

#include <algorithm>
#include <string_view>

#include "ble/K4Identifiers.h"
#include "ble/PavluneBleModule.h"

namespace k4::ble {

namespace {

constexpr int kRssiMin = -119;
constexpr int kRssiMax = -1;

// Exact, case-sensitive: "pv_k4" or "PV K4" are other devices' names.
bool hasK4Prefix(std::string_view name) {
  return name.starts_with("PV_K4") || name.starts_with("PV-K4");
}

}  // namespace

void PavluneBleModule::startScan(Promise promise) {
  Central* c = ensureCentral();
  if (c == nullptr) {
    // No platform central could be made at all: the same answer as an unusable radio.
    promise.reject(MessageId::BleUnavailable);
    return;
  }
  switch (static_cast<int>(c->state())) {
    case static_cast<int>(RadioState::Unknown):
    case static_cast<int>(RadioState::Resetting):
      pendingScan = true;
      log(messageText(MessageId::ScanParked));
      promise.resolve(nullptr);
      return;
    case static_cast<int>(RadioState::Unsupported):
      promise.reject(MessageId::BleUnsupported);
      return;
    case static_cast<int>(RadioState::Unauthorized):
      promise.reject(MessageId::BleUnauthorized);
      return;
    case static_cast<int>(RadioState::PoweredOff):
      promise.reject(MessageId::BleOff);
      return;
    case static_cast<int>(RadioState::PoweredOn):
      pendingScan = false;
      // Stopping first lets a repeated startScan report devices the running scan already did.
      c->stopScan();
      startUnfilteredScan(*c);
      promise.resolve(nullptr);
      return;
    default:
      promise.reject(MessageId::BleUnavailable);
      return;
  }
}

void PavluneBleModule::stopScan(Promise promise) {
  pendingScan = false;
  if (central && central->state() == RadioState::PoweredOn) central->stopScan();
  promise.resolve(nullptr);
}

void PavluneBleModule::startUnfilteredScan(Central& c) {
  // No service filter: many K4s advertise only their name, so the module sorts devices itself.
  c.scanForPeripherals(/*allowDuplicates=*/false);
}

void PavluneBleModule::centralDidDiscover(Central&, const std::shared_ptr<Peripheral>& peripheral,
                                          const Advertisement& advertisement, int rssi) {
  guarded([&] {
    if (!peripheral) return;
    const std::string advertisedName = advertisement.localName.value_or(std::string());
    const std::string peripheralName = peripheral->name().value_or(std::string());
    const std::string& displayed = !advertisedName.empty() ? advertisedName : peripheralName;

    bool accepted = hasK4Prefix(advertisedName) || hasK4Prefix(peripheralName);
    if (!accepted && advertisement.serviceUuids) {
      const auto& uuids = *advertisement.serviceUuids;
      accepted = std::find(uuids.begin(), uuids.end(), rxtxSvcUUID) != uuids.end();
    }
    if (!accepted) return;

    const std::string id = peripheral->identifier().toString();
    const std::string name = displayed.empty() ? std::string("PV_K4") : displayed;
    peripherals[id] = peripheral;
    peripheralNames[id] = name;

    if (!hasListeners) return;
    ValueMap body{{"id", id}, {"name", name}};
    if (rssi >= kRssiMin && rssi <= kRssiMax) body.emplace("rssi", rssi);
    sendEvent("onScanResult", std::move(body));
  });
}

}  // namespace k4::ble
