// The whole link over the real D-Bus path: PavluneBleModule over BluezCentral over the fake BlueZ.
// What the script side would see (promise values, events and their texts) is asserted.

#include <gtest/gtest.h>

#include <optional>

#include "FakeBluez.h"
#include "ble/PavluneBleModule.h"
#include "ble/bluez/BluezCentralFactory.h"
#include "host/GlibMainQueue.h"

namespace k4::testing {
namespace {

using std::chrono::milliseconds;
// Scan results and connects for the scene's K4 go by this id, while calls that steer the fake go
// by the bus path kK4Path.
const std::string kK4Id = "858FE8A1-BF14-5310-AB82-37F26C5DCF7D";

struct Event {
  std::string name;
  ValueMap body;
};

// Each test gets its own fake, queue and module, and everything the module emits is collected in
// events. The queue is declared before the module and so outlives it, since the module is built on
// a reference to it.
class BluezStack : public ::testing::Test {
 protected:
  void SetUp() override {
    // The fake has to come first: its constructor sets DBUS_SYSTEM_BUS_ADDRESS, and a system bus
    // connection opened before that would go to the machine's own bus.
    fake = std::make_unique<FakeBluez>(k4Scene());
    // An empty address means the launcher gave no usable bus. This fatal assertion ends SetUp, and
    // gtest then skips the test body but still runs TearDown, where resetting a null module does
    // nothing.
    ASSERT_FALSE(fake->address().empty());
    module = ble::PavluneBleModule::create(*queue, ble::bluez::bluezCentralFactory(*queue));
    module->setEventSink([this](const std::string& name, ValueMap body) { events.push_back({name, std::move(body)}); });
    module->startObserving();
  }
  // The module goes first, while the sink's events, the queue and the fake still exist. The short
  // run of the main loop then lets work that is already queued finish before those go too.
  void TearDown() override {
    module.reset();
    runFor(milliseconds(20));
  }

  /// Calls a module method and waits for its promise to settle.
  Outcome settle(const std::function<void(Promise)>& call) {
    // The outcome is shared with the promise's callback, so a promise that settles after the wait
    // has given up still writes to live memory and not to a finished stack frame.
    auto outcome = std::make_shared<std::optional<Outcome>>();
    call(Promise([outcome](Outcome o) { *outcome = std::move(o); }));
    EXPECT_TRUE(runUntil([&] { return outcome->has_value(); })) << "the promise never settled";
    // A promise that hangs yields an unresolved outcome with code HANG, so the caller's own checks
    // fail normally instead of reading an empty optional.
    return outcome->value_or(Outcome{false, nullptr, "HANG", ""});
  }
  /// The latest event `name` whose body matches, copied (the list grows while we wait).
  std::optional<Event> waitForEvent(const std::string& name, const std::function<bool(const ValueMap&)>& match) {
    std::optional<Event> found;
    runUntil([&] {
      // The whole list is searched on each pass, so an event that came before the call matches at
      // once. The loop runs on past a match so that the last one wins.
      for (const auto& e : events)
        if (e.name == name && match(e.body)) found = e;
      return found.has_value();
    });
    return found;
  }
  // This waits as well: a message that never comes costs the full limit of runUntil before the
  // answer is false.
  bool hasLog(const std::string& text) {
    return waitForEvent("onLog", [&](const ValueMap& b) { return b.at("message").asString() == text; }).has_value();
  }
  void scanAndConnect() {
    EXPECT_TRUE(settle([&](Promise p) { module->startScan(p); }).resolved);
    ASSERT_TRUE(waitForEvent("onScanResult", [](const ValueMap& b) { return b.at("id").asString() == kK4Id; }));
    Outcome connected = settle([&](Promise p) { module->connect(kK4Id, p); });
    // isBool is tested before asBool because a promise that hung comes back with a null value.
    ASSERT_TRUE(connected.value.isBool() && connected.value.asBool()) << "connect did not resolve true";
  }

