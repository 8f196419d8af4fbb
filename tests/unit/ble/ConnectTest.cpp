// From a device id to a ready link: discovery, subscriptions, settle delay, time-out, one attempt
// at a time.

#include "LinkFixture.h"

namespace k4::testing {
namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;
using Module = ble::PavluneBleModule;
using namespace std::chrono_literals;

// These texts are compared whole with the trace, so a change of wording in the module has to be
// made here too. The 10s is written into the string, while the tests move the clock by
// Module::kConnectTimeout; changing that constant does not change this text.
const std::string kTimeoutLog = "onLog{message=连接超时 (10s)，请确认 K4 已唤醒}";
const std::string kUnknownLog = "onLog{message=未找到已缓存设备，请重新扫描绑定}";

// The trace is matched as exact text, so the fields must stay in the order connected, id, name.
std::string readyEvent(const std::string& id, const std::string& name) {
  return "onConnectionState{connected=true, id=" + id + ", name=" + name + "}";
}

TEST_F(LinkTest, ConnectsDiscoversSubscribesSettlesThenAnnouncesAndResolves) {
  auto p = device(kIdA, "Peripheral name");
  scanned(p, "PV_K4-0042");
  // scanned() leaves its own stopScan and scan entries in the record; they are dropped so that the
  // connect call can be checked alone.
  central().calls.clear();
  trace.clear();

  Call c = call("connect");
  module->connect(kIdA, c.promise);
  EXPECT_THAT(central().calls, ElementsAre("connect(" + kIdA + ")"));
  EXPECT_THAT(p->calls, ElementsAre("setDelegate"));

  central().reportConnected(p);
  p->reportServices();
  p->reportAllCharacteristics();
  // The record accumulates from the start of the attempt. All three services are searched, and the
  // battery characteristic 2A19 is subscribed to as well, although readiness does not wait for its
  // confirmation.
  EXPECT_THAT(p->calls, ElementsAre("setDelegate", "discoverServices(1F10,221F,180F)",
                                    "discoverCharacteristics(1F10)", "discoverCharacteristics(221F)",
                                    "discoverCharacteristics(180F)", "notify(1F1F)", "notify(331F)",
                                    "notify(2A19)"));
  p->reportNotifyState(0x1F1F);
  // One second is well beyond the settle delay, so a promise still open here shows that the delay
  // has not started, not merely that it is unfinished.
  queue.advance(1s);
  EXPECT_FALSE(c.settled());  // the firmware-update subscription is still outstanding

  p->reportNotifyState(0x331F);
  // The delay counts from the last confirmation: 249 ms after it the promise is still open, and 1
  // ms more makes the 250 ms.
  queue.advance(249ms);
  EXPECT_FALSE(c.settled());
  queue.advance(1ms);
  // Events and promise results share one trace, so this also fixes their order: the script hears
  // of the ready link before its connect resolves.
  EXPECT_THAT(trace, ElementsAre(readyEvent(kIdA, "PV_K4-0042"), "connect=true"));
  EXPECT_TRUE(module->hasDataChannel());
  EXPECT_TRUE(module->hasOtaChannel());

  // 1.25 s have passed since connect, so a further full time-out goes beyond the moment at which a
  // timer armed by connect would have fired.
  queue.advance(Module::kConnectTimeout);  // the time-out was disarmed
  EXPECT_THAT(trace, ElementsAre(readyEvent(kIdA, "PV_K4-0042"), "connect=true"));
  EXPECT_EQ(queue.waitingCount(), 0u);
}

TEST_F(LinkTest, ConnectWithTextThatIsNotADeviceIdResolvesFalseSilently) {
  // A ready link is set up first so that the loop also shows that a malformed id leaves the
  // current device and its channels alone.
  auto p = device(kIdA);
  connected(p);
  // Each text breaks the id form in its own way: empty, a plain word, no hyphens, surrounding
  // braces, a G that is not a hexadecimal digit, and a trailing space. The last one shows that the
  // input is not trimmed.
  for (const char* bad : {"", "hello", "6B5C1E529A0F4C7A8E1D3F2B4A5C6D7E", "{6B5C1E52-9A0F-4C7A-8E1D-3F2B4A5C6D7E}",
                          "6B5C1E52-9A0F-4C7A-8E1D-3F2B4A5C6D7G", "6B5C1E52-9A0F-4C7A-8E1D-3F2B4A5C6D7E "}) {
    Call c = call("connect");
    module->connect(bad, c.promise);
    EXPECT_TRUE(c.resolvedWith(false)) << bad;
  }
  EXPECT_THAT(events, IsEmpty());
  EXPECT_THAT(central().calls, IsEmpty());
  EXPECT_EQ(module->currentPeripheral(), p);
  EXPECT_TRUE(module->hasDataChannel());
}

TEST_F(LinkTest, UnknownDeviceLogsAndResolvesFalseWithoutDisturbingTheAttempt) {
  auto a = device(kIdA);
  scanned(a);
  Call attempt = call("attempt");
  module->connect(kIdA, attempt.promise);
  trace.clear();

  // kIdB was neither scanned nor added to central().known. The lookup must fail before the running
  // attempt is touched, otherwise a mistyped id would end a good connection attempt.
  Call unknown = call("unknown");
  module->connect(kIdB, unknown.promise);
  EXPECT_THAT(trace, ElementsAre(kUnknownLog, "unknown=false"));
  EXPECT_TRUE(module->isAttemptInProgress());
  EXPECT_EQ(module->currentPeripheral(), a);

  deviceAnswers(a);
  queue.advance(Module::kSettleDelay);
  EXPECT_TRUE(attempt.resolvedWith(true));
}

TEST_F(LinkTest, DeviceKnownToTheSystemButNotScannedIsRetrievedAndRemembered) {
  auto p = device(kIdA);
  // No discovery follows this scan, so the module has not met the device when connect asks for it
  // and has to turn to the system's list.
  module->startScan(call("startScan").promise);
  central().known.push_back(p);
  central().calls.clear();
  module->connect(kIdA, call("first").promise);
  EXPECT_THAT(central().calls, ElementsAre("retrieve(" + kIdA + ")", "connect(" + kIdA + ")"));

  // With the system's list emptied, just the module's own record from the first connect can supply
  // the device. The missing retrieve call shows that this record is consulted first.
  central().known.clear();
  central().calls.clear();
  module->connect(kIdA, call("second").promise);
  EXPECT_THAT(central().calls, ElementsAre("connect(" + kIdA + ")"));
  EXPECT_EQ(module->knownDeviceCount(), 1u);
}

TEST_F(LinkTest, LowerCaseDeviceIdFindsTheScannedDeviceAndItsName) {
  auto p = device(kIdA, "own name");
  scanned(p, "PV_K4-scan");
  central().calls.clear();
  std::string lower = kIdA;
  // Going through unsigned char keeps the argument of std::tolower in its defined range where
  // plain char is signed.
  for (auto& ch : lower) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));

  Call c = call("connect");
  module->connect(lower, c.promise);
  EXPECT_THAT(central().calls, ElementsAre("connect(" + kIdA + ")"));
  deviceAnswers(p);
  queue.advance(Module::kSettleDelay);
  EXPECT_TRUE(c.resolvedWith(true));
  // The scan name wins over the peripheral's "own name", and the id is reported in upper case
  // although the script passed lower case. A count of one shows that both spellings share one
  // record.
  EXPECT_EQ(events.back().second.at("name"), Value("PV_K4-scan"));
  EXPECT_EQ(events.back().second.at("id"), Value(kIdA));
  EXPECT_EQ(module->knownDeviceCount(), 1u);

  // Already ready under either spelling: the name still comes from the scan record.
  trace.clear();
  module->connect(lower, call("again").promise);
  EXPECT_THAT(trace, ElementsAre(readyEvent(kIdA, "PV_K4-scan"), "again=true"));
}

