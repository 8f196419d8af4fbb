// The lazy central, the readiness checks of scan and connect, and radio state changes.

#include "LinkFixture.h"

namespace k4::testing {
namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;

// Whole trace lines with the event name, not bare messages, so they can stand beside promise
// results in an expected trace.
const std::string kInitLog = "onLog{message=蓝牙正在初始化，就绪后自动开始扫描...}";
const std::string kNotReadyLog = "onLog{message=蓝牙未就绪，无法连接}";

TEST_F(LinkTest, CreatesTheCentralOnlyOnFirstScanOrConnectWithItselfAsDelegate) {
  // With no central yet, both calls still resolve with null and do not create one.
  module->stopScan(call("stopScan").promise);
  module->disconnect(call("disconnect").promise);
  EXPECT_EQ(factory.created, 0);
  EXPECT_FALSE(module->hasCentral());
  EXPECT_THAT(trace, ElementsAre("stopScan=null", "disconnect=null"));

  module->startScan(call("startScan").promise);
  module->connect(kIdA, call("connect").promise);
  module->startScan(call("startScan").promise);
  EXPECT_EQ(factory.created, 1);
  // The cast comes before the comparison because a base class pointer can have another address
  // than the module object itself.
  EXPECT_EQ(central().delegate().get(), static_cast<ble::CentralDelegate*>(module.get()));
}

TEST_F(LinkTest, ConnectAloneAlsoCreatesTheCentral) {
  module->connect(kIdA, call("connect").promise);
  EXPECT_EQ(factory.created, 1);
}

// The state is a plain int so that rows can use values outside the enum, such as -1.
struct ScanCheckCase {
  int state;
  std::vector<std::string> trace;
  std::vector<std::string> centralCalls;
  bool parked;
};

class ScanReadiness : public LinkTest, public ::testing::WithParamInterface<ScanCheckCase> {};

TEST_P(ScanReadiness, ParksProceedsOrRejectsByRadioState) {
  // Early enough although SetUp has already made the module: the central is created, and this
  // value read, during startScan.
  factory.initialState = static_cast<RadioState>(GetParam().state);
  module->startScan(call("startScan").promise);
  EXPECT_EQ(trace, GetParam().trace);
  EXPECT_EQ(central().calls, GetParam().centralCalls);
  EXPECT_EQ(module->isScanParked(), GetParam().parked);
}

// Rows 0 and 1 park the scan, yet the promise resolves at once instead of waiting for the radio.
// Row 5 stops a running scan before starting one. The remaining rows reject and make no call on
// the central, and the unlisted values 6 and -1 share the general code BLE_ERR.
INSTANTIATE_TEST_SUITE_P(
    States, ScanReadiness,
    ::testing::Values(
        ScanCheckCase{0, {kInitLog, "startScan=null"}, {}, true},
        ScanCheckCase{1, {kInitLog, "startScan=null"}, {}, true},
        ScanCheckCase{2, {"startScan=reject:BLE_UNSUP"}, {}, false},
        ScanCheckCase{3, {"startScan=reject:BLE_UNAUTH"}, {}, false},
        ScanCheckCase{4, {"startScan=reject:BLE_OFF"}, {}, false},
        ScanCheckCase{5, {"startScan=null"}, {"stopScan", "scan"}, false},
        ScanCheckCase{6, {"startScan=reject:BLE_ERR"}, {}, false},
        ScanCheckCase{-1, {"startScan=reject:BLE_ERR"}, {}, false}));

TEST_F(LinkTest, ScanRejectsCarryTheChineseMessages) {
  const std::vector<std::tuple<RadioState, std::string, std::string>> cases = {
      {RadioState::Unsupported, "BLE_UNSUP", "当前设备不支持低功耗蓝牙 (BLE)"},
      {RadioState::Unauthorized, "BLE_UNAUTH", "未授予蓝牙权限，请在系统设置中允许访问蓝牙"},
      {RadioState::PoweredOff, "BLE_OFF", "蓝牙未开启，请先打开系统蓝牙"},
      {static_cast<RadioState>(42), "BLE_ERR", "蓝牙不可用"},
  };
  // The loop changes the radio through central(), which needs an existing central, so one is
  // created first in a state that rejects nothing.
  factory.initialState = RadioState::Unknown;
  module->stopScan(call("x").promise);
  module->connect("not-an-id", call("x").promise);  // creates the central
  for (const auto& [state, code, message] : cases) {
    central().setRadio(state);
    Call c = call("startScan");
    module->startScan(c.promise);
    // Asserted rather than expected, since the lines below read the outcome and there is none
    // until the promise settles.
    ASSERT_TRUE(c.settled());
    EXPECT_FALSE((*c.outcome)->resolved);
    EXPECT_EQ((*c.outcome)->code, code);
    EXPECT_EQ((*c.outcome)->message, message);
  }
}

// A parked scan starts with "scan" alone, while startScan on a powered radio records "stopScan"
// first. Resetting in between neither starts nor drops it.
TEST_F(LinkTest, ParkedScanStartsWhenPoweredOnWithoutStoppingFirst) {
  factory.initialState = RadioState::Unknown;
  module->startScan(call("startScan").promise);
  central().setRadio(RadioState::Resetting);
  EXPECT_THAT(central().calls, IsEmpty());
  central().setRadio(RadioState::PoweredOn);
  EXPECT_THAT(central().calls, ElementsAre("scan"));
  EXPECT_FALSE(module->isScanParked());
  central().setRadio(RadioState::PoweredOn);  // parked once, started once
  EXPECT_THAT(central().calls, ElementsAre("scan"));
  EXPECT_THAT(trace, ElementsAre(kInitLog, "startScan=null"));
}

TEST_F(LinkTest, StopScanUnparksSoPoweredOnStartsNothing) {
  factory.initialState = RadioState::Unknown;
  module->startScan(call("startScan").promise);
  module->stopScan(call("stopScan").promise);
  central().setRadio(RadioState::PoweredOn);
  EXPECT_THAT(central().calls, IsEmpty());  // not even a stopScan while the radio was starting
}

// PoweredOff rejects a new startScan, but one already parked is kept. A parked connect is treated
// differently: it resolves false and is forgotten.
TEST_F(LinkTest, ParkedScanSurvivesPowerOffAndStartsOnPowerOn) {
  factory.initialState = RadioState::Unknown;
  module->startScan(call("startScan").promise);
  central().setRadio(RadioState::PoweredOff);
  EXPECT_TRUE(module->isScanParked());
  central().setRadio(RadioState::PoweredOn);
  EXPECT_THAT(central().calls, ElementsAre("scan"));
}

struct ConnectCheckCase {
  int state;
  std::vector<std::string> trace;
  bool connectAsked;
};

class ConnectReadiness : public LinkTest, public ::testing::WithParamInterface<ConnectCheckCase> {};

// Two connects with the same label are made, and only the second is judged. In states 0 and 1 the
// expected "connect=false" belongs to the first request, pushed out by the second; in 2, 3, 4 and
// 9 it is the second's own answer, after the log line. In state 5 the second stays open, waiting
// for the device.
TEST_P(ConnectReadiness, ParksProceedsOrResolvesFalseByRadioState) {
  factory.initialState = static_cast<RadioState>(GetParam().state);
  auto p = device(kIdA);
  module->connect(kIdA, call("connect").promise);  // creates the central
  // Added after the first connect, so that only the second can find the device.
  central().known.push_back(p);
  trace.clear();
  central().calls.clear();
  module->connect(kIdA, call("connect").promise);
  // Parking replaces the first request, which is told false.
  auto expected = GetParam().trace;
  EXPECT_EQ(trace, expected);
  // The emptiness test comes first because back() on an empty vector is undefined; the parked and
  // refused rows may have no calls.
  EXPECT_EQ(!central().calls.empty() && central().calls.back() == "connect(" + kIdA + ")", GetParam().connectAsked);
}

INSTANTIATE_TEST_SUITE_P(
    States, ConnectReadiness,
    ::testing::Values(ConnectCheckCase{0, {"connect=false"}, false},
                      ConnectCheckCase{1, {"connect=false"}, false},
                      ConnectCheckCase{2, {kNotReadyLog, "connect=false"}, false},
                      ConnectCheckCase{3, {kNotReadyLog, "connect=false"}, false},
                      ConnectCheckCase{4, {kNotReadyLog, "connect=false"}, false},
                      ConnectCheckCase{5, {}, true},
                      ConnectCheckCase{9, {kNotReadyLog, "connect=false"}, false}));

TEST_F(LinkTest, TwoParkedConnectsOnlyTheSecondRunsAndTheFirstIsToldFalse) {
  factory.initialState = RadioState::Unknown;
  auto a = device(kIdA);
  auto b = device(kIdB);
  Call first = call("first");
  Call second = call("second");
  module->connect(kIdA, first.promise);
  module->connect(kIdB, second.promise);
  EXPECT_THAT(trace, ElementsAre("first=false"));
  // Filled before the radio comes on, because the parked connect looks its device up at that
  // moment.
  central().known = {a, b};
  central().setRadio(RadioState::PoweredOn);
  // A is not even looked up: the second request replaced the first entirely.
  EXPECT_THAT(central().calls, ElementsAre("retrieve(" + kIdB + ")", "connect(" + kIdB + ")"));
  EXPECT_FALSE(second.settled());
  EXPECT_TRUE(module->isAttemptInProgress());
}

// Both requests are kept side by side, and the order of the central's calls is part of the
// expectation.
TEST_F(LinkTest, PoweredOnStartsTheParkedScanBeforeTheParkedConnect) {
  factory.initialState = RadioState::Unknown;
  auto a = device(kIdA);
  module->startScan(call("startScan").promise);
  module->connect(kIdA, call("connect").promise);
  central().known = {a};
  central().setRadio(RadioState::PoweredOn);
  EXPECT_THAT(central().calls, ElementsAre("scan", "retrieve(" + kIdA + ")", "connect(" + kIdA + ")"));
}

TEST_F(LinkTest, ParkedConnectResolvesFalseSilentlyWhenTheRadioTurnsOutUnusable) {
  for (auto state : {RadioState::PoweredOff, RadioState::Unauthorized, RadioState::Unsupported}) {
    factory.initialState = RadioState::Unknown;
    // A new module each round, so that its central is created afresh in the Unknown state.
    makeModule();
    trace.clear();
    Call parked = call("connect");
    module->connect(kIdA, parked.promise);
    central().setRadio(state);
    // No log line here, unlike a connect requested while the radio is already in one of these
    // states.
    EXPECT_THAT(trace, ElementsAre("connect=false"));
    // Powering on afterwards shows that the request was dropped and not just answered.
    central().setRadio(RadioState::PoweredOn);
    EXPECT_THAT(central().calls, IsEmpty());
  }
}

TEST_F(LinkTest, RadioOffWhileConnectedForgetsChannelsButKeepsThePeripheralAndSendsNothing) {
  auto p = device(kIdA);
  connected(p);
  central().setRadio(RadioState::PoweredOff);
  EXPECT_FALSE(module->hasDataChannel());
  EXPECT_FALSE(module->hasOtaChannel());
  EXPECT_EQ(module->currentPeripheral(), p);
  // No onConnectionState event is expected from the radio change itself.
  EXPECT_THAT(events, IsEmpty());

  Call write = call("write");
  module->writeRxTx("AQID", false, write.promise);
  // With the channels forgotten, the write resolves false immediately instead of rejecting or
  // waiting.
  EXPECT_TRUE(write.resolvedWith(false));
}

TEST_F(LinkTest, RadioOffDuringAnAttemptEndsItAndDisarmsTheTimeOut) {
  auto p = device(kIdA);
  scanned(p);
  Call c = call("connect");
  module->connect(kIdA, c.promise);
  central().reportConnected(p);
  trace.clear();
  central().setRadio(RadioState::Unauthorized);
  EXPECT_THAT(trace, ElementsAre("connect=false"));
  // Moves the clock by the whole time-out, so a timer still armed from the attempt would fire here
  // and add to the trace.
  queue.advance(ble::PavluneBleModule::kConnectTimeout);
  EXPECT_THAT(trace, ElementsAre("connect=false"));  // no time-out line later
  // Further radio changes find no attempt left, so the promise must not be settled a second time.
  central().setRadio(RadioState::Unknown);
  central().setRadio(RadioState::Resetting);
  EXPECT_THAT(trace, ElementsAre("connect=false"));
}

}  // namespace
}  // namespace k4::testing
