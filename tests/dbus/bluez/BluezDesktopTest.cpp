// BluezCentral against what a desktop does to bluetoothd: another program discovering, adapters
// that come and go, a daemon that is slow to start, stops or never comes back, a peer that
// publishes its attribute table again while connected, and a crowd of advertisers that are not
// K4s. As everywhere in this layer, every wait is bounded and no duration is asserted.

#include <glib.h>

#include <algorithm>

#include "BluezHarness.h"
#include "ble/bluez/DeviceId.h"

namespace k4::testing {
namespace {

using std::chrono::milliseconds;

const std::string kK4Id = "858FE8A1-BF14-5310-AB82-37F26C5DCF7D";

bool sawState(const std::vector<RadioState>& states, RadioState state) {
  return std::find(states.begin(), states.end(), state) != states.end();
}

// ---------------------------------------------------------------- discovery

TEST_F(BluezTest, AK4AnotherProgramIsAlreadyDiscoveringIsReportedOnEveryNewScan) {
  start();
  // A settings panel discovers first: bluetoothd holds the K4 with its RSSI and, with nothing
  // changing, announces nothing more when we start our own discovery.
  fake->command("OtherClientDiscovering", g_variant_new("(sb)", "hci0", TRUE));
  runFor(milliseconds(200));
  EXPECT_TRUE(rec->found.empty());
  auto k4 = scanForK4();
  ASSERT_TRUE(k4);
  EXPECT_EQ(rec->ads[kK4Id].localName, "PV_K4-TEST");
  EXPECT_EQ(rec->rssi[kK4Id], -55);
  runFor(milliseconds(200));
  EXPECT_EQ(rec->reports[kK4Id], 1);
  // Asked again (the link stops and starts): reported again, once.
  inCall([&] {
    central->stopScan();
    central->scanForPeripherals(false);
  });
  EXPECT_TRUE(runUntil([&] { return rec->reports[kK4Id] == 2; }));
  runFor(milliseconds(200));
  EXPECT_EQ(rec->reports[kK4Id], 2);
}

TEST_F(BluezTest, AdvertisersNobodyKeepsAreNotKeptByTheCentral) {
  start();
  inCall([&] { central->scanForPeripherals(false); });
  ASSERT_TRUE(runUntil([&] { return fake->stats()["discovery_sessions"] == 1; }));
  fake->command("Crowd", g_variant_new("(uuu)", 0u, 50u, 10u));
  ASSERT_TRUE(runUntil([&] { return rec->found.size() >= 50; }));
  std::vector<std::weak_ptr<Peripheral>> crowd;
  for (auto it = rec->found.begin(); it != rec->found.end();) {
    if (it->first == kK4Id) {
      ++it;
      continue;
    }
    crowd.push_back(it->second);
    it = rec->found.erase(it);
  }
  runFor(milliseconds(50));
  EXPECT_TRUE(std::all_of(crowd.begin(), crowd.end(), [](const auto& w) { return w.expired(); }));
}

// ---------------------------------------------------------------- adapters

TEST_F(BluezTest, PullingTheAdapterKeepsTheScanOnTheOtherOneAndTheIdConnectsThroughIt) {
  start(R"({"adapters": [{"name": "hci0", "address": "00:1A:7D:DA:71:13"},
                         {"name": "hci1", "address": "00:1A:7D:DA:71:99"}],
            "devices": [{"adapter": "hci0", "address": "C0:FF:EE:00:00:01", "name": "PV_K4-TEST",
                         "services": ["data", "ota", "battery"]},
                        {"adapter": "hci1", "address": "C0:FF:EE:00:00:01", "name": "PV_K4-TEST",
                         "services": ["data", "ota", "battery"]}]})");
  auto k4 = scanForK4();
  ASSERT_TRUE(k4);
  k4->setDelegate(rec);
  fake->removeAdapter("hci0");
  // The same device through the remaining adapter: the same id, the scan still running.
  ASSERT_TRUE(runUntil([&] { return rec->reports[kK4Id] == 2; })) << "the scan stopped with the adapter";
  EXPECT_EQ(rec->found[kK4Id], k4);
  EXPECT_EQ(fake->stats()["discovery_sessions"], 1u);
  EXPECT_EQ(lastState(), RadioState::PoweredOn);
  EXPECT_FALSE(sawState(rec->states, RadioState::Unsupported));
  inCall([&] { central->connect(k4); });
  ASSERT_TRUE(runUntil([&] { return rec->connects == 1; }));
  EXPECT_EQ(fake->stats()["connected"], 1u);
}

// ---------------------------------------------------------------- the daemon

struct StartCase {
  const char* name;
  const char* mode;  // what GetManagedObjects does first
  unsigned calls;    // how many times
};
void PrintTo(const StartCase& c, std::ostream* os) { *os << c.name; }
class SlowStart : public BluezTest, public ::testing::WithParamInterface<StartCase> {};

TEST_P(SlowStart, IsReportedHonestlyAndRetriedUntilTheRadioIsThere) {
  const StartCase c = GetParam();
  fake = std::make_unique<FakeBluez>(k4Scene());
  fake->command("SetObjectsFault", g_variant_new("(su)", c.mode, c.calls));
  inCall([&] { central = std::make_unique<bluez::BluezCentral>(*queue, rec); });
  ASSERT_TRUE(runUntil([&] { return !rec->states.empty(); })) << "no first state";
  EXPECT_EQ(rec->states.front(), RadioState::Unsupported);
  EXPECT_TRUE(waitForState(RadioState::PoweredOn)) << "the failed start was never tried again";
  auto k4 = scanForK4();
  EXPECT_TRUE(k4);
}

