// The device link against a real bluetoothd on a virtual radio. Runs inside the test guest
// (guest-session.sh), on hci0, with the simulated K4 (sim_k4.py) advertising on hci1.
//
// The module is driven exactly as the script host drives it: through invoke() with the method's
// index and its argument values, with the host's GLib main queue, and with an event sink that
// records what would reach the script side. Nothing here fakes the radio: every answer comes
// from bluetoothd, the kernel and the other virtual controller.
//
// The tests share one module (one application run) and follow one another in file order, as a
// user's session would: each one first brings the link into the state it starts from.

#include <gtest/gtest.h>
#include <glib.h>

#include <chrono>
#include <deque>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <memory>
#include <optional>
#include <ostream>
#include <string>
#include <vector>

#include "ble/PavluneBleModule.h"
#include "ble/bluez/BluezCentralFactory.h"
#include "common/Base64.h"
#include "common/Promise.h"
#include "common/Value.h"
#include "host/GlibMainQueue.h"

namespace k4 {

// Readable values in failure messages.
void PrintTo(const Value& value, std::ostream* out);

}  // namespace k4

namespace k4::radio {
namespace {

using namespace std::chrono_literals;
using ble::PavluneBleModule;

// Method indexes in the module's declared order, as the script host calls them.
enum Method : std::size_t {
  kStartScan = 0,
  kStopScan,
  kConnect,
  kDisconnect,
  kSetHighPriority,
  kWriteRxTx,
  kWriteOta,
};

// Software emulation makes the guest several times slower than hardware; these bounds only stop
// a stuck test, they assert nothing about speed.
constexpr auto kScanWait = 30s;
constexpr auto kCallWait = 20s;  // above the module's own 10-second connect time-out
constexpr auto kEventWait = 10s;

// The simulated K4: it echoes data writes, acknowledges firmware writes with 0x06 + the bytes,
// and reports a battery level of 87 (0x57).
constexpr const char* kDataPayload = "AQID";           // 01 02 03
constexpr const char* kUnackedPayload = "ECA=";        // 10 20
constexpr const char* kOtaPayload = "qg==";            // AA
constexpr const char* kOtaAcknowledgement = "Bqo=";    // 06 AA
constexpr const char* kBatteryLevel = "Vw==";          // 57
constexpr const char* kRefusedPayload = "7w==";        // EF: the K4 refuses it
constexpr const char* kUnknownDevice = "0F0F0F0F-0000-5000-8000-000000000000";

struct Event {
  std::string name;
  ValueMap body;
  int sequence;
};

struct CallResult {
  bool settled = false;
  Outcome outcome;
  int sequence = 0;
};

std::string describe(const Value& value);

std::string describe(const ValueMap& map) {
  std::string text = "{";
  for (const auto& [key, value] : map) {
    if (text.size() > 1) text += ", ";
    text += key + ": " + describe(value);
  }
  return text + "}";
}

std::string describe(const Value& value) {
  if (value.isNull()) return "null";
  if (value.isBool()) return value.asBool() ? "true" : "false";
  if (value.isInt()) return std::to_string(value.asInt());
  if (value.isString()) return "\"" + value.asString() + "\"";
  return describe(value.asMap());
}

// One application run: the module, the main loop it lives on, and what reached the script side.
class Session {
 public:
  Session()
      : module_(PavluneBleModule::create(queue_, ble::bluez::bluezCentralFactory(queue_))) {
    module_->setEventSink([this](const std::string& name, ValueMap body) {
      std::printf("  event %s %s\n", name.c_str(), describe(body).c_str());
      std::fflush(stdout);
      events_.push_back({name, std::move(body), ++sequence_});
    });
    module_->startObserving();
  }

  ~Session() {
    module_.reset();
    // Let the central's pending D-Bus work wind down before the main context goes away.
    runFor(200ms);
  }

