// BluezCentral against the fake BlueZ: one behaviour per BlueZ operation the link relies on, and
// every injected fault. Each test waits (boundedly) for an operation to end and for the state to
// recover; none asserts how long anything took.

#include <glib.h>

#include "BluezHarness.h"
#include "ble/bluez/BluezPeripheral.h"
#include "ble/bluez/DeviceId.h"

namespace k4::testing {
namespace {

using std::chrono::milliseconds;

// The id that deviceIdFor derives from kK4Address with type "random". It also keys rec->found,
// ads, rssi and reports, so a change to the derivation breaks the discovery tests along with the
// id test below.
const std::string kK4Id = "858FE8A1-BF14-5310-AB82-37F26C5DCF7D";

// ---------------------------------------------------------------- device id

TEST(BluezDeviceId, IsAVersion5NameBasedUuidOfTheDeviceAddressAndItsType) {
  EXPECT_EQ(bluez::deviceIdFor(kK4Address, "random").toString(), kK4Id);
  // Letter case must not matter in either argument: a lower-case address with a capitalised type
  // still gives the same id, otherwise an id stored earlier would stop matching its device.
  EXPECT_EQ(bluez::deviceIdFor("c0:ff:ee:00:00:01", "Random").toString(), kK4Id);
  EXPECT_NE(bluez::deviceIdFor(kK4Address, "public").toString(), kK4Id);
  EXPECT_EQ(bluez::deviceIdFor(kK4Address, "").toString(), bluez::deviceIdFor(kK4Address, "public").toString());
  EXPECT_NE(bluez::deviceIdFor("C0:FF:EE:00:00:02", "random").toString(), kK4Id);
}

// ---------------------------------------------------------------- radio state

TEST_F(BluezTest, FirstStateArrivesThroughTheDelegateAndFollowsAdapterPower) {
  start();
  // front() rather than lastState(): the very first state the delegate hears must already be
  // PoweredOn, with no provisional state before it.
  EXPECT_EQ(rec->states.front(), RadioState::PoweredOn);
  fake->setPowered("hci0", false);
  EXPECT_TRUE(waitForState(RadioState::PoweredOff));
  fake->setPowered("hci0", true);
  EXPECT_TRUE(waitForState(RadioState::PoweredOn));
}

TEST_F(BluezTest, NoAdapterIsUnsupportedUntilOneAppearsAndAgainWhenItGoes) {
  start(R"({"adapters": [], "devices": []})");
  EXPECT_EQ(lastState(), RadioState::Unsupported);
  // The new adapter is hci1 while the other scenes use hci0, so a central that looked for a fixed
  // adapter name would fail here.
  fake->addAdapter("hci1", "00:1A:7D:DA:71:99", true);
  EXPECT_TRUE(waitForState(RadioState::PoweredOn));
  fake->removeAdapter("hci1");
  EXPECT_TRUE(waitForState(RadioState::Unsupported));
}

TEST_F(BluezTest, NoBluetoothDaemonOnTheBusIsUnsupported) {
  fake = std::make_unique<FakeBluez>(k4Scene());
  // The daemon goes before the central exists, and -1 means it does not restart. The central
  // therefore starts on a bus without BlueZ instead of losing a BlueZ it had already seen, which
  // is the Resetting case tested further down.
  fake->crash(-1);
  runFor(milliseconds(300));
  createCentral();
  EXPECT_EQ(lastState(), RadioState::Unsupported);
}

TEST_F(BluezTest, AccessDeniedByPolicyIsUnauthorized) {
  fake = std::make_unique<FakeBluez>(k4Scene());
  // Set before createCentral so that the central's first requests are already refused. A daemon
  // that is present but refuses must be told apart from a missing one, which is Unsupported.
  fake->setAccessDenied(true);
  createCentral();
  EXPECT_EQ(lastState(), RadioState::Unauthorized);
}

TEST_F(BluezTest, DaemonCrashIsResettingThenRecoversAndEndsTheLink) {
  start();
  auto k4 = connectReady();
  ASSERT_TRUE(k4);
  // The daemon comes back after 300 ms. The link must end at the crash with an error, since nobody
  // asked for the disconnection, and the radio must pass through Resetting on its way back to
  // PoweredOn.
  fake->crash(300);
  EXPECT_TRUE(runUntil([&] { return rec->disconnects == 1; }));
  EXPECT_TRUE(rec->disconnectError.has_value());
  EXPECT_EQ(k4->state(), PeripheralState::Disconnected);
  // Resetting is transient and may already have been replaced by a later state, so the recorded
  // history is searched instead of just the current state.
  EXPECT_TRUE(std::find(rec->states.begin(), rec->states.end(), RadioState::Resetting) != rec->states.end() ||
              lastState() == RadioState::Resetting);
  EXPECT_TRUE(waitForState(RadioState::PoweredOn));
  // The restarted daemon is usable: the device can be found and connected again.
  inCall([&] { central->stopScan(); });
  // Forgets the entry from before the crash, so a K4 in rec->found from here on was reported by
  // the restarted daemon.
  rec->found.clear();
  auto again = scanForK4();
  ASSERT_TRUE(again);
  inCall([&] { central->connect(again); });
  // Recorder counters run on through a test: connectReady made the first connection, so the new
  // one is number 2.
  EXPECT_TRUE(runUntil([&] { return rec->connects == 2; }));
}

// ---------------------------------------------------------------- discovery

TEST_F(BluezTest, ScanReportsNameServicesAndRssiOfEachDeviceOnce) {
  start(R"({"adapters": [{"name": "hci0", "address": "00:1A:7D:DA:71:13"}], "devices": [
    {"address": "C0:FF:EE:00:00:01", "name": "PV_K4-TEST", "rssi": -55, "services": ["data", "ota", "battery"]},
    {"address": "C0:FF:EE:00:00:02", "name": "PV_K4-NAMEONLY", "rssi": -70, "services": ["data"],
     "advertise_service": false},
    {"address": "C0:FF:EE:00:00:03", "rssi": -80, "services": ["data"]}]})");
  inCall([&] { central->scanForPeripherals(false); });
  // The third device has no name and must still be reported; filtering by name is not the
  // central's job.
  ASSERT_TRUE(runUntil([&] { return rec->found.size() == 3; }));
  const auto k4 = rec->ads[kK4Id];
  EXPECT_EQ(k4.localName, "PV_K4-TEST");
  ASSERT_TRUE(k4.serviceUuids.has_value());
  // The scene gives this device three services, yet the report lists 0x1F10 alone: the expected
  // list is what is advertised, not what the device's table holds.
  EXPECT_EQ(*k4.serviceUuids, std::vector<Uuid>{Uuid::fromShort(0x1F10)});
  EXPECT_EQ(rec->rssi[kK4Id], -55);
  EXPECT_EQ(rec->found[kK4Id]->name(), "PV_K4-TEST");
  const auto nameOnly = bluez::deviceIdFor("C0:FF:EE:00:00:02", "random").toString();
  EXPECT_EQ(rec->ads[nameOnly].localName, "PV_K4-NAMEONLY");
  // With advertise_service off the list is present but empty, not absent. The dereference relies
  // on that difference.
  EXPECT_TRUE(rec->ads[nameOnly].serviceUuids->empty());
  const auto nameless = bluez::deviceIdFor("C0:FF:EE:00:00:03", "random").toString();
  EXPECT_FALSE(rec->ads[nameless].localName.has_value());