  std::unique_ptr<FakeBluez> fake;
  std::unique_ptr<host::GlibMainQueue> queue = std::make_unique<host::GlibMainQueue>();
  std::shared_ptr<ble::PavluneBleModule> module;
  std::vector<Event> events;
};

TEST_F(BluezStack, ScanConnectNotifyWriteAndLinkLoss) {
  scanAndConnect();
  // This returns at once, because events still holds the result that scanAndConnect waited for.
  auto scan = waitForEvent("onScanResult", [](const ValueMap& b) { return b.at("id").asString() == kK4Id; });
  ASSERT_TRUE(scan);
  EXPECT_EQ(scan->body.at("name").asString(), "PV_K4-TEST");
  EXPECT_EQ(scan->body.at("rssi").asInt(), -55);
  auto up = waitForEvent("onConnectionState", [](const ValueMap& b) { return b.at("connected").asBool(); });
  ASSERT_TRUE(up);
  EXPECT_EQ(up->body.at("id").asString(), kK4Id);
  EXPECT_EQ(up->body.at("name").asString(), "PV_K4-TEST");

  // The fake's "data" kind reaches the script as channel "rxtx", and the other two keep their
  // names. Payloads arrive as base64: 1, 2, 3 becomes AQID, 42 (0x2A) becomes Kg== and 0xAA
  // becomes qg==.
  fake->notify(kK4Path, "data", {1, 2, 3});
  fake->notify(kK4Path, "battery", {42});
  fake->notify(kK4Path, "ota", {0xAA});
  EXPECT_TRUE(waitForEvent("onNotify", [](const ValueMap& b) {
    return b.at("channel").asString() == "rxtx" && b.at("base64").asString() == "AQID";
  }));
  EXPECT_TRUE(waitForEvent("onNotify", [](const ValueMap& b) {
    return b.at("channel").asString() == "battery" && b.at("base64").asString() == "Kg==";
  }));
  EXPECT_TRUE(waitForEvent("onNotify", [](const ValueMap& b) {
    return b.at("channel").asString() == "ota" && b.at("base64").asString() == "qg==";
  }));

  EXPECT_EQ(settle([&](Promise p) { module->writeRxTx("AQID", true, p); }).value, Value(true));
  // The flag false asks for a write without response. BAUG decodes to 4, 5, 6, and Bw== below to
  // 7.
  EXPECT_EQ(settle([&](Promise p) { module->writeRxTx("BAUG", false, p); }).value, Value(true));
  EXPECT_EQ(settle([&](Promise p) { module->writeOta("Bw==", p); }).value, Value(true));
  // The fake's record is polled because a write without response may resolve before the fake has
  // noted it.
  EXPECT_TRUE(runUntil([&] { return fake->writes(kK4Path, "data").size() == 2; }));
  EXPECT_EQ(fake->writes(kK4Path, "data"), (std::vector<std::vector<std::uint8_t>>{{1, 2, 3}, {4, 5, 6}}));
  EXPECT_EQ(fake->writes(kK4Path, "ota"), (std::vector<std::vector<std::uint8_t>>{{7}}));

  // A write with response waits while the link goes: it resolves false, then the event.
  fake->setFault(kK4Path, "write_delay_ms", g_variant_new_int32(500));
  // settle cannot be used here, since it would wait for the write before the link is dropped. The
  // 500 ms delay keeps the write open across dropLink.
  auto pending = std::make_shared<std::optional<Outcome>>();
  module->writeRxTx("AQID", true, Promise([pending](Outcome o) { *pending = std::move(o); }));
  fake->dropLink(kK4Path);
  ASSERT_TRUE(waitForEvent("onConnectionState", [](const ValueMap& b) { return !b.at("connected").asBool(); }));
  ASSERT_TRUE(runUntil([&] { return pending->has_value(); }));
  EXPECT_EQ((*pending)->value, Value(false));
  // With the link gone, a new write also resolves false; it neither rejects nor hangs.
  EXPECT_EQ(settle([&](Promise p) { module->writeRxTx("AQID", true, p); }).value, Value(false));

  // And the device can be connected again without a new scan.
  fake->setFault(kK4Path, "write_delay_ms", g_variant_new_int32(0));
  EXPECT_EQ(settle([&](Promise p) { module->connect(kK4Id, p); }).value, Value(true));
}

TEST_F(BluezStack, ConnectRightAfterDisconnectComesUpAndStaysUp) {
  scanAndConnect();
  // bluetoothd takes a while to end a link after Disconnect; a connect meanwhile must not be
  // answered by the old link's end.
  fake->setFault(kK4Path, "disconnect_delay_ms", g_variant_new_int32(300));
  EXPECT_TRUE(settle([&](Promise p) { module->disconnect(p); }).resolved);
  EXPECT_EQ(settle([&](Promise p) { module->connect(kK4Id, p); }).value, Value(true));
  // Only events from this index on count, so the changes caused by the disconnect and the connect
  // themselves are left out.
  const auto before = events.size();
  // 400 ms outlasts the 300 ms disconnect delay, so a late end of the old link would fall inside
  // this window.
  runFor(milliseconds(400));
  for (std::size_t i = before; i < events.size(); ++i)
    EXPECT_NE(events[i].name, "onConnectionState") << "the link changed after connect resolved";
  EXPECT_EQ(settle([&](Promise p) { module->writeRxTx("AQID", true, p); }).value, Value(true));
}

TEST_F(BluezStack, FailedConnectLogsBluezErrorText) {
  fake->setFault(kK4Path, "connect_fail", g_variant_new_string("le-connection-abort-by-local"));
  EXPECT_TRUE(settle([&](Promise p) { module->startScan(p); }).resolved);
  ASSERT_TRUE(waitForEvent("onScanResult", [](const ValueMap& b) { return b.at("id").asString() == kK4Id; }));
  // A refused connection is an ordinary false result, not a rejection; the reason travels only in
  // the log event checked next.
  EXPECT_EQ(settle([&](Promise p) { module->connect(kK4Id, p); }).value, Value(false));
  EXPECT_TRUE(hasLog("连接失败: le-connection-abort-by-local"));
}

TEST_F(BluezStack, BluetoothDaemonCrashEndsTheLinkAndTheRadioComesBack) {
  scanAndConnect();
  // The fake goes away and returns after 300 ms. No disconnect is requested, so the event below
  // has to come from the loss of bluetoothd itself.
  fake->crash(300);
  ASSERT_TRUE(waitForEvent("onConnectionState", [](const ValueMap& b) { return !b.at("connected").asBool(); }));
  // Once bluetoothd is back, a scan works again (parked until the radio is powered on, if the
  // module still sees it resetting).
  ASSERT_TRUE(runUntil([&] { return fake->alive(); }));
  auto o = settle([&](Promise p) { module->startScan(p); });
  EXPECT_TRUE(o.resolved && o.value.isNull());
  // One discovery session on the restarted fake shows that the scan reached the new daemon and did
  // not merely resolve.
  EXPECT_TRUE(runUntil([&] { return fake->stats()["discovery_sessions"] == 1; }));
}

TEST_F(BluezStack, AK4AlreadySeenForAnotherProgramIsReportedToTheScript) {
  fake->command("OtherClientDiscovering", g_variant_new("(sb)", "hci0", TRUE));
  // This gives the K4 time to be listed before our scan starts, so its report has to come from
  // what bluetoothd already knows.
  runFor(milliseconds(200));
  EXPECT_TRUE(settle([&](Promise p) { module->startScan(p); }).resolved);
  auto scan = waitForEvent("onScanResult", [](const ValueMap& b) { return b.at("id").asString() == kK4Id; });
  ASSERT_TRUE(scan) << "the K4 bluetoothd already listed was never reported";
  EXPECT_EQ(scan->body.at("name").asString(), "PV_K4-TEST");
}

TEST_F(BluezStack, AWriteWithoutResponseBluezRefusesResolvesFalseAndTheLinkStays) {
  scanAndConnect();
  EXPECT_EQ(settle([&](Promise p) { module->writeRxTx("AQID", false, p); }).value, Value(true));
  fake->setFault(kK4Path, "command_refuse", g_variant_new_string("Failed to initiate write"));
  EXPECT_EQ(settle([&](Promise p) { module->writeRxTx("BAUG", false, p); }).value, Value(false));
  fake->setFault(kK4Path, "command_refuse", g_variant_new_string(""));
  EXPECT_EQ(settle([&](Promise p) { module->writeRxTx("BwgJ", false, p); }).value, Value(true));
  // The refused 4, 5, 6 is missing, while 7, 8, 9 (BwgJ) arrived after it without a new connect,
  // so the link survived the refusal.
  EXPECT_EQ(fake->writes(kK4Path, "data"), (std::vector<std::vector<std::uint8_t>>{{1, 2, 3}, {7, 8, 9}}));
}

TEST_F(BluezStack, WorkParkedOnAResettingRadioSettlesWhenBluetoothdStaysAway) {
  EXPECT_TRUE(settle([&](Promise p) { module->startScan(p); }).resolved);
  ASSERT_TRUE(waitForEvent("onScanResult", [](const ValueMap& b) { return b.at("id").asString() == kK4Id; }));
  // Unlike the 300 used in the crash test above, -1 means that the fake does not come back.
  fake->crash(-1);
  // Both sides must have noticed: the module has let go of its peripheral and the fake no longer
  // answers on the bus.
  ASSERT_TRUE(runUntil([&] { return module->currentPeripheral() == nullptr && !fake->alive(); }));
  runFor(milliseconds(200));
  // Parked while bluetoothd might still be restarting, then settled once it has stayed away.
  auto parked = settle([&](Promise p) { module->connect(kK4Id, p); });
  EXPECT_EQ(parked.value, Value(false));
  auto scan = settle([&](Promise p) { module->startScan(p); });
  // The two calls settle differently once the daemon is given up: connect resolves false, whereas
  // startScan rejects with a code.
  EXPECT_FALSE(scan.resolved);
  EXPECT_EQ(scan.code, "BLE_UNSUP");
}

TEST_F(BluezStack, UnknownDeviceIsReportedAndNothingHangs) {
  EXPECT_TRUE(settle([&](Promise p) { module->startScan(p); }).resolved);
  // The result is not checked, as this wait only makes sure that discovery is running when the
  // unknown id is tried.
  runUntil([&] { return fake->stats()["discovery_sessions"] == 1; });
  EXPECT_EQ(settle([&](Promise p) { module->connect("00000000-0000-5000-8000-000000000000", p); }).value, Value(false));
  EXPECT_TRUE(hasLog("未找到已缓存设备，请重新扫描绑定"));
}

}  // namespace
}  // namespace k4::testing
