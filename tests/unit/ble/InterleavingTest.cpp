// Reports and timers that arrive after the link has moved on: from an earlier attempt, or from a
// device that is no longer the active one. Each case is an interleaving that the platform really
// produces; "--" lines in the trace mark where the test is in its script, so that what happens
// too early shows.

#include "LinkFixture.h"

namespace k4::testing {
namespace {

using ::testing::Contains;
using ::testing::ElementsAreArray;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::Not;
using Module = ble::PavluneBleModule;
using namespace std::chrono_literals;

// Spells the event exactly as the fixture's describe() prints it, since the trace is compared as
// text.
std::string ready(const std::string& id, const std::string& name) {
  return "onConnectionState{connected=true, id=" + id + ", name=" + name + "}";
}

std::string lost(const std::string& id, const std::string& name) {
  return "onConnectionState{connected=false, id=" + id + ", name=" + name + "}";
}

class Interleaving : public LinkTest {
 protected:
  // The lambda works on the fixture, so it uses the devices and module runAll has just made. The
  // expected trace covers everything from the end of the setup to the end of run.
  struct Case {
    const char* what;
    std::function<void()> run;
    std::vector<std::string> trace;
  };

  void mark(const std::string& text) { trace.push_back("-- " + text); }

  // The Call is dropped on purpose of brevity; its outcome is read from the trace through the
  // label.
  void connectTo(const std::shared_ptr<FakePeripheral>& p, const std::string& label) {
    module->connect(p->idText(), call(label).promise);
  }

  /// Connected, services and characteristics found, subscriptions asked for and not confirmed.
  void subscribing(const std::shared_ptr<FakePeripheral>& p) {
    // Stops one step short of deviceAnswers: no reportNotifyState, so the attempt is left waiting
    // for its confirmations.
    central().reportConnected(p);
    p->reportServices();
    p->reportAllCharacteristics();
  }

  void runAll(const std::vector<Case>& cases) {
    for (const auto& k : cases) {
      // Each case gets a new module and new devices, so no attempt or recorded call carries over.
      // The clock is shared and runs on, which is harmless as the cases only use relative delays.
      makeModule();
      a = device(kIdA, "PV_K4-A");
      b = device(kIdB, "PV_K4-B");
      scanned(a);
      // Needs scanned(a) before it, because startScan is what makes the central exist. B
      // advertises no local name, so the name expected in its events can only come from the
      // peripheral itself.
      central().discover(b, std::nullopt);
      // Drops what the setup produced, such as "startScan=null".
      trace.clear();
      k.run();
      // An exact match in order and length: an unexpected extra line fails the case just as a
      // missing one does.
      EXPECT_THAT(trace, ElementsAreArray(k.trace)) << k.what;
    }
  }

