// How the module presents itself to the script host, and the listener gate on every event.

#include <stdexcept>

#include "LinkFixture.h"
#include "host/MessageCodec.h"

namespace k4::testing {
namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;

TEST_F(LinkTest, DeclaresItsNameQueueEventsAndMethodTable) {
  EXPECT_EQ(module->moduleName(), "PavluneBle");
  EXPECT_EQ(module->methodQueue(), MethodQueue::Main);
  EXPECT_THAT(module->supportedEvents(), ElementsAre("onScanResult", "onConnectionState", "onNotify", "onLog"));

  std::vector<std::pair<std::string, std::vector<ArgType>>> table;
  for (const auto& m : module->methods()) table.emplace_back(m.name, m.args);
  using A = ArgType;
  // The host calls methods by their position in this table, so the order is part of the contract:
  // connect is 2, setHighPriority 4, writeRxTx 5 and writeOta 6. Inserting an entry in the middle
  // would redirect calls to the wrong method.
  EXPECT_THAT(table, ElementsAre(std::pair{std::string("startScan"), std::vector<A>{}},
                                 std::pair{std::string("stopScan"), std::vector<A>{}},
                                 std::pair{std::string("connect"), std::vector<A>{A::Text}},
                                 std::pair{std::string("disconnect"), std::vector<A>{}},
                                 std::pair{std::string("setHighPriority"), std::vector<A>{A::Boolean}},
                                 std::pair{std::string("writeRxTx"), std::vector<A>{A::Text, A::Boolean}},
                                 std::pair{std::string("writeOta"), std::vector<A>{A::Text}}));
}

TEST_F(LinkTest, InvokeDispatchesByIndexAndSettlesBadCallsWithoutThrowing) {
  auto p = device(kIdA);
  scanned(p);

  Call connect = call("connect");
  module->invoke(2, {Value(p->idText())}, connect.promise);
  // The first two entries come from scanned(); the third is what index 2 led to.
  EXPECT_THAT(central().calls, ElementsAre("stopScan", "scan", "connect(" + kIdA + ")"));

  Call priority = call("setHighPriority");
  module->invoke(4, {Value(true)}, priority.promise);
  EXPECT_TRUE(priority.resolvedWith(nullptr));

  Call write = call("writeRxTx");
  module->invoke(5, {Value("AQID"), Value(false)}, write.promise);
  EXPECT_TRUE(write.resolvedWith(false));  // not connected yet

  // Arguments that do not match the record, or an index outside the table: a clear outcome.
  Call badConnect = call("badConnect");
  // connect takes text, so a boolean is turned down before it reaches the lookup. The promise
  // still has to settle, since the script would otherwise wait forever.
  module->invoke(2, {Value(true)}, badConnect.promise);
  EXPECT_TRUE(badConnect.resolvedWith(false));
  Call missing = call("missing");
  module->invoke(5, {Value("AQID")}, missing.promise);
  EXPECT_TRUE(missing.resolvedWith(false));
  Call outside = call("outside");
  // Seven methods make 0 to 6 the valid indexes, so 7 is the first one outside. No method is known
  // whose failure value could be used, and the answer is null instead of false.
  module->invoke(7, {}, outside.promise);
  EXPECT_TRUE(outside.resolvedWith(nullptr));
}

TEST_F(LinkTest, InvokePassesWriteArgumentsInRecordOrder) {
  auto p = device(kIdA);
  connected(p);
  // The flag comes after the text: true selects a write with response, false one without. writeOta
  // takes no flag and writes with response. The second and third writes go out although no
  // confirmation has been reported for the first.
  module->invoke(5, {Value("AQID"), Value(true)}, call("writeRxTx").promise);
  module->invoke(5, {Value("BAU="), Value(false)}, call("writeRxTx").promise);
  module->invoke(6, {Value("Bg==")}, call("writeOta").promise);
  EXPECT_THAT(p->calls, ElementsAre("writeWithResponse(1F1F,AQID)", "writeWithoutResponse(1F1F,BAU=)",
                                    "writeWithResponse(331F,Bg==)"));
}

TEST_F(LinkTest, AHostSinkThatThrowsNeverPropagatesOutOfInvokeOrACallback) {
  // With the radio state unknown the scan is parked instead of started, which brings out a log
  // line and so the first throw.
  factory.initialState = RadioState::Unknown;
  // The replacement throws on every event, so each step below that reports something passes
  // through the exception. State changes and promises must not depend on the report having
  // succeeded.
  module->setEventSink([](const std::string&, ValueMap) { throw std::runtime_error("sink broke"); });

  Call scan = call("startScan");
  EXPECT_NO_THROW(module->invoke(0, {}, scan.promise));  // the parked-scan log line throws
  EXPECT_TRUE(scan.resolvedWith(nullptr));
  EXPECT_TRUE(module->isScanParked());

  central().setRadio(RadioState::PoweredOn);
  auto p = device(kIdA);
  EXPECT_NO_THROW(central().discover(p, "PV_K4"));
  EXPECT_EQ(module->knownDeviceCount(), 1u);  // recorded before the report failed

  Call connect = call("connect");
  EXPECT_NO_THROW(module->invoke(2, {Value(kIdA)}, connect.promise));
  EXPECT_NO_THROW(deviceAnswers(p));
  EXPECT_NO_THROW(queue.advance(ble::PavluneBleModule::kSettleDelay));  // the ready event throws
  EXPECT_TRUE(connect.resolvedWith(true));  // a lost report does not stop the link

  Call disconnect = call("disconnect");
  // The loss announcement throws too, yet the current device must be cleared and the promise
  // resolved with null.
  EXPECT_NO_THROW(module->invoke(3, {}, disconnect.promise));
  EXPECT_TRUE(disconnect.resolvedWith(nullptr));
  EXPECT_EQ(module->currentPeripheral(), nullptr);
}

TEST_F(LinkTest, SendsNoEventOfAnyKindWithoutListenersAndReplaysNoneLater) {
  // The gate is closed before the first action, so the whole life of a link passes without a
  // listener.
  module->stopObserving();
  factory.initialState = RadioState::Unknown;
  auto p = device(kIdA);
  module->startScan(call("startScan").promise);         // would log
  central().setRadio(RadioState::PoweredOn);
  central().discover(p, "PV_K4-0001");                    // would report
  Call c = call("connect");
  module->connect(p->idText(), c.promise);
  deviceAnswers(p);
  queue.advance(ble::PavluneBleModule::kSettleDelay);     // would announce
  p->reportValue(0x1F1F, Bytes{1, 2, 3});                 // would notify
  module->disconnect(call("disconnect").promise);         // would announce

  EXPECT_TRUE(c.resolvedWith(true));  // promise values do not depend on listeners
  EXPECT_THAT(events, IsEmpty());

  // Opening the gate must not deliver what was held back. The report that follows is announced
  // even with no current device, which makes it a handy single event to look for.
  module->startObserving();
  central().reportDisconnected(p);
  EXPECT_THAT(eventNames(), ElementsAre("onConnectionState"));
  module->stopObserving();
  // The same report again with the gate closed: the list still holds one entry.
  central().reportDisconnected(p);
  EXPECT_THAT(eventNames(), ElementsAre("onConnectionState"));
}

TEST_F(LinkTest, ReleasingTheModuleSettlesEverythingStillWaitingWithFalse) {
  factory.initialState = RadioState::Unknown;
  auto a = device(kIdA);
  Call parked = call("parked");
  module->connect(kIdA, parked.promise);  // creates the central, radio still starting

  // A second module whose link is busy everywhere at once.
  auto first = module;
  factory.initialState = RadioState::PoweredOn;
  makeModule();
  Call write = call("write");
  Call parkedWrite = call("parkedWrite");
  {
    connected(a);
    // This write has been sent and waits for a confirmation that does not come.
    module->writeRxTx("AQ==", true, write.promise);
    // With canSend false, a write without response is held in the module, so the two writes wait
    // in different places and both have to be emptied on release.
    a->canSend = false;
    module->writeRxTx("Ag==", false, parkedWrite.promise);
  }
  // A radio that was off for a moment leaves the device connected without its channels, so
  // connecting again makes an attempt while both writes still wait.
  central().setRadio(RadioState::PoweredOff);
  central().setRadio(RadioState::PoweredOn);
  Call attempt = call("attempt");
  module->connect(kIdA, attempt.promise);
  ASSERT_TRUE(module->isAttemptInProgress());

  trace.clear();
  module.reset();
  // The order is fixed: the connect attempt first, then the write awaiting confirmation, then the
  // parked one.
  EXPECT_THAT(trace, ElementsAre("attempt=false", "write=false", "parkedWrite=false"));
  EXPECT_TRUE(a->writes.size() == 1);  // the parked bytes were never sent

  trace.clear();
  first.reset();
  EXPECT_THAT(trace, ElementsAre("parked=false"));

  // The time-out of the released module's attempt finds it gone.
  trace.clear();
  queue.advance(ble::PavluneBleModule::kConnectTimeout);
  EXPECT_THAT(trace, IsEmpty());
}

TEST_F(LinkTest, ReleasingTheModuleDuringTheSettleDelayLeavesTheSettleTaskNothingToDo) {
  auto p = device(kIdA);
  scanned(p);
  Call c = call("connect");
  module->connect(kIdA, c.promise);
  deviceAnswers(p);
  trace.clear();
  // The module goes after the last confirmation but before the settle delay has run out, so a
  // settle task and a time-out are both still outstanding.
  module.reset();
  EXPECT_THAT(trace, ElementsAre("connect=false"));
  // Ten seconds reach past the due times of both tasks. Neither may use the released module or
  // settle the promise a second time.
  queue.advance(ble::PavluneBleModule::kConnectTimeout);
  EXPECT_THAT(trace, ElementsAre("connect=false"));
}

TEST_F(LinkTest, EventBodiesReachTheWireWithTheirKeysInTheDocumentedOrder) {
  auto p = device(kIdA);
  module->startScan(call("startScan").promise);
  central().discover(p, "PV_K4-0001", -60);
  module->connect(kIdA, call("connect").promise);
  deviceAnswers(p);
  queue.advance(ble::PavluneBleModule::kSettleDelay);
  p->reportValue(0x1F1F, Bytes{1, 2, 3});
  // Asking for an unknown device adds a log event at the end without disturbing the ready link, so
  // one run yields all four kinds of event.
  module->connect(kIdB, call("unknown").promise);

  std::vector<host::QueuedEvent> queued;
  // The recorded events hold just name and body; the module name is added here because the wire
  // format puts it first in each entry.
  for (const auto& [name, body] : events) queued.push_back({"PavluneBle", name, body});
  // The whole text is compared, so key order counts. channel stands before base64, which a map
  // sorted by key would reverse.
  EXPECT_EQ(host::encodeEvents(queued),
            "[[\"PavluneBle\",\"onScanResult\",{\"id\":\"" + kIdA +
                "\",\"name\":\"PV_K4-0001\",\"rssi\":-60}],"
                "[\"PavluneBle\",\"onConnectionState\",{\"connected\":true,\"id\":\"" + kIdA +
                "\",\"name\":\"PV_K4-0001\"}],"
                "[\"PavluneBle\",\"onNotify\",{\"channel\":\"rxtx\",\"base64\":\"AQID\"}],"
                "[\"PavluneBle\",\"onLog\",{\"message\":\"未找到已缓存设备，请重新扫描绑定\"}]]");
}

}  // namespace
}  // namespace k4::testing
