/*
 * Builds the test setup in stages, each resting on the one before: fake daemon, central with its
 * first state, scan, then a subscribed link. Calls that start work run inside inCall and their
 * results are awaited afterwards, so the shared recorder can tell a late callback from a reentrant
 * one. Its counters are not reset here, so connectReady, which waits for exact totals, fits one
 * use per test.
 */
#include "BluezHarness.h"

#include "ble/bluez/DeviceId.h"

namespace k4::testing {

// 0000180F-0000-1000-8000-00805F9B34FB gives "180F"; nonzero leading digits keep the full text.
std::string shortName(const Uuid& uuid) {
  std::string text = uuid.toString();
  if (text.substr(0, 4) == "0000" && text.substr(8) == "-0000-1000-8000-00805F9B34FB") return text.substr(4, 4);
  return text;
}

void BluezTest::TearDown() {
  // Goes first, while queue and recorder still live; the short run then lets leftover callbacks be
  // counted.
  central.reset();
  runFor(std::chrono::milliseconds(20));
  EXPECT_EQ(rec->reentrantCallbacks, 0) << "a callback ran inside the call that caused it";
}

void BluezTest::start(const std::string& params) {
  fake = std::make_unique<FakeBluez>(params);
  ASSERT_FALSE(fake->address().empty());
  createCentral();
}

void BluezTest::createCentral() {
  inCall([&] { central = std::make_unique<bluez::BluezCentral>(*queue, rec); });
  ASSERT_TRUE(runUntil([&] { return !rec->states.empty(); })) << "no first state";
}

bool BluezTest::waitForState(RadioState state) {
  return runUntil([&] { return lastState() == state && central->state() == state; });
}

std::shared_ptr<Peripheral> BluezTest::scanForK4() {
  const std::string id = bluez::deviceIdFor(kK4Address, "random").toString();
  inCall([&] { central->scanForPeripherals(false); });
  EXPECT_TRUE(runUntil([&] { return rec->found.count(id) > 0; })) << "the K4 was not discovered";
  // Looks before indexing, since operator[] would insert a null peripheral.
  return rec->found.count(id) ? rec->found[id] : nullptr;
}

std::shared_ptr<Peripheral> BluezTest::connectReady() {
  auto k4 = scanForK4();
  if (!k4) return nullptr;
  k4->setDelegate(rec);
  inCall([&] { central->connect(k4); });
  EXPECT_TRUE(runUntil([&] { return rec->connects == 1; }));
  inCall([&] { k4->discoverServices({Uuid::fromShort(0x1F10), Uuid::fromShort(0x221F), Uuid::fromShort(0x180F)}); });
  EXPECT_TRUE(runUntil([&] { return rec->servicesReports == 1; }));
  const auto services = k4->services().value_or(std::vector<std::shared_ptr<Service>>{});
  EXPECT_EQ(services.size(), 3u);
  for (const auto& s : services) inCall([&] { k4->discoverCharacteristics(s); });
  EXPECT_TRUE(runUntil([&] { return rec->characteristicReports == static_cast<int>(services.size()); }));
  for (const char* name : {"1F1F", "331F", "2A19"}) {
    if (!rec->characteristics.count(name)) {
      ADD_FAILURE() << "no characteristic " << name;
      continue;
    }
    inCall([&] { k4->setNotifyValue(true, rec->characteristics[name]); });
  }
  // Keyed by characteristic, so three entries mean three answers, errors included.
  EXPECT_TRUE(runUntil([&] { return rec->notifyStates.size() == 3; }));
  return k4;
}

}  // namespace k4::testing
