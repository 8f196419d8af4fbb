#pragma once

// A recording delegate and a fixture that brings a BluezCentral up against the fake BlueZ.

#include <gtest/gtest.h>

#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "FakeBluez.h"
#include "ble/Central.h"
#include "ble/bluez/BluezCentral.h"
#include "host/GlibMainQueue.h"

namespace k4::testing {

using namespace k4::ble;

std::string shortName(const Uuid& uuid);  // "1F1F" for a base UUID, else the full text

/// Records every callback. `inCall` is raised by the tests around each call into the central or a
/// peripheral; a callback that arrives while it is up came from inside the call.
struct Recorder : CentralDelegate, PeripheralDelegate {
  bool inCall = false;
  int reentrantCallbacks = 0;
  std::vector<RadioState> states;
  std::map<std::string, std::shared_ptr<Peripheral>> found;
  std::map<std::string, Advertisement> ads;
  std::map<std::string, int> rssi;
  std::map<std::string, int> reports;
  int connects = 0, fails = 0, disconnects = 0;
  std::optional<BleError> failError, disconnectError;
  int servicesReports = 0, characteristicReports = 0, readyReports = 0;
  std::map<std::string, std::shared_ptr<Characteristic>> characteristics;
  std::map<std::string, std::optional<BleError>> notifyStates;
  std::vector<std::pair<std::string, Bytes>> values;
  std::vector<std::optional<BleError>> writes;

  void note() {
    if (inCall) ++reentrantCallbacks;
  }
  void centralDidUpdateState(Central& c) override {
    note();
    states.push_back(c.state());
  }
  void centralDidDiscover(Central&, const std::shared_ptr<Peripheral>& p, const Advertisement& ad, int r) override {
    note();
    const std::string id = p->identifier().toString();
    found[id] = p;
    ads[id] = ad;
    rssi[id] = r;
    ++reports[id];
  }
  void centralDidConnect(Central&, const std::shared_ptr<Peripheral>&) override {
    note();
    ++connects;
  }
  void centralDidFailToConnect(Central&, const std::shared_ptr<Peripheral>&, const std::optional<BleError>& e) override {
    note();
    ++fails;
    failError = e;
  }
  void centralDidDisconnect(Central&, const std::shared_ptr<Peripheral>&, const std::optional<BleError>& e) override {
    note();
    ++disconnects;
    disconnectError = e;
  }
  void peripheralDidDiscoverServices(Peripheral&, const std::optional<BleError>&) override {
    note();
    ++servicesReports;
  }
  void peripheralDidDiscoverCharacteristics(Peripheral&, const std::shared_ptr<Service>& s,
                                            const std::optional<BleError>&) override {
    note();
    ++characteristicReports;
    for (const auto& c : s->characteristics().value_or(std::vector<std::shared_ptr<Characteristic>>{}))
      characteristics[shortName(c->uuid())] = c;
  }
  void peripheralDidUpdateNotificationState(Peripheral&, const std::shared_ptr<Characteristic>& c,
                                            const std::optional<BleError>& e) override {
    note();
    notifyStates[shortName(c->uuid())] = e;
  }
  void peripheralDidUpdateValue(Peripheral&, const std::shared_ptr<Characteristic>& c, const std::optional<Bytes>& v,
                                const std::optional<BleError>&) override {
    note();
    values.emplace_back(shortName(c->uuid()), v.value_or(Bytes{}));
  }
  void peripheralDidWriteValue(Peripheral&, const std::shared_ptr<Characteristic>&,
                               const std::optional<BleError>& e) override {
    note();
    writes.push_back(e);
  }
  void peripheralIsReadyToSendWriteWithoutResponse(Peripheral&) override {
    note();
    ++readyReports;
  }
};

class BluezTest : public ::testing::Test {
 protected:
  void TearDown() override;

  /// Starts the fake with `params`, creates the central and waits for its first state.
  void start(const std::string& params = k4Scene());
  void createCentral();
  RadioState lastState() const { return rec->states.empty() ? RadioState::Unknown : rec->states.back(); }
  bool waitForState(RadioState state);
  /// Scans until the K4 of the scene is reported; returns it.
  std::shared_ptr<Peripheral> scanForK4();
  /// Connects, discovers the three services and their characteristics and subscribes to all
  /// notifications, the way the link does.
  std::shared_ptr<Peripheral> connectReady();
  template <typename F>
  void inCall(F&& f) {
    rec->inCall = true;
    f();
    rec->inCall = false;
  }

  std::unique_ptr<FakeBluez> fake;
  std::unique_ptr<host::GlibMainQueue> queue = std::make_unique<host::GlibMainQueue>();
  std::shared_ptr<Recorder> rec = std::make_shared<Recorder>();
  std::unique_ptr<bluez::BluezCentral> central;
};

}  // namespace k4::testing
