#pragma once

// The module over a fake central and a virtual clock, with one ordered trace of everything the
// script side would see: events ("onLog{message=...}") and settled promises ("connect=false").

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "FakeCentral.h"
#include "VirtualClockQueue.h"
#include "ble/PavluneBleModule.h"

namespace k4::testing {

inline std::string describe(const Value& v) {
  if (v.isNull()) return "null";
  if (v.isBool()) return v.asBool() ? "true" : "false";
  if (v.isInt()) return std::to_string(v.asInt());
  if (v.isString()) return v.asString();
  std::string out = "{";
  bool first = true;
  for (const auto& [k, val] : v.asMap()) {
    out += (first ? "" : ", ") + k + "=" + describe(val);
    first = false;
  }
  return out + "}";
}

/// One script call's promise, as the test sees it.
struct Call {
  Promise promise;
  std::shared_ptr<std::optional<Outcome>> outcome;
  std::shared_ptr<int> settleCount;

  bool settled() const { return outcome->has_value(); }
  const Value& value() const { return (*outcome)->value; }
  bool resolvedWith(const Value& v) const { return settled() && (*outcome)->resolved && value() == v; }
};

inline const std::string kIdA = "6B5C1E52-9A0F-4C7A-8E1D-3F2B4A5C6D7E";
inline const std::string kIdB = "0F1E2D3C-4B5A-6978-8796-A5B4C3D2E1F0";

class LinkTest : public ::testing::Test {
 protected:
  void SetUp() override { makeModule(); }

  void makeModule() {
    module = ble::PavluneBleModule::create(queue, factory.factory());
    module->setEventSink([this](const std::string& name, ValueMap body) {
      events.push_back({name, body});
      trace.push_back(name + describe(Value(std::move(body))));
    });
    module->startObserving();
  }

  FakeCentral& central() { return *factory.last; }

  Call call(const std::string& label) {
    auto outcome = std::make_shared<std::optional<Outcome>>();
    auto count = std::make_shared<int>(0);
    Promise p([this, label, outcome, count](Outcome o) {
      ++*count;
      trace.push_back(label + "=" + (o.resolved ? describe(o.value) : "reject:" + o.code));
      *outcome = std::move(o);
    });
    return Call{p, outcome, count};
  }

  std::shared_ptr<FakePeripheral> device(const std::string& id, std::optional<std::string> name = "PV_K4-0001",
                                         std::vector<ServiceLayout> gatt = k4Gatt()) {
    return std::make_shared<FakePeripheral>(*Uuid::parse(id), std::move(name), gatt);
  }

  /// Makes the central exist (powered on) and records `p` as if scanned.
  void scanned(const std::shared_ptr<FakePeripheral>& p, std::optional<std::string> localName = std::nullopt) {
    module->startScan(call("startScan").promise);
    central().discover(p, localName ? localName : p->name());
  }

  /// Runs the device side of a successful attempt up to the settle delay (not past it).
  void deviceAnswers(const std::shared_ptr<FakePeripheral>& p) {
    central().reportConnected(p);
    p->reportServices();
    p->reportAllCharacteristics();
    p->reportNotifyState(0x1F1F);
    p->reportNotifyState(0x331F);
    p->reportNotifyState(0x2A19);
  }

  /// Scans `p`, connects to it and waits for the link to be ready.
  Call connected(const std::shared_ptr<FakePeripheral>& p) {
    scanned(p);
    Call c = call("connect");
    module->connect(p->idText(), c.promise);
    deviceAnswers(p);
    queue.advance(ble::PavluneBleModule::kSettleDelay);
    EXPECT_TRUE(c.resolvedWith(true));
    p->clearCalls();
    central().calls.clear();
    trace.clear();
    events.clear();
    return c;
  }

  std::vector<std::string> eventNames() const {
    std::vector<std::string> names;
    for (const auto& e : events) names.push_back(e.first);
    return names;
  }

  // Declared before the module, so that what its destructor settles still lands in the trace.
  VirtualClockQueue queue;
  FakeCentralFactory factory;
  std::vector<std::pair<std::string, ValueMap>> events;
  std::vector<std::string> trace;
  std::shared_ptr<ble::PavluneBleModule> module;
};

}  // namespace k4::testing