  /// Calls a method as the script host does; the result fills in when the promise settles.
  std::shared_ptr<CallResult> start(Method method, std::vector<Value> args = {}) {
    auto result = std::make_shared<CallResult>();
    Promise promise([this, result](Outcome outcome) {
      result->settled = true;
      result->outcome = std::move(outcome);
      result->sequence = ++sequence_;
    });
    module_->invoke(method, std::move(args), promise);
    return result;
  }

  /// Calls a method as the script host does and waits for its promise.
  CallResult call(Method method, std::vector<Value> args = {},
                  std::chrono::milliseconds wait = kCallWait) {
    auto result = start(method, std::move(args));
    runUntil([&] { return result->settled; }, wait);
    return *result;
  }

  /// Waits for an event after `since` (a sequence number) that `match` accepts.
  const Event* waitForEvent(const std::function<bool(const Event&)>& match,
                            std::chrono::milliseconds wait = kEventWait, int since = 0) {
    const Event* found = nullptr;
    runUntil(
        [&] {
          for (const auto& e : events_) {
            if (e.sequence > since && match(e)) {
              found = &e;
              return true;
            }
          }
          return false;
        },
        wait);
    return found;
  }

  const Event* waitForNotify(const std::string& channel, const std::string& base64, int since,
                             std::chrono::milliseconds wait = kEventWait) {
    return waitForEvent(
        [&](const Event& e) {
          return e.name == "onNotify" && e.body.at("channel").asString() == channel &&
                 e.body.at("base64").asString() == base64;
        },
        wait, since);
  }

  const Event* waitForConnectionState(bool connected, int since,
                                      std::chrono::milliseconds wait = kEventWait) {
    return waitForEvent(
        [&](const Event& e) {
          return e.name == "onConnectionState" && e.body.at("connected").asBool() == connected;
        },
        wait, since);
  }

  bool sawLog(const std::string& message, int since) const {
    for (const auto& e : events_) {
      if (e.sequence > since && e.name == "onLog" && e.body.at("message").asString() == message) {
        return true;
      }
    }
    return false;
  }

  int mark() const { return sequence_; }

  void runFor(std::chrono::milliseconds span) {
    runUntil([] { return false; }, span);
  }

  void runUntil(const std::function<bool()>& done, std::chrono::milliseconds wait) {
    bool expired = false;
    guint timer = g_timeout_add(static_cast<guint>(wait.count()), &Session::expire, &expired);
    while (!done() && !expired) g_main_context_iteration(nullptr, TRUE);
    if (!expired) g_source_remove(timer);
  }

  /// The device id of the K4, found by scanning once per session.
  std::string deviceId;
  std::string deviceName;

 private:
  static gboolean expire(gpointer flag) {
    *static_cast<bool*>(flag) = true;
    return G_SOURCE_REMOVE;
  }

  host::GlibMainQueue queue_;
  std::shared_ptr<PavluneBleModule> module_;
  std::deque<Event> events_;  // a deque: pointers handed out stay valid as events arrive
  int sequence_ = 0;
};

// Runs k4ctl, the guest helper that acts on the K4's controller or on our own.
void radioControl(const std::string& arguments) {
  const char* tool = std::getenv("K4_RADIO_CTL");
  ASSERT_NE(tool, nullptr) << "run through guest-session.sh";
  // Bounded: the main loop waits while it runs, so a helper that never returns would stall every
  // remaining test until the guest's budget runs out, with no word of which step hung.
  const std::string command = "timeout 30 " + std::string(tool) + " " + arguments;
  std::printf("  $ k4ctl %s\n", arguments.c_str());
  std::fflush(stdout);
  ASSERT_EQ(std::system(command.c_str()), 0) << command;
}

class RadioLink : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { session_ = new Session(); }
  static void TearDownTestSuite() {
    delete session_;
    session_ = nullptr;
  }

  Session& s() { return *session_; }