  // Seen again with the same advertisement: not reported again while duplicates are off.
  fake->command("Advertise", g_variant_new("(si)", kK4Path, -40));
  // The absence of an event cannot be waited for, so the loop runs for a while to let a wrong
  // second report arrive before the count is checked.
  runFor(milliseconds(200));
  EXPECT_EQ(rec->reports[kK4Id], 1);
  // A new scan reports it again.
  inCall([&] { central->stopScan(); });
  inCall([&] { central->scanForPeripherals(false); });
  // -41 differs from the earlier -55 and -40, so the last check can tell this reading from a kept
  // one.
  fake->command("Advertise", g_variant_new("(si)", kK4Path, -41));
  EXPECT_TRUE(runUntil([&] { return rec->reports[kK4Id] == 2; }));
  EXPECT_EQ(rec->rssi[kK4Id], -41);
}

TEST_F(BluezTest, PropertiesChangedAndInvalidatedInOneSignalBothReachTheDevice) {
  start();
  auto k4 = scanForK4();
  ASSERT_TRUE(k4);
  ASSERT_EQ(k4->name(), "PV_K4-TEST");
  // bluetoothd sends changed values and invalidated names in one signal (RSSI goes that way when
  // discovery ends): a name that comes back through the changed values and one that goes both hold.
  fake->signalChanged(kK4Path, "org.bluez.Device1",
                      g_variant_new_parsed("{'Name': <'PV_K4-RENAMED'>, 'Alias': <'PV_K4-RENAMED'>}"), {"RSSI"});
  EXPECT_TRUE(runUntil([&] { return k4->name() == "PV_K4-RENAMED"; }));
  // An invalidated property comes without a value, so the name must disappear instead of keeping
  // its last text. The @a{sv} prefix is needed because GVariant cannot infer the type of a bare
  // {}.
  fake->signalChanged(kK4Path, "org.bluez.Device1", g_variant_new_parsed("@a{sv} {}"), {"Name", "Alias"});
  EXPECT_TRUE(runUntil([&] { return !k4->name().has_value(); }));
  // Another interface's change with the same names leaves the device alone.
  fake->signalChanged(kK4Path, "org.bluez.Battery1", g_variant_new_parsed("{'Name': <'PV_K4-BATTERY'>}"), {});
  runFor(milliseconds(100));
  EXPECT_FALSE(k4->name().has_value());
}