  std::shared_ptr<FakePeripheral> a;
  std::shared_ptr<FakePeripheral> b;
};

// With a delay of 250 ms, A confirms at 0 and B is asked for at 100, so the clock reaches 350
// before B has answered. A stale timer that completed B's attempt would put "connectB=true" above
// the "-- B answers" mark.
TEST_F(Interleaving, AnEarlierAttemptsSettleDelayNeverCompletesANewerAttempt) {
  runAll({
      {"connect(B) within 250 ms of A's last confirmation",
       [&] {
         connectTo(a, "connectA");
         deviceAnswers(a);
         queue.advance(100ms);
         connectTo(b, "connectB");
         queue.advance(Module::kSettleDelay);  // A's settle falls due in here
         mark("B answers");
         deviceAnswers(b);
         queue.advance(Module::kSettleDelay);
       },
       {"connectA=false", "-- B answers", ready(kIdB, "PV_K4-B"), "connectB=true"}},
      {"disconnect() then connect(A) again within 250 ms",
       [&] {
         connectTo(a, "first");
         deviceAnswers(a);
         module->disconnect(call("disconnect").promise);
         // Set by hand, without reportDisconnected, so the lost event and "disconnect=null" in the
         // trace come from the disconnect() call alone.
         a->setState(PeripheralState::Disconnected);
         connectTo(a, "second");
         queue.advance(Module::kSettleDelay);  // the first attempt's settle falls due in here
         mark("A answers again");
         deviceAnswers(a);
         queue.advance(Module::kSettleDelay);
       },
       {"first=false", lost(kIdA, "PV_K4-A"), "disconnect=null", "-- A answers again",
        ready(kIdA, "PV_K4-A"), "second=true"}},
  });
}

// The three cases switch to B at different depths of A's attempt: after subscribing, after the
// services were found, and before A connected.
TEST_F(Interleaving, LateRepliesFromTheDeviceSwitchedAwayFromAreIgnored) {
  runAll({
      {"A's subscription replies arrive while B waits for its own",
       [&] {
         connectTo(a, "connectA");
         subscribing(a);
         connectTo(b, "connectB");
         subscribing(b);
         a->reportNotifyState(0x1F1F);
         a->reportNotifyState(0x331F);
         // A full settle delay passes after A's replies; had they counted for B, its promise would
         // settle here, above the mark.
         queue.advance(Module::kSettleDelay);
         mark("B confirms");
         b->reportNotifyState(0x1F1F);
         // 0x2A19 is left unconfirmed, and connectB is still expected to resolve true.
         b->reportNotifyState(0x331F);
         queue.advance(Module::kSettleDelay);
       },
       {"connectA=false", "-- B confirms", ready(kIdB, "PV_K4-B"), "connectB=true"}},
      {"A's characteristic replies arrive while B is still connecting",
       [&] {
         connectTo(a, "connectA");
         central().reportConnected(a);
         a->reportServices();
         connectTo(b, "connectB");
         // Clears the calls of A's real attempt, so that whatever is recorded afterwards was
         // caused by the late replies.
         a->clearCalls();
         a->reportAllCharacteristics();
         EXPECT_THAT(a->calls, IsEmpty()) << "nothing is subscribed on a device that is going";
         mark("B answers");
         deviceAnswers(b);
         queue.advance(Module::kSettleDelay);
       },
       {"connectA=false", "-- B answers", ready(kIdB, "PV_K4-B"), "connectB=true"}},
      {"A connects, or fails to, after the switch",
       [&] {
         connectTo(a, "connectA");
         connectTo(b, "connectB");
         central().reportConnected(a);
         central().reportFailed(a, BleError{"Software caused connection abort"});
         EXPECT_THAT(a->calls, Not(Contains(HasSubstr("discoverServices"))));
         mark("B answers");
         deviceAnswers(b);
         queue.advance(Module::kSettleDelay);
       },
       {"connectA=false", "-- B answers", ready(kIdB, "PV_K4-B"), "connectB=true"}},
  });
}

// Both traces show the old write resolving false during connect(B) itself, before B answers.
// Neither contains a lost event for A: the switch is not announced as a disconnection.
TEST_F(Interleaving, ASwitchSettlesTheOldDevicesWritesAtOnceAndSendsItNothing) {
  runAll({
      {"a write with response waits on A when connect(B) starts",
       [&] {
         connected(a);
         module->writeRxTx("AQID", true, call("writeA").promise);
         connectTo(b, "connectB");
         a->reportWritten(0x1F1F);       // A's late confirmation
         a->reportValue(0x1F1F, Bytes{7});  // and a late notification
         mark("B answers");
         deviceAnswers(b);
         queue.advance(Module::kSettleDelay);
         module->writeOta("BAU=", call("writeB").promise);
         // The same characteristic id as B's pending write, but from A, so the sender has to be
         // told apart by peripheral and not by UUID alone.
         a->reportWritten(0x331F);  // still not B's confirmation
         mark("B confirms");
         b->reportWritten(0x331F);
       },
       {"writeA=false", "-- B answers", ready(kIdB, "PV_K4-B"), "connectB=true", "-- B confirms",
        "writeB=true"}},
      {"a parked write without response waits on A when connect(B) starts",
       [&] {
         connected(a);
         // With the flag down the write cannot go out and is held back, which leaves A's writes
         // empty.
         a->canSend = false;
         module->writeRxTx("AQID", false, call("parked").promise);
         connectTo(b, "connectB");
         a->reportReadyToSend();
         // B is signalled too, to show that the held write does not move over to the new device.
         b->reportReadyToSend();
         EXPECT_THAT(a->writes, IsEmpty());
         EXPECT_THAT(b->writes, IsEmpty());
       },
       {"parked=false"}},
  });
}

}  // namespace
}  // namespace k4::testing