TEST_F(LinkTest, ConnectToTheReadyDeviceAnnouncesAndResolvesTrueAtOnce) {
  auto p = device(kIdA);
  connected(p);
  Call c = call("connect");
  module->connect(kIdA, c.promise);
  EXPECT_THAT(trace, ElementsAre(readyEvent(kIdA, "PV_K4-0001"), "connect=true"));
  // A lone setDelegate means that the existing link answered the call: no discovery, no central
  // call and no timer were started.
  EXPECT_THAT(p->calls, ElementsAre("setDelegate"));
  EXPECT_THAT(central().calls, IsEmpty());
  EXPECT_FALSE(module->isAttemptInProgress());
  EXPECT_EQ(queue.waitingCount(), 0u);
}

TEST_F(LinkTest, ConnectedDeviceWithoutDataChannelIsRediscoveredWithANewTimeOut) {
  auto p = device(kIdA, "PV_K4-0001", k4Gatt(/*withData=*/false));
  scanned(p);
  Call first = call("first");
  // Without a data channel the promise resolves false, but the device stays connected. That is the
  // state the second connect starts from.
  module->connect(kIdA, first.promise);
  deviceAnswers(p);
  EXPECT_TRUE(first.resolvedWith(false));
  EXPECT_EQ(p->state(), PeripheralState::Connected);  // not torn down
  central().calls.clear();
  p->clearCalls();

  queue.advance(5s);
  Call second = call("second");
  module->connect(kIdA, second.promise);
  // The device is already connected, so the attempt begins at service discovery and makes no
  // connect call to the central.
  EXPECT_THAT(p->calls, ElementsAre("setDelegate", "discoverServices(1F10,221F,180F)"));
  EXPECT_THAT(central().calls, IsEmpty());
  // A timer left from the first attempt would fire 5 s into the second one. The second promise
  // stays open to 9.999 s and fails at 10 s, so it runs on its own timer.
  queue.advance(Module::kConnectTimeout - 1ms);
  EXPECT_FALSE(second.settled());
  queue.advance(1ms);
  EXPECT_TRUE(second.resolvedWith(false));
}