TEST_F(BluezTest, StopScanEndsTheDiscoverySessionAndReportsStop) {
  start();
  scanForK4();
  // Waiting for the session to exist first gives the later wait for 0 a meaning; otherwise it
  // could pass before discovery had even started.
  EXPECT_TRUE(runUntil([&] { return fake->stats()["discovery_sessions"] == 1; }));
  inCall([&] { central->stopScan(); });
  EXPECT_TRUE(runUntil([&] { return fake->stats()["discovery_sessions"] == 0; }));
  // The count is taken after the session has ended, so a report that was still on its way during
  // stopScan is not mistaken for one caused by the advertisement below.
  const int before = rec->reports[kK4Id];
  fake->command("Advertise", g_variant_new("(si)", kK4Path, -30));
  runFor(milliseconds(200));
  EXPECT_EQ(rec->reports[kK4Id], before);
}

TEST_F(BluezTest, RetrieveFindsKnownDevicesWithoutAScan) {
  start(k4Scene(R"(, "known": true)"));
  std::vector<std::shared_ptr<Peripheral>> found;
  // Two ids are asked for and one is known to the daemon. The unknown one is left out of the
  // result, not returned as a null entry, hence the size of 1.
  inCall([&] { found = central->retrievePeripherals({*Uuid::parse(kK4Id), *Uuid::parse("00000000-0000-5000-8000-000000000000")}); });
  ASSERT_EQ(found.size(), 1u);
  EXPECT_EQ(found[0]->identifier().toString(), kK4Id);
  found[0]->setDelegate(rec);
  inCall([&] { central->connect(found[0]); });
  EXPECT_TRUE(runUntil([&] { return rec->connects == 1; }));
}

// ---------------------------------------------------------------- connection

TEST_F(BluezTest, ConnectDiscoverSubscribeAndReceiveEveryNotificationOnce) {
  start();
  auto k4 = connectReady();
  ASSERT_TRUE(k4);
  EXPECT_EQ(k4->state(), PeripheralState::Connected);
  for (const auto& [name, error] : rec->notifyStates) EXPECT_FALSE(error.has_value()) << name;
  ASSERT_TRUE(fake->notify(kK4Path, "data", {1, 2, 3}));
  fake->notify(kK4Path, "data", {1, 2, 3});  // identical value: still a notification of its own
  fake->notify(kK4Path, "battery", {87});
  // An empty value is a notification too and must reach the delegate as an empty byte list.
  fake->notify(kK4Path, "data", {});
  ASSERT_TRUE(runUntil([&] { return rec->values.size() == 4; }));
  // The wait above ends as soon as the fourth value is in. Running on and counting again catches a
  // notification delivered twice, which would make a fifth.
  runFor(milliseconds(100));
  ASSERT_EQ(rec->values.size(), 4u);
  EXPECT_EQ(rec->values[0], (std::pair<std::string, Bytes>{"1F1F", {1, 2, 3}}));
  EXPECT_EQ(rec->values[1], (std::pair<std::string, Bytes>{"1F1F", {1, 2, 3}}));
  EXPECT_EQ(rec->values[2], (std::pair<std::string, Bytes>{"2A19", {87}}));
  EXPECT_EQ(rec->values[3], (std::pair<std::string, Bytes>{"1F1F", {}}));
}