  /// Scans until the K4 is reported, unless this session already knows it.
  void ensureKnown() {
    if (!s().deviceId.empty()) return;
    const int since = s().mark();
    CallResult scan = s().call(kStartScan);
    ASSERT_TRUE(scan.settled);
    ASSERT_TRUE(scan.outcome.resolved) << scan.outcome.code << " " << scan.outcome.message;
    const Event* found = s().waitForEvent(
        [](const Event& e) {
          return e.name == "onScanResult" && e.body.at("name").asString().rfind("PV_K4", 0) == 0;
        },
        kScanWait, since);
    ASSERT_NE(found, nullptr) << "no K4 reported by the scan";
    s().deviceId = found->body.at("id").asString();
    s().deviceName = found->body.at("name").asString();
    s().call(kStopScan);
  }

  /// Connects unless the link is already up (connecting again would answer true at once).
  void ensureConnected() {
    ensureKnown();
    if (::testing::Test::HasFatalFailure()) return;
    CallResult connect = s().call(kConnect, {s().deviceId});
    ASSERT_TRUE(connect.settled) << "connect never settled";
    ASSERT_EQ(connect.outcome.value, Value(true));
  }

  static Session* session_;
};

Session* RadioLink::session_ = nullptr;

// Another program discovering first (a settings panel): bluetoothd already holds the K4 with its
// signal strength when we start, and only announces it again when something about it changes.
TEST_F(RadioLink, ScanReportsTheK4ThatAnotherProgramIsAlreadyDiscovering) {
  radioControl("other-scan on");
  s().runFor(5s);  // long enough for bluetoothd to have seen the K4 under emulation
  const int since = s().mark();
  CallResult scan = s().call(kStartScan);
  ASSERT_TRUE(scan.settled);
  EXPECT_TRUE(scan.outcome.resolved) << scan.outcome.code << " " << scan.outcome.message;
  const Event* found = s().waitForEvent(
      [](const Event& e) {
        return e.name == "onScanResult" && e.body.at("name").asString().rfind("PV_K4", 0) == 0;
      },
      kScanWait, since);
  EXPECT_NE(found, nullptr) << "the K4 bluetoothd already listed was not reported";
  s().call(kStopScan);
  radioControl("other-scan off");
}

TEST_F(RadioLink, ScanReportsTheK4WithItsNameAndAnIdAndNoInventedSignalStrength) {
  const int since = s().mark();
  CallResult scan = s().call(kStartScan);
  ASSERT_TRUE(scan.settled);
  ASSERT_TRUE(scan.outcome.resolved) << scan.outcome.code << " " << scan.outcome.message;
  EXPECT_TRUE(scan.outcome.value.isNull());

  const Event* found = s().waitForEvent(
      [](const Event& e) {
        return e.name == "onScanResult" && e.body.at("name").asString().rfind("PV_K4", 0) == 0;
      },
      kScanWait, since);
  ASSERT_NE(found, nullptr) << "no K4 reported by the scan";
  const std::string id = found->body.at("id").asString();
  EXPECT_EQ(id.size(), 36u);
  EXPECT_EQ(id.find_first_of("abcdef"), std::string::npos) << id;
  EXPECT_EQ(found->body.at("name"), Value("PV_K4_SIM01"));
  // The virtual controllers report no signal strength (127); a reported one must be plausible.
  if (auto rssi = found->body.find("rssi"); rssi != found->body.end()) {
    EXPECT_GE(rssi->second.asInt(), -119);
    EXPECT_LE(rssi->second.asInt(), -1);
  }
  s().deviceId = id;
  s().deviceName = found->body.at("name").asString();

  EXPECT_TRUE(s().call(kStopScan).outcome.value.isNull());
}

TEST_F(RadioLink, ConnectResolvesTrueRightAfterTheConnectedEvent) {
  ensureKnown();
  ASSERT_FALSE(HasFatalFailure());
  const int since = s().mark();
  CallResult connect = s().call(kConnect, {s().deviceId});
  ASSERT_TRUE(connect.settled) << "connect never settled";
  ASSERT_EQ(connect.outcome.value, Value(true));

  const Event* state = s().waitForConnectionState(true, since, 0ms);
  ASSERT_NE(state, nullptr) << "no onConnectionState before the promise";
  EXPECT_LT(state->sequence, connect.sequence);
  EXPECT_EQ(state->body.at("id"), Value(s().deviceId));
  EXPECT_EQ(state->body.at("name"), Value(s().deviceName));

  // Connecting again to the ready link answers at once, again after the event.
  const int again = s().mark();
  CallResult second = s().call(kConnect, {s().deviceId});
  EXPECT_EQ(second.outcome.value, Value(true));
  EXPECT_NE(s().waitForConnectionState(true, again, 0ms), nullptr);
}

TEST_F(RadioLink, DataWriteWithResponseIsConfirmedAndEchoed) {
  ensureConnected();
  ASSERT_FALSE(HasFatalFailure());
  const int since = s().mark();
  CallResult write = s().call(kWriteRxTx, {kDataPayload, true});
  ASSERT_TRUE(write.settled) << "the device's confirmation never came";
  EXPECT_EQ(write.outcome.value, Value(true));
  EXPECT_NE(s().waitForNotify("rxtx", kDataPayload, since), nullptr);
}

TEST_F(RadioLink, DataWriteWithoutResponseGoesOutAndComesBackAsNotification) {
  ensureConnected();
  ASSERT_FALSE(HasFatalFailure());
  const int since = s().mark();
  CallResult write = s().call(kWriteRxTx, {kUnackedPayload, false});
  ASSERT_TRUE(write.settled);
  EXPECT_EQ(write.outcome.value, Value(true));
  EXPECT_NE(s().waitForNotify("rxtx", kUnackedPayload, since), nullptr);
}

TEST_F(RadioLink, FirmwareWriteIsConfirmedAndAcknowledged) {
  ensureConnected();
  ASSERT_FALSE(HasFatalFailure());
  const int since = s().mark();
  CallResult write = s().call(kWriteOta, {kOtaPayload});
  ASSERT_TRUE(write.settled);
  EXPECT_EQ(write.outcome.value, Value(true));
  EXPECT_NE(s().waitForNotify("ota", kOtaAcknowledgement, since), nullptr);
}

TEST_F(RadioLink, BatteryLevelArrivesAsNotification) {
  ensureConnected();
  ASSERT_FALSE(HasFatalFailure());
  // The K4 reports its level every few seconds while subscribed.
  EXPECT_NE(s().waitForNotify("battery", kBatteryLevel, 0), nullptr);
}

TEST_F(RadioLink, PayloadLongerThanTheDefaultPacketGoesOutWhole) {
  ensureConnected();
  ASSERT_FALSE(HasFatalFailure());
  // 200 bytes: far more than the 20 of an unnegotiated link, well within one negotiated packet,
  // so the echo shows whether the bytes arrived as one write.
  std::vector<std::uint8_t> bytes(200);
  for (std::size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<std::uint8_t>(i);
  const std::string payload = base64::encode(bytes);
  for (bool withResponse : {true, false}) {
    SCOPED_TRACE(withResponse ? "with response" : "without response");
    const int since = s().mark();
    EXPECT_EQ(s().call(kWriteRxTx, {payload, withResponse}).outcome.value, Value(true));
    EXPECT_NE(s().waitForNotify("rxtx", payload, since), nullptr);
  }
}

TEST_F(RadioLink, AwaitedWritesWithoutResponseComeBackInOrder) {
  ensureConnected();
  ASSERT_FALSE(HasFatalFailure());
  const int since = s().mark();
  std::vector<std::string> sent;
  for (std::uint8_t i = 0; i < 20; ++i) {
    const std::vector<std::uint8_t> bytes = {0x42, i};
    sent.push_back(base64::encode(bytes));
    ASSERT_EQ(s().call(kWriteRxTx, {sent.back(), false}).outcome.value, Value(true)) << int(i);
  }
  ASSERT_NE(s().waitForNotify("rxtx", sent.back(), since), nullptr);
  std::vector<std::string> echoed;
  for (const Event* e = s().waitForEvent([](const Event&) { return true; }, 0ms, since); e;
       e = s().waitForEvent([](const Event&) { return true; }, 0ms, e->sequence)) {
    if (e->name == "onNotify" && e->body.at("channel").asString() == "rxtx") {
      echoed.push_back(e->body.at("base64").asString());
    }
  }
  EXPECT_EQ(echoed, sent);
}

// Refusal is tried on the firmware channel: for a characteristic that also takes writes without
// response (the data channel), the simulated K4's own bluetoothd confirms a write request before
// the K4 has answered it, so only the firmware channel lets the K4 decide.
//
// A write left waiting for the K4 while the link goes is not tried here: bluetoothd 5.66 on the
// K4's side then crashes (its write completes on a server freed with the link), which would end
// every test after it. The D-Bus layer covers that case.
// The K4 publishes its table again while connected (after a firmware update): its bluetoothd
// indicates Service Changed, ours removes the GATT objects and exports them again. The link keeps
// its channels and subscriptions without a new connection event.
TEST_F(RadioLink, TheK4RepublishingItsTableKeepsTheLinkAndItsChannels) {
  ensureConnected();
  ASSERT_FALSE(HasFatalFailure());
  const int since = s().mark();
  radioControl("republish");
  s().runFor(8s);  // bluetoothd discovers the table again, seconds under emulation
  CallResult write = s().call(kWriteRxTx, {kDataPayload, true});
  ASSERT_TRUE(write.settled);
  EXPECT_EQ(write.outcome.value, Value(true));
  EXPECT_NE(s().waitForNotify("rxtx", kDataPayload, since), nullptr) << "no echo after the re-publication";
  EXPECT_EQ(s().call(kWriteOta, {kOtaPayload}).outcome.value, Value(true));
  EXPECT_EQ(s().waitForConnectionState(false, since, 0ms), nullptr);
  EXPECT_EQ(s().waitForConnectionState(true, since, 0ms), nullptr);
}

TEST_F(RadioLink, WriteTheK4RefusesResolvesFalseAndTheLinkStays) {
  ensureConnected();
  ASSERT_FALSE(HasFatalFailure());
  EXPECT_EQ(s().call(kWriteOta, {kRefusedPayload}).outcome.value, Value(false));
  EXPECT_EQ(s().call(kWriteOta, {kOtaPayload}).outcome.value, Value(true));
}

TEST_F(RadioLink, UndecodablePayloadIsRefusedOnALiveLink) {
  ensureConnected();
  ASSERT_FALSE(HasFatalFailure());
  EXPECT_EQ(s().call(kWriteRxTx, {"AQID\n", true}).outcome.value, Value(false));
  EXPECT_EQ(s().call(kWriteOta, {"not base64!"}).outcome.value, Value(false));
  // The link is still good afterwards.
  EXPECT_EQ(s().call(kWriteRxTx, {kDataPayload, true}).outcome.value, Value(true));
}

TEST_F(RadioLink, DisconnectReportsTheLinkDownAndStopsWrites) {
  ensureConnected();
  ASSERT_FALSE(HasFatalFailure());
  const int since = s().mark();
  CallResult disconnect = s().call(kDisconnect);
  ASSERT_TRUE(disconnect.settled);
  EXPECT_TRUE(disconnect.outcome.value.isNull());
  const Event* down = s().waitForConnectionState(false, since, 0ms);
  ASSERT_NE(down, nullptr) << "disconnect sent no onConnectionState";
  EXPECT_LT(down->sequence, disconnect.sequence);
  EXPECT_EQ(down->body.at("id"), Value(s().deviceId));
  EXPECT_EQ(s().call(kWriteRxTx, {kDataPayload, true}).outcome.value, Value(false));
  EXPECT_EQ(s().call(kWriteOta, {kOtaPayload}).outcome.value, Value(false));
  // The central's own report of the ended link follows; with no link active it passes through as
  // a second event for the same device.
  const Event* report = s().waitForConnectionState(false, down->sequence, 5s);
  EXPECT_NE(report, nullptr) << "no disconnection report after disconnect";
  if (report) {
    EXPECT_EQ(report->body.at("id"), Value(s().deviceId));
  }
}

TEST_F(RadioLink, ReconnectsWithoutANewScan) {
  ensureKnown();
  ASSERT_FALSE(HasFatalFailure());
  CallResult connect = s().call(kConnect, {s().deviceId});
  ASSERT_TRUE(connect.settled);
  EXPECT_EQ(connect.outcome.value, Value(true));
  EXPECT_EQ(s().call(kWriteRxTx, {kDataPayload, true}).outcome.value, Value(true));
}

TEST_F(RadioLink, TheK4EndingTheLinkIsReportedAsLinkLoss) {
  ensureConnected();
  ASSERT_FALSE(HasFatalFailure());
  const int since = s().mark();
  radioControl("drop-link");
  const Event* down = s().waitForConnectionState(false, since);
  ASSERT_NE(down, nullptr) << "link loss not reported";
  EXPECT_EQ(down->body.at("id"), Value(s().deviceId));
  EXPECT_EQ(s().call(kWriteRxTx, {kDataPayload, true}).outcome.value, Value(false));

  // The K4 advertises again once its link is gone; the same id connects.
  CallResult again = s().call(kConnect, {s().deviceId});
  EXPECT_EQ(again.outcome.value, Value(true));
}

TEST_F(RadioLink, UnknownDeviceIsRefusedWithALogLine) {
  const int since = s().mark();
  EXPECT_EQ(s().call(kConnect, {kUnknownDevice}).outcome.value, Value(false));
  EXPECT_TRUE(s().sawLog("未找到已缓存设备，请重新扫描绑定", since));
  EXPECT_EQ(s().call(kConnect, {"not-a-device-id"}).outcome.value, Value(false));
}

TEST_F(RadioLink, ConnectTimesOutWhileTheK4IsOffAndWorksOnceItIsBack) {
  ensureKnown();
  ASSERT_FALSE(HasFatalFailure());
  s().call(kDisconnect);
  radioControl("peripheral off");
  const int since = s().mark();
  CallResult connect = s().call(kConnect, {s().deviceId});
  ASSERT_TRUE(connect.settled) << "the connect time-out never fired";
  EXPECT_EQ(connect.outcome.value, Value(false));
  EXPECT_TRUE(s().sawLog("连接超时 (10s)，请确认 K4 已唤醒", since));

  // bluetoothd must have let go of the cancelled attempt: the next one connects.
  radioControl("peripheral on");
  s().runFor(1s);
  EXPECT_EQ(s().call(kConnect, {s().deviceId}).outcome.value, Value(true));
}

TEST_F(RadioLink, TheK4SwitchingOffIsReportedAsLinkLossAndItComesBack) {
  ensureConnected();
  ASSERT_FALSE(HasFatalFailure());
  const int since = s().mark();
  radioControl("peripheral off");
  const Event* down = s().waitForConnectionState(false, since);
  EXPECT_NE(down, nullptr) << "the K4 switching off was not reported";
  EXPECT_EQ(s().call(kWriteRxTx, {kDataPayload, false}).outcome.value, Value(false));

  radioControl("peripheral on");
  s().runFor(1s);
  CallResult again = s().call(kConnect, {s().deviceId});
  EXPECT_EQ(again.outcome.value, Value(true));
}

TEST_F(RadioLink, RadioSwitchedOffDuringAnAttemptEndsItAtOnce) {
  ensureKnown();
  ASSERT_FALSE(HasFatalFailure());
  s().call(kDisconnect);
  radioControl("peripheral off");  // the attempt cannot complete by itself
  const int since = s().mark();
  auto connect = s().start(kConnect, {s().deviceId});
  s().runFor(1s);
  ASSERT_FALSE(connect->settled);
  radioControl("central off");
  s().runUntil([&] { return connect->settled; }, kCallWait);
  ASSERT_TRUE(connect->settled);
  EXPECT_EQ(connect->outcome.value, Value(false));
  // Ended by the radio going off, not by the time-out.
  EXPECT_FALSE(s().sawLog("连接超时 (10s)，请确认 K4 已唤醒", since));

  radioControl("central on");
  radioControl("peripheral on");
  // Until bluetoothd announces the powered radio, connect is refused as "not ready"; any other
  // outcome is the answer.
  CallResult again;
  for (int i = 0; i < 20; ++i) {
    const int attempt = s().mark();
    again = s().call(kConnect, {s().deviceId});
    if (again.outcome.value == Value(true) || !s().sawLog("蓝牙未就绪，无法连接", attempt)) break;
    s().runFor(500ms);
  }
  EXPECT_EQ(again.outcome.value, Value(true));
}

TEST_F(RadioLink, RadioSwitchedOffAndOnIsFollowed) {
  ensureConnected();
  ASSERT_FALSE(HasFatalFailure());
  const int since = s().mark();
  radioControl("central off");
  EXPECT_NE(s().waitForConnectionState(false, since), nullptr)
      << "switching the radio off did not end the link";
  s().runFor(1s);

  CallResult scan = s().call(kStartScan);
  ASSERT_TRUE(scan.settled);
  EXPECT_FALSE(scan.outcome.resolved);
  EXPECT_EQ(scan.outcome.code, "BLE_OFF");
  EXPECT_EQ(scan.outcome.message, "蓝牙未开启，请先打开系统蓝牙");

  const int refused = s().mark();
  CallResult connect = s().call(kConnect, {s().deviceId});
  EXPECT_EQ(connect.outcome.value, Value(false));
  EXPECT_TRUE(s().sawLog("蓝牙未就绪，无法连接", refused));
  EXPECT_EQ(s().call(kWriteRxTx, {kDataPayload, true}).outcome.value, Value(false));

  radioControl("central on");
  // bluetoothd announces the powered adapter a moment after it answers k4ctl; until then the radio
  // is still off and startScan says so, as it should.
  const int back = s().mark();
  CallResult rescan;
  for (int i = 0; i < 20; ++i) {
    rescan = s().call(kStartScan);
    if (!rescan.settled || rescan.outcome.resolved || rescan.outcome.code != "BLE_OFF") break;
    s().runFor(500ms);
  }
  ASSERT_TRUE(rescan.settled);
  EXPECT_TRUE(rescan.outcome.resolved) << rescan.outcome.code;
  EXPECT_NE(s().waitForEvent([](const Event& e) { return e.name == "onScanResult"; }, kScanWait,
                             back),
            nullptr);
  s().call(kStopScan);
  CallResult reconnect = s().call(kConnect, {s().deviceId});
  EXPECT_EQ(reconnect.outcome.value, Value(true));
  EXPECT_EQ(s().call(kWriteRxTx, {kDataPayload, true}).outcome.value, Value(true));
  s().call(kDisconnect);
}

TEST_F(RadioLink, ReconnectsAfterBluezHasForgottenTheUnpairedDevice) {
  ensureKnown();
  ASSERT_FALSE(HasFatalFailure());
  s().call(kDisconnect);
  // bluetoothd drops an unpaired device that is neither connected nor seen for 30 seconds
  // (TemporaryTimeout); the module still knows the id, and the K4 still advertises.
  s().runFor(40s);
  CallResult connect = s().call(kConnect, {s().deviceId});
  ASSERT_TRUE(connect.settled);
  EXPECT_EQ(connect.outcome.value, Value(true));
  s().call(kDisconnect);
}

}  // namespace
}  // namespace k4::radio

void k4::PrintTo(const Value& value, std::ostream* out) { *out << radio::describe(value); }