TEST_F(LinkTest, SwitchingToAnotherDeviceCancelsTheOldOneAndIgnoresItsLateReport) {
  auto a = device(kIdA);
  auto b = device(kIdB, "PV_K4-B");
  connected(a);
  // Discovered without an advertised name, so the ready event below falls back to the peripheral's
  // own name, PV_K4-B.
  central().discover(b, std::nullopt);
  events.clear();
  trace.clear();

  Call c = call("connectB");
  module->connect(kIdB, c.promise);
  EXPECT_THAT(central().calls, ElementsAre("cancel(" + kIdA + ")", "connect(" + kIdB + ")"));
  EXPECT_EQ(module->currentPeripheral(), b);
  EXPECT_FALSE(module->hasDataChannel());

  // The report concerns a device that is no longer current. It must be told apart by device,
  // because acting on it would end b's attempt and announce a loss.
  central().reportDisconnected(a);
  EXPECT_THAT(trace, IsEmpty());
  EXPECT_EQ(module->currentPeripheral(), b);
  EXPECT_TRUE(module->isAttemptInProgress());

  deviceAnswers(b);
  queue.advance(Module::kSettleDelay);
  EXPECT_THAT(trace, ElementsAre(readyEvent(kIdB, "PV_K4-B"), "connectB=true"));
}

TEST_F(LinkTest, ANewConnectEndsTheAttemptInProgressFirst) {
  auto a = device(kIdA);
  scanned(a);
  Call first = call("first");
  Call second = call("second");
  trace.clear();
  module->connect(kIdA, first.promise);
  central().calls.clear();
  module->connect(kIdA, second.promise);
  // The superseded promise is settled before the new attempt starts, and without a log line, so no
  // script call is left waiting.
  EXPECT_THAT(trace, ElementsAre("first=false"));
  EXPECT_THAT(central().calls, ElementsAre("connect(" + kIdA + ")"));  // same device: no cancel

  // The first attempt's time-out was cancelled; only the second one's runs out.
  queue.advance(Module::kConnectTimeout);
  EXPECT_THAT(trace, ElementsAre("first=false", kTimeoutLog, "second=false"));
}

