// Ending the link: by the script, or by the central's disconnection report.

#include "LinkFixture.h"

namespace k4::testing {
namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;
using Module = ble::PavluneBleModule;

// Same field order as the ready event, with connected=false, and again matched as exact text.
std::string lostEvent(const std::string& id, const std::string& name) {
  return "onConnectionState{connected=false, id=" + id + ", name=" + name + "}";
}

TEST_F(LinkTest, DisconnectWithNothingActiveResolvesNullAndSendsNothing) {
  module->startScan(call("startScan").promise);
  central().calls.clear();
  trace.clear();
  module->disconnect(call("disconnect").promise);
  EXPECT_THAT(trace, ElementsAre("disconnect=null"));
  // A scan is running at this point, and no stopScan appears: disconnect ends links and leaves
  // scanning alone.
  EXPECT_THAT(central().calls, IsEmpty());
}

TEST_F(LinkTest, DisconnectWhileReadyCancelsAnnouncesAndLaterWritesFail) {
  auto p = device(kIdA);
  connected(p);
  module->disconnect(call("disconnect").promise);
  EXPECT_THAT(trace, ElementsAre(lostEvent(kIdA, "PV_K4-0001"), "disconnect=null"));
  EXPECT_THAT(central().calls, ElementsAre("cancel(" + kIdA + ")"));
  // Unlike after a time-out, the current device is cleared at once and not when the central
  // reports back. Writes are therefore refused from this moment on.
  EXPECT_EQ(module->currentPeripheral(), nullptr);

  Call write = call("write");
  module->writeRxTx("AQID", true, write.promise);
  EXPECT_TRUE(write.resolvedWith(false));

  // The central's report of that cancellation finds nothing active and is announced again.
  trace.clear();
  central().reportDisconnected(p);
  EXPECT_THAT(trace, ElementsAre(lostEvent(kIdA, "PV_K4-0001")));
}

TEST_F(LinkTest, DisconnectDuringAnAttemptSettlesInTheScriptVisibleOrder) {
  auto p = device(kIdA);
  connected(p);
  Call write = call("write");
  module->writeRxTx("AQID", true, write.promise);
  p->setState(PeripheralState::Connected);
  Call attempt = call("attempt");
  // Re-discovery of the connected device makes an attempt while the write still waits.
  p->clearCalls();
  // Switching the radio off and on takes the channels away while the device still counts as
  // connected. Without this, connect would find the link ready and resolve at once instead of
  // making an attempt.
  central().setRadio(RadioState::PoweredOff);
  central().setRadio(RadioState::PoweredOn);
  module->connect(kIdA, attempt.promise);
  ASSERT_TRUE(module->isAttemptInProgress());
  trace.clear();

  module->disconnect(call("disconnect").promise);
  // On the script's own disconnect the waiting promises are settled before the loss is announced,
  // and the disconnect itself resolves last.
  EXPECT_THAT(trace, ElementsAre("attempt=false", "write=false", lostEvent(kIdA, "PV_K4-0001"),
                                 "disconnect=null"));
  // The attempt's timer was disarmed, so the four entries stay four.
  queue.advance(Module::kConnectTimeout);
  EXPECT_EQ(trace.size(), 4u);
}

TEST_F(LinkTest, LinkLossDuringAnAttemptAnnouncesBeforeResolvingTheConnect) {
  auto p = device(kIdA);
  connected(p);
  Call write = call("write");
  module->writeRxTx("AQID", true, write.promise);
  central().setRadio(RadioState::PoweredOff);
  central().setRadio(RadioState::PoweredOn);
  Call attempt = call("attempt");
  module->connect(kIdA, attempt.promise);
  p->reportServices();  // going away in the middle of characteristic discovery
  trace.clear();

  central().reportDisconnected(p, BleError{"Connection timed out"});
  // The order differs from a disconnect by the script: here the write fails first, then the loss
  // is announced, and the connect resolves last. The error passed with the report produces no log
  // line.
  EXPECT_THAT(trace, ElementsAre("write=false", lostEvent(kIdA, "PV_K4-0001"), "attempt=false"));
  EXPECT_EQ(module->currentPeripheral(), nullptr);
  EXPECT_FALSE(module->hasDataChannel());
}

TEST_F(LinkTest, DeviceSwitchingOffWhileReadyIsAnnouncedAndTheWaitingWriteFails) {
  auto p = device(kIdA);
  connected(p);
  Call write = call("write");
  module->writeOta("AQID", write.promise);
  central().reportDisconnected(p);
  EXPECT_THAT(trace, ElementsAre("write=false", lostEvent(kIdA, "PV_K4-0001")));
  p->reportWritten(0x331F);  // a late confirmation has nothing left to settle
  // The link loss has settled the promise once; the late confirmation must not raise the count to
  // two.
  EXPECT_EQ(*write.settleCount, 1);
}

TEST_F(LinkTest, ReportForTheSameDeviceAfterANewConnectEndsTheNewAttempt) {
  auto p = device(kIdA);
  scanned(p);
  module->connect(kIdA, call("first").promise);
  queue.advance(Module::kConnectTimeout);  // cancels; the report has not come yet
  Call second = call("second");
  module->connect(kIdA, second.promise);
  trace.clear();
  // The report belongs to the timed-out attempt, but it names the same device as the new one, so
  // the module takes it as the end of the current attempt.
  central().reportDisconnected(p);
  EXPECT_THAT(trace, ElementsAre(lostEvent(kIdA, "PV_K4-0001"), "second=false"));
}

TEST_F(LinkTest, NameFallsBackFromTheScanRecordToThePeripheralNameToPvK4) {
  auto named = device(kIdA, "Own name");
  auto nameless = device(kIdB, std::nullopt);
  module->startScan(call("startScan").promise);
  trace.clear();
  central().reportDisconnected(named);
  central().reportDisconnected(nameless);
  // From here kIdA has a scan record, whose name goes before the peripheral's "Own name". kIdB has
  // neither, so its event carries the fixed text PV_K4.
  central().discover(named, "PV_K4-scan");
  events.clear();
  trace.clear();
  central().reportDisconnected(named);
  central().reportDisconnected(nameless);
  EXPECT_THAT(trace, ElementsAre(lostEvent(kIdA, "PV_K4-scan"), lostEvent(kIdB, "PV_K4")));
}

TEST_F(LinkTest, ConnectAfterDisconnectFindsThePeripheralWithoutAScan) {
  auto p = device(kIdA);
  connected(p);
  module->disconnect(call("disconnect").promise);
  central().reportDisconnected(p);
  central().calls.clear();
  module->connect(kIdA, call("connect").promise);
  // No retrieve call appears, so the module's record of the device outlives both the disconnect
  // and the central's report.
  EXPECT_THAT(central().calls, ElementsAre("connect(" + kIdA + ")"));
}

TEST_F(LinkTest, DisconnectWithoutListenersStillCleansUpAndCancels) {
  auto p = device(kIdA);
  connected(p);
  module->stopObserving();
  Call d = call("disconnect");
  module->disconnect(d.promise);
  // Missing listeners suppress the event and nothing else: the promise, the cancel and the
  // clearing of the current device go on as usual.
  EXPECT_TRUE(d.resolvedWith(nullptr));
  EXPECT_THAT(central().calls, ElementsAre("cancel(" + kIdA + ")"));
  EXPECT_THAT(events, IsEmpty());
  EXPECT_EQ(module->currentPeripheral(), nullptr);
}

TEST_F(LinkTest, ParkedWriteIsDroppedUnsentAndToldFalseWhenTheLinkGoes) {
  // Both ways of losing the link must empty the parked write, so each is run on a new module.
  for (bool byScript : {true, false}) {
    makeModule();
    auto p = device(kIdA);
    connected(p);
    p->canSend = false;
    Call parked = call("parked");
    module->writeRxTx("AQID", false, parked.promise);
    if (byScript) {
      module->disconnect(call("disconnect").promise);
    } else {
      central().reportDisconnected(p);
    }
    EXPECT_TRUE(parked.resolvedWith(false));
    // This signal would normally release a parked write. Sending nothing shows that the bytes were
    // dropped with the link, so they cannot go out after the script was told false.
    p->reportReadyToSend();
    EXPECT_THAT(p->writes, IsEmpty());
  }
}

}  // namespace
}  // namespace k4::testing