INSTANTIATE_TEST_SUITE_P(GetManagedObjects, SlowStart,
                         ::testing::Values(StartCase{"FailsTwice", "fail", 2}, StartCase{"Hangs", "hang", 1}),
                         [](const auto& info) { return std::string(info.param.name); });

struct AbsenceCase {
  const char* name;
  int restartAfterMs;    // -1: never
  bool unsupportedSeen;  // the absence outlasted the grace
  bool returns;
};
void PrintTo(const AbsenceCase& c, std::ostream* os) { *os << c.name; }
class DaemonAbsence : public BluezTest, public ::testing::WithParamInterface<AbsenceCase> {};

TEST_P(DaemonAbsence, ResetsThenUnsupportedOnlyWhenItStaysAwayAndTheStateFollowsItsReturn) {
  const AbsenceCase c = GetParam();
  start();
  fake->crash(c.restartAfterMs);
  ASSERT_TRUE(runUntil([&] { return sawState(rec->states, RadioState::Resetting); }));
  const auto expected = c.returns ? RadioState::PoweredOn : RadioState::Unsupported;
  ASSERT_TRUE(runUntil([&] { return lastState() == expected; }, std::chrono::seconds(20)));
  EXPECT_EQ(sawState(rec->states, RadioState::Unsupported), c.unsupportedSeen);
}

INSTANTIATE_TEST_SUITE_P(Bluetoothd, DaemonAbsence,
                         ::testing::Values(AbsenceCase{"RestartsAtOnce", 0, false, true},
                                           AbsenceCase{"ReturnsLate", 6000, true, true},
                                           AbsenceCase{"GoneForGood", -1, true, false}),
                         [](const auto& info) { return std::string(info.param.name); });

// ---------------------------------------------------------------- a re-published table

struct RepublishCase {
  const char* name;
  unsigned firstHandle;  // 1: the same object paths again
};
void PrintTo(const RepublishCase& c, std::ostream* os) { *os << c.name; }
class Republish : public BluezTest, public ::testing::WithParamInterface<RepublishCase> {};

TEST_P(Republish, ChannelsFollowTheNewObjectsAndStaySubscribedWithoutANewConnection) {
  start();
  auto k4 = connectReady();
  ASSERT_TRUE(k4);
  const auto statesBefore = rec->notifyStates.size();
  fake->command("Republish", g_variant_new("(su)", kK4Path, GetParam().firstHandle));
  ASSERT_TRUE(runUntil([&] { return fake->stats()["sessions_data"] == 1 && fake->stats()["sessions_ota"] == 1; }))
      << "not subscribed again";
  rec->values.clear();
  fake->notify(kK4Path, "data", {5});
  fake->notify(kK4Path, "ota", {6});
  ASSERT_TRUE(runUntil([&] { return rec->values.size() == 2; }));
  inCall([&] {
    k4->writeValue({7}, rec->characteristics["1F1F"], WriteType::WithResponse);
    k4->writeValue({8}, rec->characteristics["331F"], WriteType::WithResponse);
  });
  ASSERT_TRUE(runUntil([&] { return rec->writes.size() == 2; }));
  for (const auto& e : rec->writes) EXPECT_FALSE(e.has_value()) << e->description;
  EXPECT_EQ(fake->writes(kK4Path, "data"), (std::vector<std::vector<std::uint8_t>>{{7}}));
  // Nothing of this reaches the link as a new connection or a new subscription.
  EXPECT_EQ(rec->connects, 1);
  EXPECT_EQ(rec->disconnects, 0);
  EXPECT_EQ(rec->notifyStates.size(), statesBefore);
  EXPECT_EQ(k4->state(), PeripheralState::Connected);
}

INSTANTIATE_TEST_SUITE_P(ServiceChanged, Republish,
                         ::testing::Values(RepublishCase{"SamePaths", 1}, RepublishCase{"NewPaths", 0x0101}),
                         [](const auto& info) { return std::string(info.param.name); });

// ---------------------------------------------------------------- writes without response

TEST_F(BluezTest, AWriteWithoutResponseIsAcceptedOnlyByBluezAnswer) {
  start();
  auto k4 = connectReady();
  ASSERT_TRUE(k4);
  std::vector<bool> answers;
  auto write = [&](std::uint8_t byte) {
    inCall([&] { k4->writeWithoutResponse({byte}, rec->characteristics["1F1F"], [&](bool ok) { answers.push_back(ok); }); });
  };
  write(1);
  EXPECT_TRUE(answers.empty()) << "accepted before bluetoothd answered";
  ASSERT_TRUE(runUntil([&] { return answers.size() == 1; }));
  fake->setFault(kK4Path, "command_refuse", g_variant_new_string("Failed to initiate write"));
  write(2);
  ASSERT_TRUE(runUntil([&] { return answers.size() == 2; }));
  fake->setFault(kK4Path, "command_refuse", g_variant_new_string(""));
  // On a link that has gone: refused, and not from inside the call.
  fake->dropLink(kK4Path);
  ASSERT_TRUE(runUntil([&] { return rec->disconnects == 1; }));
  write(3);
  ASSERT_TRUE(runUntil([&] { return answers.size() == 3; }));
  EXPECT_EQ(answers, (std::vector<bool>{true, false, false}));
  EXPECT_EQ(fake->writes(kK4Path, "data"), (std::vector<std::vector<std::uint8_t>>{{1}}));
}

}  // namespace
}  // namespace k4::testing