TEST_F(BluezTest, AfterAReconnectTheSurvivingNotifySessionCountsAsSubscribed) {
  start();
  auto k4 = connectReady();
  ASSERT_TRUE(k4);
  fake->dropLink(kK4Path);
  ASSERT_TRUE(runUntil([&] { return rec->disconnects == 1; }));
  // BlueZ keeps our session across the disconnection and answers a new StartNotify InProgress.
  rec->servicesReports = rec->characteristicReports = 0;
  // Leftovers of the first link would satisfy the waits below at once: count("1F1F") would already
  // be 1, and the test would go on with the old link's characteristic and an old subscription
  // result.
  rec->notifyStates.clear();
  rec->characteristics.clear();
  inCall([&] { central->connect(k4); });
  ASSERT_TRUE(runUntil([&] { return rec->connects == 2; }));
  inCall([&] { k4->discoverServices({Uuid::fromShort(0x1F10)}); });
  ASSERT_TRUE(runUntil([&] { return rec->servicesReports == 1; }));
  inCall([&] { k4->discoverCharacteristics(k4->services()->front()); });
  ASSERT_TRUE(runUntil([&] { return rec->characteristics.count("1F1F") == 1; }));
  inCall([&] { k4->setNotifyValue(true, rec->characteristics["1F1F"]); });
  ASSERT_TRUE(runUntil([&] { return rec->notifyStates.count("1F1F") == 1; }));
  // The InProgress answer is an error on D-Bus, but here it means that the session is already
  // ours, so it must be reported as a successful subscription. The notification sent next proves
  // that values really flow.
  EXPECT_FALSE(rec->notifyStates["1F1F"].has_value());
  rec->values.clear();
  fake->notify(kK4Path, "data", {7});
  ASSERT_TRUE(runUntil([&] { return rec->values.size() == 1; }));
  EXPECT_EQ(rec->values[0].second, Bytes{7});
}

// bluetoothd forgets the device either before the attempt starts, or just as it starts (the
// object still listed when connect is called, its removal arriving while Connect is on its way).
class ForgottenDevice : public BluezTest, public ::testing::WithParamInterface<int> {};

// Takes the milliseconds between the daemon forgetting the device and the connect call. In both
// cases the attempt must stay pending until the device is seen again, then succeed on the same
// Peripheral object without reporting a failure in between.
TEST_P(ForgottenDevice, ConnectWaitsUntilItIsSeenAgain) {
  start();
  auto k4 = connectReady();
  ASSERT_TRUE(k4);
  inCall([&] { central->cancelPeripheralConnection(k4); });
  ASSERT_TRUE(runUntil([&] { return rec->disconnects == 1; }));
  // Ends the test's own scan and waits for its session to close. A rediscovery can then only come
  // from a discovery that connect starts itself, and the final wait for 0 sessions checks that
  // one.
  inCall([&] { central->stopScan(); });
  ASSERT_TRUE(runUntil([&] { return fake->stats()["discovery_sessions"] == 0; }));
  // bluetoothd drops the unpaired device's object; the device still advertises.
  fake->command("Forget", g_variant_new("(s)", kK4Path));
  runFor(milliseconds(GetParam()));
  inCall([&] { central->connect(k4); });
  ASSERT_TRUE(runUntil([&] { return rec->connects == 2; })) << "no connection to the forgotten device";
  EXPECT_EQ(rec->fails, 0);
  EXPECT_EQ(k4->state(), PeripheralState::Connected);
  // The discovery it needed ends with the wait.
  EXPECT_TRUE(runUntil([&] { return fake->stats()["discovery_sessions"] == 0; }));
}

// 100 ms leaves time for the removal to be noticed first; 0 makes the two race. The lambda turns
// the value into the test name, with any nonzero pause counting as BeforeTheAttempt.
INSTANTIATE_TEST_SUITE_P(Timing, ForgottenDevice, ::testing::Values(100, 0), [](const auto& info) {
  return info.param ? std::string("BeforeTheAttempt") : std::string("AsTheAttemptStarts");
});

