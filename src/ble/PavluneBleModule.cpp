// The module's contract with the script host (name, method table, events, listener gate), the lazy
// central and the handling of radio state changes.

#include "ble/PavluneBleModule.h"

#include <utility>

namespace k4::ble {

namespace {

const Value* argAt(const std::vector<Value>& args, std::size_t i) {
  return i < args.size() ? &args[i] : nullptr;
}

std::optional<std::string> textArg(const std::vector<Value>& args, std::size_t i) {
  const Value* v = argAt(args, i);
  if (v == nullptr || !v->isString()) return std::nullopt;
  return v->asString();
}

std::optional<bool> boolArg(const std::vector<Value>& args, std::size_t i) {
  const Value* v = argAt(args, i);
  if (v == nullptr || !v->isBool()) return std::nullopt;
  return v->asBool();
}

enum MethodIndex : std::size_t {
  kStartScan = 0,
  kStopScan,
  kConnect,
  kDisconnect,
  kSetHighPriority,
  kWriteRxTx,
  kWriteOta,
};

// What a method reports when it cannot run at all: the boolean methods say false, the others null.
// None of them rejects here; the radio codes belong to startScan's readiness check alone.
void settleAsFailure(std::size_t index, const Promise& promise) {
  const bool boolean = index == kConnect || index == kWriteRxTx || index == kWriteOta;
  if (boolean) {
    promise.resolve(false);
  } else {
    promise.resolve(nullptr);
  }
}

}  // namespace

std::shared_ptr<PavluneBleModule> PavluneBleModule::create(MainQueue& queue, CentralFactory factory) {
  return std::shared_ptr<PavluneBleModule>(new PavluneBleModule(queue, std::move(factory)));
}

PavluneBleModule::PavluneBleModule(MainQueue& queue, CentralFactory factory)
    : queue_(queue), centralFactory_(std::move(factory)) {}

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

const std::vector<MethodRecord>& PavluneBleModule::methods() const {
  static const std::vector<MethodRecord> records = {
      {"startScan", {}},
      {"stopScan", {}},
      {"connect", {ArgType::Text}},
      {"disconnect", {}},
      {"setHighPriority", {ArgType::Boolean}},
      {"writeRxTx", {ArgType::Text, ArgType::Boolean}},
      {"writeOta", {ArgType::Text}},
  };
  return records;
}

const std::vector<std::string>& PavluneBleModule::supportedEvents() const {
  static const std::vector<std::string> events = {"onScanResult", "onConnectionState", "onNotify",
                                                  "onLog"};
  return events;
}

void PavluneBleModule::invoke(std::size_t index, std::vector<Value> args, Promise promise) {
  // The host has checked the arguments against the record already; the checks here only keep a
  // wrong call from becoming a crash.
  try {
    switch (index) {
      case kStartScan:
        return startScan(promise);
      case kStopScan:
        return stopScan(promise);
      case kConnect:
        if (auto id = textArg(args, 0)) return connect(*id, promise);
        break;
      case kDisconnect:
        return disconnect(promise);
      case kSetHighPriority:
        if (auto high = boolArg(args, 0)) return setHighPriority(*high, promise);
        break;
      case kWriteRxTx: {
        auto text = textArg(args, 0);
        auto withResponse = boolArg(args, 1);
        if (text && withResponse) return writeRxTx(*text, *withResponse, promise);
        break;
      }
      case kWriteOta:
        if (auto text = textArg(args, 0)) return writeOta(*text, promise);
        break;
      default:
        break;
    }
    settleAsFailure(index, promise);
  } catch (...) {
    // Already settled promises ignore this; the others learn that the call did not go through.
    settleAsFailure(index, promise);
  }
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
