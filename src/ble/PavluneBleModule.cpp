// The module's contract with the script host (name, method table, events, listener gate), the lazy
// central and the handling of radio state changes.

#include "ble/PavluneBleModule.h"

#include <utility>

namespace k4::ble {

std::shared_ptr<PavluneBleModule> PavluneBleModule::create(MainQueue& queue, CentralFactory factory) {
  return std::shared_ptr<PavluneBleModule>(new PavluneBleModule(queue, std::move(factory)));
}

PavluneBleModule::PavluneBleModule(MainQueue& queue, CentralFactory factory)
    : queue_(queue), centralFactory_(std::move(factory)), methods_(bindMethods()) {}

PavluneBleModule::~PavluneBleModule() {
  // A promise that never settles hangs the script that awaits it, so whatever still waits when the
  // host lets go of the module reports false. Nothing else happens: no event, no radio call, and
  // a pending time-out finds the module gone.
  try {
    if (pendingConnect) std::exchange(pendingConnect, std::nullopt)->resolve.resolve(false);
    if (auto done = std::exchange(connectResolver, nullptr)) done(false);
    if (auto done = std::exchange(writeResolver, nullptr)) done(false);
    if (readyResolver) std::exchange(readyResolver, std::nullopt)->resolve.resolve(false);
  } catch (...) {
  }
}

const std::string& PavluneBleModule::moduleName() const {
  static const std::string name = "PavluneBle";
  return name;
}

const std::vector<MethodRecord>& PavluneBleModule::methods() const { return methods_; }

std::vector<MethodRecord> PavluneBleModule::bindMethods() {
  // A method that cannot run at all reports what a failed attempt reports: the boolean methods
  // false, the others null. None of them rejects here; the radio codes belong to startScan's
  // readiness check alone.
  using enum ArgType;
  return {
      {"startScan", {}, [this](const MethodArgs&, Promise p) { startScan(std::move(p)); }, nullptr},
      {"stopScan", {}, [this](const MethodArgs&, Promise p) { stopScan(std::move(p)); }, nullptr},
      {"connect", {Text}, [this](const MethodArgs& a, Promise p) { connect(a.text(0), std::move(p)); }, false},
      {"disconnect", {}, [this](const MethodArgs&, Promise p) { disconnect(std::move(p)); }, nullptr},
      {"setHighPriority", {Boolean},
       [this](const MethodArgs& a, Promise p) { setHighPriority(a.boolean(0), std::move(p)); }, nullptr},
      {"writeRxTx", {Text, Boolean},
       [this](const MethodArgs& a, Promise p) { writeRxTx(a.text(0), a.boolean(1), std::move(p)); }, false},
      {"writeOta", {Text}, [this](const MethodArgs& a, Promise p) { writeOta(a.text(0), std::move(p)); }, false},
  };
}

const std::vector<std::string>& PavluneBleModule::supportedEvents() const {
  static const std::vector<std::string> events = {"onScanResult", "onConnectionState", "onNotify",
                                                  "onLog"};
  return events;
}

void PavluneBleModule::sendEvent(const char* name, ValueMap body) {
  if (!hasListeners) return;
  // An event is a report, not a step of the link: a host that fails to deliver one must not
  // leave an attempt or a write half done.
  try {
    sendEventWithName(name, std::move(body));
  } catch (...) {
  }
}

void PavluneBleModule::log(const std::string& message) {
  sendEvent("onLog", ValueMap{{"message", message}});
}

void PavluneBleModule::sendConnectionState(bool connected, const std::string& id,
                                           const std::string& name) {
  sendEvent("onConnectionState", ValueMap{{"connected", connected}, {"id", id}, {"name", name}});
}

std::string PavluneBleModule::displayName(const std::string& deviceId,
                                          const Peripheral& peripheral) const {
  if (auto it = peripheralNames.find(deviceId); it != peripheralNames.end()) return it->second;
  auto own = peripheral.name();
  if (own && !own->empty()) return *own;
  return "PV_K4";
}

Central* PavluneBleModule::ensureCentral() {
  // Created on first need only: the system's first radio report (and, on some desktops, a
  // permission prompt) should not happen before the user scans or connects.
  if (!central && centralFactory_) central = centralFactory_(weak_from_this());
  return central.get();
}

void PavluneBleModule::centralDidUpdateState(Central& reporting) {
  guarded([&] {
    switch (reporting.state()) {
      case RadioState::PoweredOn:
        if (pendingScan) {
          pendingScan = false;
          startUnfilteredScan(reporting);
        }
        if (pendingConnect) {
          auto parked = std::move(*pendingConnect);
          pendingConnect.reset();
          performConnect(reporting, parked.deviceId, parked.resolve);
        }
        break;
      case RadioState::PoweredOff:
      case RadioState::Unauthorized:
      case RadioState::Unsupported:
        if (pendingConnect) {
          auto parked = std::move(*pendingConnect);
          pendingConnect.reset();
          parked.resolve.resolve(false);
        }
        // The handles are worthless without a radio; the active peripheral stays named so that
        // its disconnection report still passes the filter.
        rxtxChar.reset();
        otaChar.reset();
        finishConnect(false);
        break;
      default:
        break;
    }
  });
}

}  // namespace k4::ble
