// Which advertisements are K4s, what the script hears of them, and what is recorded.

#include "LinkFixture.h"
#include "ble/K4Identifiers.h"

namespace k4::testing {
namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;

// The two names come from different places: localName is advertised, while peripheralName is what
// the device object carries. An empty string and nullopt are separate inputs, and both occur
// below.
struct DiscoveryCase {
  const char* what;
  std::optional<std::string> localName;
  std::optional<std::string> peripheralName;
  std::optional<std::vector<Uuid>> services;
  std::optional<std::string> reportedName;  // nullopt: ignored
};

class Discovery : public LinkTest, public ::testing::WithParamInterface<DiscoveryCase> {};

// An ignored advertisement must leave no trace at all, so the count of known devices is checked
// beside the events in both branches.
TEST_P(Discovery, AcceptsByPrefixOrDataServiceAndNamesTheDevice) {
  const auto& c = GetParam();
  auto p = device(kIdA, c.peripheralName);
  module->startScan(call("startScan").promise);
  central().discover(p, c.localName, -60, c.services);
  if (c.reportedName) {
    // This has to stop the test on failure, because events[0] is read next.
    ASSERT_EQ(events.size(), 1u) << c.what;
    EXPECT_EQ(events[0].first, "onScanResult");
    EXPECT_EQ(events[0].second, (ValueMap{{"id", kIdA}, {"name", *c.reportedName}, {"rssi", -60}}));
    EXPECT_EQ(module->knownDeviceCount(), 1u);
  } else {
    EXPECT_THAT(events, IsEmpty()) << c.what;
    EXPECT_EQ(module->knownDeviceCount(), 0u);
  }
}

// The data service stands second, so a match that looked at the first advertised service alone
// would fail.
const std::vector<Uuid> kDataService{Uuid::fromShort(0x180D), ble::rxtxSvcUUID};

// Either name may qualify a device, by starting with PV_K4 or PV-K4 in exactly that case. The name
// reported is chosen separately: the advertised one unless it is absent or empty, then the
// peripheral's, then the plain "PV_K4". So "Desk" advertised by a peripheral called "PV-K4-7" is
// accepted through the second name but reported as "Desk".
INSTANTIATE_TEST_SUITE_P(
    Advertisements, Discovery,
    ::testing::Values(
        DiscoveryCase{"underscore prefix with serial", "PV_K4-A1B2", std::nullopt, std::nullopt, "PV_K4-A1B2"},
        DiscoveryCase{"hyphen prefix", "PV-K4 desk", "other", std::nullopt, "PV-K4 desk"},
        DiscoveryCase{"peripheral name matches, advertised name wins", "Desk", "PV-K4-7", std::nullopt, "Desk"},
        DiscoveryCase{"peripheral name only", std::nullopt, "PV_K4x", std::nullopt, "PV_K4x"},
        DiscoveryCase{"empty advertised name falls back", "", "PV_K4y", std::nullopt, "PV_K4y"},
        DiscoveryCase{"nameless device with data service", std::nullopt, std::nullopt, kDataService, "PV_K4"},
        DiscoveryCase{"named device with data service", "Lamp", std::nullopt, kDataService, "Lamp"},
        DiscoveryCase{"lower-case prefix", "pv_k4-1", "pv-k4", std::nullopt, std::nullopt},
        DiscoveryCase{"blank instead of underscore", "PV K4", std::nullopt, std::nullopt, std::nullopt},
        DiscoveryCase{"prefix not at the start", "My PV_K4", std::nullopt, std::nullopt, std::nullopt},
        DiscoveryCase{"other services only", "Lamp", "Lamp", std::vector<Uuid>{Uuid::fromShort(0x1F1F)}, std::nullopt},
        DiscoveryCase{"nothing at all", std::nullopt, std::nullopt, std::nullopt, std::nullopt}));

// The edges are pinned from both sides: -119 and -1 are reported, -120 and 0 are not. A value
// outside the window removes just the rssi key; the event itself still goes out.
TEST_F(LinkTest, ReportsRssiOnlyInsideTheWindow) {
  const std::vector<std::pair<int, bool>> cases = {{-60, true},  {-1, true},    {-119, true}, {0, false},
                                                   {-120, false}, {-300, false}, {ble::kRssiUnavailable, false}};
  module->startScan(call("startScan").promise);
  auto p = device(kIdA);
  for (const auto& [rssi, present] : cases) {
    // One device is reported again and again, so the log is emptied to make events[0] belong to
    // this round.
    events.clear();
    central().discover(p, "PV_K4", rssi);
    ASSERT_EQ(events.size(), 1u);
    const auto& body = events[0].second;
    EXPECT_EQ(body.count("rssi") == 1, present) << rssi;
    if (present) {
      EXPECT_EQ(body.at("rssi"), Value(rssi));
    }
  }
}

// Two peripheral objects share one id. Both reports reach the script, yet they fill a single
// record, which must end up holding the later object.
TEST_F(LinkTest, EveryAcceptedReportIsSentAndTheNewestRecordWins) {
  module->startScan(call("startScan").promise);
  auto older = device(kIdA, "PV_K4-old");
  auto newer = device(kIdA, "PV_K4-new");
  central().discover(older, std::nullopt);
  central().discover(newer, std::nullopt);
  EXPECT_EQ(events.size(), 2u);
  EXPECT_EQ(module->knownDeviceCount(), 1u);

  Call c = call("connect");
  module->connect(kIdA, c.promise);
  // Which object was kept shows in who receives the delegate when connecting by id.
  EXPECT_THAT(newer->calls, ElementsAre("setDelegate"));
  EXPECT_THAT(older->calls, IsEmpty());
}

TEST_F(LinkTest, RecordsDevicesWithoutListenersSoConnectFindsThem) {
  module->stopObserving();
  auto p = device(kIdA);
  scanned(p);
  EXPECT_THAT(events, IsEmpty());
  // Forgets what scanning recorded, so the exact match below covers connect alone.
  central().calls.clear();
  module->connect(kIdA, call("connect").promise);
  EXPECT_THAT(central().calls, ElementsAre("connect(" + kIdA + ")"));  // no retrieve needed
}

TEST_F(LinkTest, StartScanAgainStopsAndRestartsTheScan) {
  module->startScan(call("first").promise);
  module->startScan(call("second").promise);
  // A stopScan precedes the first scan too, so starting needs no knowledge of whether a scan is
  // running.
  EXPECT_THAT(central().calls, ElementsAre("stopScan", "scan", "stopScan", "scan"));
  EXPECT_THAT(trace, ElementsAre("first=null", "second=null"));
}

TEST_F(LinkTest, StopScanCallsTheCentralOnlyWhenPoweredOn) {
  module->startScan(call("startScan").promise);
  module->stopScan(call("stopScan").promise);
  // The first stopScan here comes from startScan, the second from the explicit stop.
  EXPECT_THAT(central().calls, ElementsAre("stopScan", "scan", "stopScan"));

  // Clearing before the radio goes off means a call made in reaction to that change would be
  // caught as well.
  central().calls.clear();
  central().setRadio(RadioState::PoweredOff);
  Call off = call("stopScan");
  module->stopScan(off.promise);
  EXPECT_TRUE(off.resolvedWith(nullptr));
  EXPECT_THAT(central().calls, IsEmpty());
}

TEST_F(LinkTest, ScanningOutlivesConnectDisconnectAndLinkLoss) {
  auto p = device(kIdA);
  connected(p);
  module->disconnect(call("disconnect").promise);
  central().reportDisconnected(p);
  // The whole record is searched, not just its last entry, so a stopScan at any of the steps above
  // fails.
  for (const auto& line : central().calls) EXPECT_NE(line, "stopScan");
}

}  // namespace
}  // namespace k4::testing