TEST_F(LinkTest, TimesOutAfterTenSecondsLogsCancelsAndKeepsTheFieldsUntilTheReport) {
  auto p = device(kIdA);
  scanned(p);
  central().calls.clear();
  trace.clear();
  Call c = call("connect");
  module->connect(kIdA, c.promise);
  queue.advance(Module::kConnectTimeout - 1ms);
  EXPECT_FALSE(c.settled());
  queue.advance(1ms);
  EXPECT_THAT(trace, ElementsAre(kTimeoutLog, "connect=false"));
  EXPECT_THAT(central().calls, ElementsAre("connect(" + kIdA + ")", "cancel(" + kIdA + ")"));
  // The time-out requests the cancel but leaves the current device set; the disconnection report
  // is what clears it. A connect made between the two can therefore be ended by that report.
  EXPECT_EQ(module->currentPeripheral(), p);

  central().reportDisconnected(p);
  EXPECT_EQ(module->currentPeripheral(), nullptr);
}

TEST_F(LinkTest, TimeOutDuringTheSettleDelayWinsAndNoReadyEventIsSent) {
  auto p = device(kIdA);
  scanned(p);
  trace.clear();
  Call c = call("connect");
  module->connect(kIdA, c.promise);
  // The confirmations come at 9.9 s, so the settle delay would end at 10.15 s while the time-out
  // falls at 10 s. The time-out stays armed during the delay, and the later settle task must
  // notice that the attempt is over.
  queue.advance(Module::kConnectTimeout - 100ms);
  deviceAnswers(p);
  queue.advance(Module::kSettleDelay);
  EXPECT_THAT(trace, ElementsAre(kTimeoutLog, "connect=false"));
}

TEST_F(LinkTest, RepeatedConfirmationSchedulesASecondSettleThatFindsNothingToDo) {
  auto p = device(kIdA);
  scanned(p);
  trace.clear();
  Call c = call("connect");
  module->connect(kIdA, c.promise);
  deviceAnswers(p);
  // The second confirmation leaves two settle tasks due at the same moment. The first completes
  // the attempt; the other must not announce or resolve again.
  p->reportNotifyState(0x1F1F);
  queue.advance(Module::kSettleDelay);
  EXPECT_THAT(trace, ElementsAre(readyEvent(kIdA, "PV_K4-0001"), "connect=true"));
}

TEST_F(LinkTest, MissingDataChannelFailsAtTheLastCharacteristicDiscovery) {
  auto p = device(kIdA, "PV_K4-0001", k4Gatt(/*withData=*/false));
  scanned(p);
  trace.clear();
  Call c = call("connect");
  module->connect(kIdA, c.promise);
  central().reportConnected(p);
  p->reportServices();
  p->reportCharacteristics(0x1F10);
  p->reportCharacteristics(0x221F);
  // The verdict waits for all three services: two answers leave the promise open, and the third
  // settles it, long before the time-out.
  EXPECT_FALSE(c.settled());
  p->reportCharacteristics(0x180F);
  EXPECT_THAT(trace, ElementsAre("connect=false"));
  EXPECT_TRUE(module->hasOtaChannel());
  // The connection is kept on this failure, so a later connect can search the device again without
  // reconnecting.
  EXPECT_THAT(central().calls, ::testing::Not(::testing::Contains(::testing::HasSubstr("cancel"))));
  // The failure disarmed the timer as well; otherwise a time-out log line would follow here.
  queue.advance(Module::kConnectTimeout);
  EXPECT_THAT(trace, ElementsAre("connect=false"));
}

TEST_F(LinkTest, MissingFirmwareUpdateChannelIsReadyAfterTheDataSubscriptionAlone) {
  auto p = device(kIdA, "PV_K4-0001", k4Gatt(true, /*withOta=*/false));
  scanned(p);
  Call c = call("connect");
  module->connect(kIdA, c.promise);
  central().reportConnected(p);
  p->reportServices();
  p->reportAllCharacteristics();
  // Confirmations are awaited for the channels that were found. With no 331F on the device, this
  // one starts the settle delay.
  p->reportNotifyState(0x1F1F);
  queue.advance(Module::kSettleDelay);
  EXPECT_TRUE(c.resolvedWith(true));
  EXPECT_FALSE(module->hasOtaChannel());
}