TEST_F(BluezTest, CancellingTheWaitForAForgottenDeviceEndsIt) {
  // With advertising off the device does not turn up again, so the wait cannot finish by itself
  // before the cancel.
  start(k4Scene(R"(, "known": true, "advertising": false)"));
  auto found = central->retrievePeripherals({*Uuid::parse(kK4Id)});
  ASSERT_EQ(found.size(), 1u);
  fake->command("Forget", g_variant_new("(s)", kK4Path));
  runFor(milliseconds(100));
  inCall([&] { central->connect(found[0]); });
  // This test never scans, so the single session must be the one connect opened to look for the
  // device. Once it exists, the attempt is known to be waiting.
  ASSERT_TRUE(runUntil([&] { return fake->stats()["discovery_sessions"] == 1; }));
  inCall([&] { central->cancelPeripheralConnection(found[0]); });
  // Cancelling an attempt is reported as a disconnection even though no link was ever made, the
  // same as for a hanging Connect below.
  ASSERT_TRUE(runUntil([&] { return rec->disconnects == 1; }));
  EXPECT_TRUE(runUntil([&] { return fake->stats()["discovery_sessions"] == 0; }));
  EXPECT_EQ(found[0]->state(), PeripheralState::Disconnected);
}

TEST_F(BluezTest, FailedConnectCarriesBluezErrorText) {
  start();
  fake->setFault(kK4Path, "connect_fail", g_variant_new_string("le-connection-abort-by-local"));
  auto k4 = scanForK4();
  ASSERT_TRUE(k4);
  inCall([&] { central->connect(k4); });
  ASSERT_TRUE(runUntil([&] { return rec->fails == 1; }));
  ASSERT_TRUE(rec->failError.has_value());
  // The daemon's text must come through unchanged, without a prefix or the D-Bus error name.
  EXPECT_EQ(rec->failError->description, "le-connection-abort-by-local");
  EXPECT_EQ(k4->state(), PeripheralState::Disconnected);
  fake->setFault(kK4Path, "connect_fail", g_variant_new_string(""));
  inCall([&] { central->connect(k4); });
  EXPECT_TRUE(runUntil([&] { return rec->connects == 1; }));
}

TEST_F(BluezTest, CancellingAHangingConnectEndsItAndLeavesNoLink) {
  start();
  fake->setFault(kK4Path, "connect_hang", g_variant_new_boolean(true));
  auto k4 = scanForK4();
  ASSERT_TRUE(k4);
  inCall([&] { central->connect(k4); });
  // Gives the attempt time to reach the daemon and hang there, so that the cancel meets a Connect
  // in progress and not one that has yet to be sent.
  runFor(milliseconds(150));
  EXPECT_EQ(k4->state(), PeripheralState::Connecting);
  inCall([&] { central->cancelPeripheralConnection(k4); });
  ASSERT_TRUE(runUntil([&] { return rec->disconnects == 1; }));
  EXPECT_FALSE(rec->disconnectError.has_value());
  EXPECT_EQ(k4->state(), PeripheralState::Disconnected);
  // An answer to the abandoned Connect may still arrive after the disconnection was reported. It
  // must produce neither a failure nor a connection, and the daemon must not be left holding a
  // link.
  runFor(milliseconds(150));
  EXPECT_EQ(rec->fails, 0);
  EXPECT_EQ(rec->connects, 0);
  EXPECT_EQ(fake->stats()["connected"], 0u);
}

TEST_F(BluezTest, CancelOfAReadyLinkDisconnectsWithoutError) {
  start();
  auto k4 = connectReady();
  ASSERT_TRUE(k4);
  inCall([&] { central->cancelPeripheralConnection(k4); });
  ASSERT_TRUE(runUntil([&] { return rec->disconnects == 1; }));
  EXPECT_FALSE(rec->disconnectError.has_value());
  EXPECT_EQ(fake->stats()["connected"], 0u);
  // A link's end can show both in the reply to Disconnect and in the Connected property turning
  // false. The extra time makes sure the two lead to one report.
  runFor(milliseconds(100));
  EXPECT_EQ(rec->disconnects, 1);
}

TEST_F(BluezTest, ConnectWhileTheDisconnectIsStillRunningWaitsForItAndReportsOnlyTheNewLink) {
  start();
  auto k4 = connectReady();
  ASSERT_TRUE(k4);
  // bluetoothd answers Connect with success while its Disconnect is still running, then drops
  // the link: the new attempt must wait for the old link to go.
  fake->setFault(kK4Path, "disconnect_delay_ms", g_variant_new_int32(300));
  // Both calls share one inCall, so the connect follows the cancel directly, with the old link
  // still up for about 300 ms.
  inCall([&] {
    central->cancelPeripheralConnection(k4);
    central->connect(k4);
  });
  ASSERT_TRUE(runUntil([&] { return rec->connects == 2; }));
  // 400 ms outlasts the 300 ms disconnect delay. Had the second connection been announced on the
  // old link, that link's drop would have ended it by now.
  runFor(milliseconds(400));
  // The connect overrides the cancel before its disconnection is reported, so the delegate hears a
  // second connection and no disconnection.
  EXPECT_EQ(rec->disconnects, 0);
  EXPECT_EQ(k4->state(), PeripheralState::Connected);
  EXPECT_EQ(fake->stats()["connected"], 1u);
  // A cancel after that connect is the last word: the link ends and is reported.
  inCall([&] {
    // The connect in the middle is withdrawn before it can start: connects stays at 2, and the two
    // cancels together give one disconnection.
    central->cancelPeripheralConnection(k4);
    central->connect(k4);
    central->cancelPeripheralConnection(k4);
  });
  ASSERT_TRUE(runUntil([&] { return rec->disconnects == 1; }));
  runFor(milliseconds(100));
  EXPECT_EQ(rec->connects, 2);
  EXPECT_EQ(fake->stats()["connected"], 0u);
}

TEST_F(BluezTest, ALinkWhoseConnectedSignalNeverCameIsStillUpAndItsLossIsSeen) {
  start();
  // Set before connecting: the Connected property changes without a signal, so the central has to
  // learn that the link is up some other way, and must still notice when it drops.
  fake->setFault(kK4Path, "connected_silent", g_variant_new_boolean(true));
  auto k4 = connectReady();
  ASSERT_TRUE(k4);
  EXPECT_EQ(k4->state(), PeripheralState::Connected);
  fake->dropLink(kK4Path);
  ASSERT_TRUE(runUntil([&] { return rec->disconnects == 1; }));
  EXPECT_TRUE(rec->disconnectError.has_value());
}

TEST_F(BluezTest, PoweringTheAdapterOffEndsTheLinkAndTheRemovedDeviceConnectsAfterPowerOn) {
  start();
  auto k4 = connectReady();
  ASSERT_TRUE(k4);
  // bluetoothd: the link's loss, the unpaired device removed, then Powered and Discovering false.
  fake->setPowered("hci0", false);
  ASSERT_TRUE(runUntil([&] { return rec->disconnects == 1; }));
  EXPECT_TRUE(rec->disconnectError.has_value());
  EXPECT_TRUE(waitForState(RadioState::PoweredOff));
  fake->setPowered("hci0", true);
  ASSERT_TRUE(waitForState(RadioState::PoweredOn));
  // The daemon removed the device's object at power-off, so k4 stands for something it no longer
  // lists. The connect must wait until the device is seen again, without counting that as a
  // failure.
  inCall([&] { central->connect(k4); });
  EXPECT_TRUE(runUntil([&] { return rec->connects == 2; }));
  EXPECT_EQ(rec->fails, 0);
}

// One way to lose a link. When whenReady and vanish are both false, the test does nothing itself
// to end the link, so fault must name one that does, or the wait for the disconnection runs out.
struct LossCase {
  const char* name;
  // The test sets and clears it with a boolean value, so a fault that takes a number or text does
  // not fit here.
  const char* fault;  // set before connecting, or nullptr
  bool whenReady;     // drop once the link is ready
  bool vanish;        // the device object goes instead of the link
};

// googletest finds this by argument type and prints the case's name; without it a failure would
// show the struct as raw bytes.
void PrintTo(const LossCase& c, std::ostream* os) { *os << c.name; }

class LinkLoss : public BluezTest, public ::testing::WithParamInterface<LossCase> {};