TEST_F(LinkTest, BatterySubscriptionNeverHoldsUpReadiness) {
  auto p = device(kIdA);
  scanned(p);
  Call c = call("connect");
  module->connect(kIdA, c.promise);
  central().reportConnected(p);
  p->reportServices();
  p->reportAllCharacteristics();
  // Two battery confirmations match the number of subscriptions that readiness needs, so a plain
  // count of confirmations would wrongly finish here. They have to be told apart by
  // characteristic.
  p->reportNotifyState(0x2A19);
  p->reportNotifyState(0x2A19);
  queue.advance(Module::kSettleDelay);
  EXPECT_FALSE(c.settled());
  p->reportNotifyState(0x1F1F, BleError{"refused"});  // a refused subscription counts too
  p->reportNotifyState(0x331F);
  queue.advance(Module::kSettleDelay);
  EXPECT_TRUE(c.resolvedWith(true));
}

TEST_F(LinkTest, CharacteristicDiscoveryErrorCountsTheServiceAsSearched) {
  auto p = device(kIdA);
  scanned(p);
  Call c = call("connect");
  module->connect(kIdA, c.promise);
  central().reportConnected(p);
  p->reportServices();
  p->reportCharacteristics(0x1F10);
  // A failed search is treated like a service without the wanted characteristic: the attempt goes
  // on, and with no update channel the data confirmation is enough.
  p->reportCharacteristics(0x221F, BleError{"gatt error"});
  p->reportCharacteristics(0x180F);
  p->reportNotifyState(0x1F1F);
  queue.advance(Module::kSettleDelay);
  EXPECT_TRUE(c.resolvedWith(true));
  EXPECT_FALSE(module->hasOtaChannel());
}

TEST_F(LinkTest, ServiceDiscoveryErrorOrNoServicesResolvesFalseWithoutLogOrTearDown) {
  struct Case {
    std::optional<BleError> error;
    bool withList;
    std::vector<ServiceLayout> gatt;
  };
  // In order: an error that comes with a full list, no error but no list, and an empty list. The
  // first shows that the error outweighs the services delivered with it.
  const std::vector<Case> cases = {{BleError{"boom"}, true, k4Gatt()}, {std::nullopt, false, k4Gatt()},
                                   {std::nullopt, true, {}}};
  for (const auto& k : cases) {
    // A new module for each case keeps the device and attempt left by the previous one out of the
    // next.
    makeModule();
    auto p = device(kIdA, "PV_K4-0001", k.gatt);
    scanned(p);
    central().calls.clear();
    trace.clear();
    Call c = call("connect");
    module->connect(kIdA, c.promise);
    central().reportConnected(p);
    p->reportServices(k.error, k.withList);
    EXPECT_THAT(trace, ElementsAre("connect=false"));
    EXPECT_THAT(central().calls, ElementsAre("connect(" + kIdA + ")"));
    EXPECT_EQ(module->currentPeripheral(), p);
  }
}

TEST_F(LinkTest, FailedConnectionLogsTheErrorWhenGivenAndResolvesFalse) {
  auto p = device(kIdA);
  scanned(p);
  trace.clear();
  Call withError = call("withError");
  module->connect(kIdA, withError.promise);
  central().reportFailed(p, BleError{"Page timeout"});
  Call without = call("without");
  module->connect(kIdA, without.promise);
  // Without an error there is nothing to put in the message, so the promise resolves false with no
  // log line.
  central().reportFailed(p, std::nullopt);
  EXPECT_THAT(trace, ElementsAre("onLog{message=连接失败: Page timeout}", "withError=false", "without=false"));
  EXPECT_EQ(module->currentPeripheral(), p);
  // Both timers were disarmed by the failures: the trace stays at one log line and two results.
  queue.advance(Module::kConnectTimeout);
  EXPECT_EQ(trace.size(), 3u);
}

TEST_F(LinkTest, SetHighPriorityResolvesNullAndDoesNothing) {
  auto p = device(kIdA);
  connected(p);
  for (bool high : {true, false}) {
    Call c = call("priority");
    module->setHighPriority(high, c.promise);
    EXPECT_TRUE(c.resolvedWith(nullptr));
  }
  EXPECT_THAT(p->calls, IsEmpty());
  EXPECT_THAT(central().calls, IsEmpty());
  EXPECT_THAT(events, IsEmpty());
}

}  // namespace
}  // namespace k4::testing