TEST_P(LinkLoss, EndsWithOneDisconnectionAndTheDeviceCanConnectAgain) {
  const LossCase c = GetParam();
  start();
  if (c.fault) fake->setFault(kK4Path, c.fault, g_variant_new_boolean(true));
  std::shared_ptr<Peripheral> k4;
  if (c.whenReady) {
    k4 = connectReady();
  } else {
    k4 = scanForK4();
    if (k4) {
      k4->setDelegate(rec);
      inCall([&] { central->connect(k4); });
      ASSERT_TRUE(runUntil([&] { return rec->connects == 1; }));
      // For DuringDiscovery this request sets off the drop, so the link is lost while the answer
      // is still outstanding.
      inCall([&] { k4->discoverServices({Uuid::fromShort(0x1F10)}); });
    }
  }
  ASSERT_TRUE(k4);
  if (c.vanish) fake->vanish(kK4Path);
  else if (c.whenReady) fake->dropLink(kK4Path);
  ASSERT_TRUE(runUntil([&] { return rec->disconnects == 1; }));
  EXPECT_TRUE(rec->disconnectError.has_value());
  EXPECT_EQ(k4->state(), PeripheralState::Disconnected);
  // The services belonged to the lost link. They must be unset, not merely empty, so that nobody
  // uses them on the next one.
  EXPECT_FALSE(k4->services().has_value());
  runFor(milliseconds(100));
  EXPECT_EQ(rec->disconnects, 1);
  // The rest checks a reconnection, which applies where the link was lost but the device object
  // stayed.
  if (c.vanish) return;
  if (c.fault) fake->setFault(kK4Path, c.fault, g_variant_new_boolean(false));
  inCall([&] { central->connect(k4); });
  EXPECT_TRUE(runUntil([&] { return rec->connects == 2; }));
}

INSTANTIATE_TEST_SUITE_P(Faults, LinkLoss,
                         ::testing::Values(LossCase{"DuringDiscovery", "drop_on_discovery", false, false},
                                           LossCase{"WhenReady", nullptr, true, false},
                                           LossCase{"DeviceVanishes", nullptr, true, true}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(BluezTest, ServiceObjectsThatArriveAfterServicesResolvedAreWaitedFor) {
  start();
  // The service objects appear 150 ms after the device claims that its services are resolved.
  // Discovery must not answer from the incomplete table, or the characteristics checked below
  // would be missing.
  fake->setFault(kK4Path, "late_objects", g_variant_new_int32(150));
  auto k4 = connectReady();
  ASSERT_TRUE(k4);
  EXPECT_EQ(rec->characteristics.count("1F1F"), 1u);
  EXPECT_EQ(rec->characteristics.count("331F"), 1u);
}

// ---------------------------------------------------------------- writes

TEST_F(BluezTest, WritesWithResponseAreSerializedAndConfirmedInOrder) {
  start();
  auto k4 = connectReady();
  ASSERT_TRUE(k4);
  // Holds each write for 100 ms, so writes sent without waiting for the previous answer would
  // overlap and could arrive out of order.
  fake->setFault(kK4Path, "write_delay_ms", g_variant_new_int32(100));
  auto rxtx = rec->characteristics["1F1F"];
  auto ota = rec->characteristics["331F"];
  inCall([&] {
    k4->writeValue({1}, rxtx, WriteType::WithResponse);
    k4->writeValue({2}, rxtx, WriteType::WithResponse);
    k4->writeValue({3}, rxtx, WriteType::WithoutResponse);  // must wait behind the requests
    k4->writeValue({9}, ota, WriteType::WithResponse);
  });
  // Four writes give three confirmations, because the one without response gets none.
  ASSERT_TRUE(runUntil([&] { return rec->writes.size() == 3; }));
  for (const auto& e : rec->writes) EXPECT_FALSE(e.has_value()) << e->description;
  // The last confirmation says nothing about the unconfirmed {3}, so its arrival at the daemon is
  // waited for separately.
  EXPECT_TRUE(runUntil([&] { return fake->writes(kK4Path, "data").size() == 3; }));
  EXPECT_EQ(fake->writes(kK4Path, "data"), (std::vector<std::vector<std::uint8_t>>{{1}, {2}, {3}}));
  EXPECT_EQ(fake->writes(kK4Path, "ota"), (std::vector<std::vector<std::uint8_t>>{{9}}));
}

TEST_F(BluezTest, AFailedWriteReportsBluezErrorAndTheNextOneStillGoes) {
  start();
  auto k4 = connectReady();
  ASSERT_TRUE(k4);
  fake->setFault(kK4Path, "write_fail", g_variant_new_string("Operation failed with ATT error: 0x0e"));
  inCall([&] { k4->writeValue({1}, rec->characteristics["1F1F"], WriteType::WithResponse); });
  ASSERT_TRUE(runUntil([&] { return rec->writes.size() == 1; }));
  ASSERT_TRUE(rec->writes[0].has_value());
  EXPECT_EQ(rec->writes[0]->description, "Operation failed with ATT error: 0x0e");
  fake->setFault(kK4Path, "write_fail", g_variant_new_string(""));
  // A write the K4 refuses (ATT 0x03).
  fake->setFault(kK4Path, "write_refuse", g_variant_new_boolean(true));
  // This refusal is on the other characteristic, and the write after it returns to the first:
  // neither kind of failure may block what follows.
  inCall([&] { k4->writeValue({2}, rec->characteristics["331F"], WriteType::WithResponse); });
  ASSERT_TRUE(runUntil([&] { return rec->writes.size() == 2; }));
  ASSERT_TRUE(rec->writes[1].has_value());
  EXPECT_EQ(rec->writes[1]->description, "Write not permitted");
  fake->setFault(kK4Path, "write_refuse", g_variant_new_boolean(false));
  inCall([&] { k4->writeValue({3}, rec->characteristics["1F1F"], WriteType::WithResponse); });
  ASSERT_TRUE(runUntil([&] { return rec->writes.size() == 3; }));
  EXPECT_FALSE(rec->writes[2].has_value());
}

TEST_F(BluezTest, WritesWithoutResponseStayWithinTheWindowAndReadyFiresWhenRoomReturns) {
  start();
  auto k4 = connectReady();
  ASSERT_TRUE(k4);
  // At 200 writes a second the 40 writes need about 200 ms to drain, far longer than queuing them
  // takes, so the window fills up and the loop has to wait.
  fake->setFault(kK4Path, "drain_per_s", g_variant_new_int32(200));
  auto rxtx = rec->characteristics["1F1F"];
  int sent = 0;
  const int total = 40;
  // The link's pattern: write while there is room, otherwise wait for the ready callback.
  while (sent < total) {
    bool room = false;
    inCall([&] { room = k4->canSendWriteWithoutResponse(); });
    if (room) {
      inCall([&] { k4->writeValue({static_cast<std::uint8_t>(sent)}, rxtx, WriteType::WithoutResponse); });
      ++sent;
      continue;
    }
    // The counter is cumulative, so the wait compares it with its value from before; an earlier
    // ready callback must not end this wait.
    const int readyBefore = rec->readyReports;
    ASSERT_TRUE(runUntil([&] { return rec->readyReports > readyBefore; })) << "ready never came after " << sent;
  }
  ASSERT_TRUE(runUntil([&] { return fake->writes(kK4Path, "data").size() == total; }));
  EXPECT_LE(fake->stats()["max_outstanding_commands"], static_cast<std::uint32_t>(bluez::kWriteWithoutResponseWindow));
  // Shows that the window really filled at least once. If total were no larger than the window,
  // the loop might never wait and this would fail.
  EXPECT_GE(rec->readyReports, 1);
  EXPECT_EQ(fake->writes(kK4Path, "data").back(), std::vector<std::uint8_t>{total - 1});
}

TEST_F(BluezTest, WritesOnADroppedLinkEndWithoutStaleConfirmations) {
  start();
  auto k4 = connectReady();
  ASSERT_TRUE(k4);
  // Keeps the write unanswered for 300 ms, so that it is still in flight when the link drops right
  // after it.
  fake->setFault(kK4Path, "write_delay_ms", g_variant_new_int32(300));
  inCall([&] { k4->writeValue({1}, rec->characteristics["1F1F"], WriteType::WithResponse); });
  fake->dropLink(kK4Path);
  ASSERT_TRUE(runUntil([&] { return rec->disconnects == 1; }));
  // Longer than the write delay, so a late answer would have come by now. The delegate must hear
  // neither success nor failure for that write, since it could be taken for an answer on a newer
  // link.
  runFor(milliseconds(400));
  EXPECT_TRUE(rec->writes.empty()) << "a write of the old link was confirmed after it ended";
  bool room = true;
  inCall([&] { room = k4->canSendWriteWithoutResponse(); });
  // A dead link offers no room, so a sender that checks first stops instead of queuing into
  // nothing.
  EXPECT_FALSE(room);
}

// ---------------------------------------------------------------- shutdown

TEST_F(BluezTest, DestroyingTheCentralClosesTheLinksItOpened) {
  start();
  auto k4 = connectReady();
  ASSERT_TRUE(k4);
  EXPECT_EQ(fake->stats()["connected"], 1u);
  // The test still holds k4, so the peripheral outlives its central. Destruction must close the
  // link at the daemon and also leave k4 reading as Disconnected.
  central.reset();
  EXPECT_TRUE(runUntil([&] { return fake->stats()["connected"] == 0; }));
  EXPECT_EQ(k4->state(), PeripheralState::Disconnected);
}

}  // namespace
}  // namespace k4::testing
