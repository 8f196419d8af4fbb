// Throughput of the BlueZ path, against the fake BlueZ on a private bus:
//  1. notifications: fake → dbus-daemon → BluezCentral → PavluneBleModule → event sink, beside
//     the rate at which the fake sends them (what the fake and the bus deliver at most); then a
//     steady 2,000/s stream, with this process's CPU per notification split by thread;
//  2. writes without response through the module against a fake that drains at a fixed rate,
//     beside that rate, with the largest number of writes ever outstanding at the fake and how
//     long its queue stood empty;
//  3. the window measurement: writes/s through BluezCentral for several window sizes, against a
//     fake that answers at once as bluetoothd does;
//  4. awaited writes without response through the module against that fake, each resolved on
//     bluetoothd's answer, beside the earlier behaviour (resolved once queued in this process);
//  5. this process's memory while scanning through 20,000 advertisers that are not K4s.

#include <sys/resource.h>

#include <cstdio>
#include <fstream>
#include <map>
#include <memory>
#include <optional>
#include <set>

#include "../../tests/dbus/bluez/FakeBluez.h"
#include "ble/PavluneBleModule.h"
#include "ble/bluez/BluezCentral.h"
#include "ble/bluez/BluezCentralFactory.h"
#include "ble/bluez/BluezPeripheral.h"
#include "ble/bluez/DeviceId.h"
#include "host/GlibMainQueue.h"

using namespace k4;
using namespace k4::testing;
using std::chrono::milliseconds;

namespace {

const std::string kK4Id = "858FE8A1-BF14-5310-AB82-37F26C5DCF7D";

double seconds() { return g_get_monotonic_time() / 1e6; }

struct Stack {
  std::unique_ptr<FakeBluez> fake;
  host::GlibMainQueue queue;
  std::shared_ptr<ble::PavluneBleModule> module;
  long notifyEvents = 0;
  std::set<std::string> scanned;

  explicit Stack(ble::bluez::BluezOptions options = {}) {
    fake = std::make_unique<FakeBluez>(k4Scene());
    module = ble::PavluneBleModule::create(queue, ble::bluez::bluezCentralFactory(queue, options));
    module->setEventSink([this](const std::string& name, const ValueMap& body) {
      if (name == "onNotify") ++notifyEvents;
      if (name == "onScanResult") scanned.insert(body.at("id").asString());
    });
    module->startObserving();
  }
  ~Stack() {
    module.reset();
    runFor(milliseconds(20));
  }
  std::optional<Outcome> settle(const std::function<void(Promise)>& call) {
    auto out = std::make_shared<std::optional<Outcome>>();
    call(Promise([out](Outcome o) { *out = std::move(o); }));
    runUntil([&] { return out->has_value(); }, std::chrono::seconds(30));
    return *out;
  }
  bool connect() {
    settle([&](Promise p) { module->startScan(p); });
    runUntil([&] { return module->knownDeviceCount() > 0; });
    auto o = settle([&](Promise p) { module->connect(kK4Id, p); });
    return o && o->value == Value(true);
  }
};

double cpuSeconds() {
  rusage u{};
  getrusage(RUSAGE_SELF, &u);
  return u.ru_utime.tv_sec + u.ru_utime.tv_usec / 1e6 + u.ru_stime.tv_sec + u.ru_stime.tv_usec / 1e6;
}

// CPU time of each of this process's threads by name (GDBus's is "gdbus"), in seconds, from
// /proc/self/task/*/schedstat (nanoseconds on the CPU).
std::map<std::string, double> threadCpu() {
  std::map<std::string, double> out;
  GDir* dir = g_dir_open("/proc/self/task", 0, nullptr);
  if (!dir) return out;
  while (const gchar* tid = g_dir_read_name(dir)) {
    const std::string base = std::string("/proc/self/task/") + tid;
    std::ifstream comm(base + "/comm"), sched(base + "/schedstat");
    std::string name;
    double ns = 0;
    if (std::getline(comm, name) && (sched >> ns)) out[name] += ns / 1e9;
  }
  g_dir_close(dir);
  return out;
}

GDBusConnection* openBus(const std::string& address) {
  return g_dbus_connection_new_for_address_sync(
      address.c_str(),
      static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                        G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
      nullptr, nullptr, nullptr);
}

void onBurstSent(GObject* source, GAsyncResult* result, gpointer sentAt) {
  GVariant* reply = g_dbus_connection_call_finish(G_DBUS_CONNECTION(source), result, nullptr);
  if (reply) g_variant_unref(reply);
  *static_cast<double*>(sentAt) = seconds();
}

void benchNotifications(std::uint32_t count, std::uint32_t size) {
  Stack s;
  if (!s.connect()) {
    std::printf("notifications: connect failed\n");
    return;
  }
  GDBusConnection* control = openBus(s.fake->address());
  // The fake answers Burst once it has sent every signal: that is the peer, the rate at which
  // the fake and the bus deliver. Beside it: the rate at which events reach the module's sink,
  // and this process's CPU per event (GDBus's thread included), which says how many
  // notifications per second the client side could take on one core.
  double sentAt = 0;
  const double cpu0 = cpuSeconds();
  const double start = seconds();
  g_dbus_connection_call(control, "org.bluez", "/", "org.bluez.Mock", "Burst",
                         g_variant_new("(ssuu)", kK4Path, "data", count, size), nullptr, G_DBUS_CALL_FLAGS_NONE,
                         600000, nullptr, onBurstSent, &sentAt);
  runUntil([&] { return s.notifyEvents >= count && sentAt > 0; }, std::chrono::seconds(120));
  const double linkWall = seconds() - start;
  const double linkCpu = cpuSeconds() - cpu0;
  const double sendRate = count / ((sentAt > 0 ? sentAt : seconds()) - start);
  const double linkRate = s.notifyEvents / linkWall;
  std::printf("notifications (%u x %u bytes)\n", count, size);
  std::printf("  %-44s %10.0f /s\n", "fake sends through dbus-daemon (peer)", sendRate);
  std::printf("  %-44s %10.0f /s  (%ld events)  ratio %.2f\n", "fake -> BluezCentral -> module -> onNotify",
              linkRate, s.notifyEvents, linkRate / sendRate);
  std::printf("  %-44s %10.1f us/event -> %.0f events/s of one core\n", "client CPU (all threads)",
              linkCpu / s.notifyEvents * 1e6, s.notifyEvents / linkCpu);
  g_dbus_connection_close_sync(control, nullptr, nullptr);
  g_object_unref(control);
}

// A steady stream, as a K4 sends it: `rate` notifications a second for `secs` seconds (the fake
// sends the ones due every 5 ms). At such a rate the main loop and GDBus's thread wake for nearly
// every notification, which a burst hides; the figure is this process's CPU per notification
// over the whole stream.
void benchSteadyNotifications(std::uint32_t rate, std::uint32_t secs) {
  Stack s;
  if (!s.connect()) {
    std::printf("steady notifications: connect failed\n");
    return;
  }
  const long count = static_cast<long>(rate) * secs;
  const auto threads0 = threadCpu();
  const double cpu0 = cpuSeconds();
  const double start = seconds();
  s.fake->command("Stream", g_variant_new("(ssuuu)", kK4Path, "data", rate, secs, 20u));
  runUntil([&] { return s.notifyEvents >= count; }, std::chrono::seconds(secs * 3 + 10));
  const double wall = seconds() - start;
  const double cpu = cpuSeconds() - cpu0;
  const auto threads = threadCpu();
  std::printf("steady notifications (%u/s for %u s, 20 bytes)\n", rate, secs);
  std::printf("  %-44s %10ld of %ld in %.2f s\n", "delivered to onNotify", s.notifyEvents, count, wall);
  std::printf("  %-44s %10.1f us/event -> %.1f %% of a core\n", "client CPU (all threads)",
              cpu / s.notifyEvents * 1e6, cpu / wall * 100);
  // Threads that started during the stream count from zero.
  for (const auto& [name, total] : threads) {
    const double used = total - (threads0.count(name) ? threads0.at(name) : 0.0);
    if (used / s.notifyEvents * 1e6 >= 0.1)
      std::printf("    %-42s %10.1f us/event\n", ("thread " + name).c_str(), used / s.notifyEvents * 1e6);
  }
}

// The script's pattern: `count` writes without response, each awaited before the next; returns
// once the fake holds every one, with how many resolved true.
int awaitEachWrite(Stack& s, int count) {
  int ok = 0;
  for (int i = 0; i < count; ++i) {
    auto o = s.settle([&](Promise p) { s.module->writeRxTx("AAECAwQFBgcICQoLDA0ODxAREhM=", false, p); });
    if (o && o->value == Value(true)) ++ok;
  }
  runUntil([&] { return s.fake->stats()["commands_data"] >= static_cast<std::uint32_t>(count); });
  return ok;
}

void benchWrites(int drainPerSecond, int count, int window) {
  Stack s({.writeWindow = window});
  if (!s.connect()) {
    std::printf("writes: connect failed\n");
    return;
  }
  s.fake->setFault(kK4Path, "drain_per_s", g_variant_new_int32(drainPerSecond));
  const double start = seconds();
  // The last ones still drain at the fake's pace.
  const int ok = awaitEachWrite(s, count);
  const double elapsed = seconds() - start;
  auto stats = s.fake->stats();
  std::printf("writes without response (%d, fake drains %d/s, window %d)\n", count, drainPerSecond, window);
  std::printf("  %-44s %10d /s\n", "fake drain rate (peer)", drainPerSecond);
  std::printf("  %-44s %10.0f /s  ratio %.2f  (%d resolved true)\n", "writeRxTx without response, awaited",
              ok / elapsed, ok / elapsed / drainPerSecond, ok);
  std::printf("  %-44s %10u     (window %d)\n", "most writes outstanding at the fake", stats["max_outstanding_commands"],
              window);
  std::printf("  %-44s %10u ms of %.0f ms\n", "fake queue empty between writes", stats["drain_idle_ms_data"],
              elapsed * 1000);
}

// Writes through BluezCentral directly, as fast as the window lets them go, against a fake that
// answers each at once (bluetoothd queues the PDU and replies): writes/s per window size.
void benchWindow(const std::vector<int>& windows, int count) {
  std::printf("window measurement (%d writes of 20 bytes, fake answers at once)\n", count);
  double best = 0;
  std::vector<std::pair<int, double>> rates;
  for (int window : windows) {
    Stack s({.writeWindow = window});
    if (!s.connect()) continue;
    auto peripheral = s.module->currentPeripheral();
    // Reach the characteristic the module found, through the interface the module uses.
    std::shared_ptr<ble::Characteristic> rxtx;
    for (const auto& svc : peripheral->services().value_or(std::vector<std::shared_ptr<ble::Service>>{}))
      for (const auto& c : svc->characteristics().value_or(std::vector<std::shared_ptr<ble::Characteristic>>{}))
        if (c->uuid() == Uuid::fromShort(0x1F1F)) rxtx = c;
    const ble::Bytes payload(20, 0x5a);
    const double start = seconds();
    int sent = 0;
    while (sent < count) {
      if (peripheral->canSendWriteWithoutResponse()) {
        peripheral->writeValue(payload, rxtx, ble::WriteType::WithoutResponse);
        ++sent;
      } else {
        g_main_context_iteration(nullptr, TRUE);
      }
    }
    runUntil([&] { return peripheral->canSendWriteWithoutResponse(); });
    const double rate = count / (seconds() - start);
    rates.emplace_back(window, rate);
    best = std::max(best, rate);
  }
  for (auto [window, rate] : rates)
    std::printf("  window %-3d %10.0f writes/s  ratio to best %.2f\n", window, rate, rate / best);
}

// The script's pattern against a fake that answers every write at once: each write awaited
// before the next. `queued` reproduces the earlier behaviour, where the promise resolved as soon
// as the write was queued in this process, before bluetoothd had answered.
double awaitedWrites(int count, bool queued) {
  Stack s({.acceptWritesWhenQueued = queued});
  double rate = 0;
  if (s.connect()) {
    const double start = seconds();
    // Both end when the fake has every write, so the earlier behaviour's queue is counted too.
    rate = awaitEachWrite(s, count) / (seconds() - start);
  }
  return rate;
}

void benchAwaitedWrites(int count, int rounds) {
  std::printf("awaited writes without response (%d x 20 bytes, fake answers at once, best of %d)\n", count, rounds);
  double before = 0, now = 0;
  for (int r = 0; r < rounds; ++r) {
    before = std::max(before, awaitedWrites(count, true));
    now = std::max(now, awaitedWrites(count, false));
  }
  std::printf("  %-44s %10.0f /s  (peer)\n", "resolved once queued here (earlier)", before);
  std::printf("  %-44s %10.0f /s  ratio %.2f\n", "resolved on bluetoothd's answer (now)", now, now / before);
}

long rssKb() {
  std::ifstream status("/proc/self/status");
  std::string key;
  long value = 0;
  while (status >> key) {
    if (key == "VmRSS:") {
      status >> value;
      return value;
    }
    status.ignore(1 << 16, '\n');
  }
  return 0;
}

// Advertisers that are not K4s (phones rotating their addresses), as bluetoothd reports them and
// forgets them again. They come in batches of 500, each followed by a K4 whose report says the
// batch has been handled: bluetoothd reports at radio pace, never thousands in one burst, and a
// burst would only measure how far this process's queue of reports can fall behind.
void benchScanMemory(int total, int live) {
  Stack s;
  s.settle([&](Promise p) { s.module->startScan(p); });
  runUntil([&] { return s.fake->stats()["discovery_sessions"] == 1; });
  int sent = 0, sentinels = 0;
  auto crowd = [&](int upTo) {
    while (sent < upTo) {
      const int batch = std::min(500, upTo - sent);
      g_variant_unref(s.fake->call("Crowd", g_variant_new("(uuu)", sent, batch, live)));
      sent += batch;
      ++sentinels;
      char address[32];
      std::snprintf(address, sizeof address, "C0:FF:EE:01:%02X:%02X", sentinels >> 8, sentinels & 0xff);
      s.fake->addDevice(std::string("{'address': <'") + address + "'>, 'name': <'PV_K4-S'>, 'services': <['data']>}");
      const std::string id = ble::bluez::deviceIdFor(address, "random").toString();
      runUntil([&] { return s.scanned.count(id) > 0; }, std::chrono::seconds(120));
    }
  };
  crowd(1000);
  const long first = rssKb();
  crowd(total);
  const long last = rssKb();
  std::printf("memory while scanning (%d advertisers, not K4s, at most %d known to bluetoothd at once)\n", total, live);
  std::printf("  %-44s %10ld kB\n", "RSS after the first 1,000 (peer)", first);
  std::printf("  %-44s %10ld kB  difference %+ld kB\n", "RSS after all of them", last, last - first);
}

}  // namespace

// Every part by default; or the ones named: writes, memory, window, notifications (steady alone:
// steady), drain.
int main(int argc, char** argv) {
  std::set<std::string> only(argv + 1, argv + argc);
  auto wanted = [&](const char* part) { return only.empty() || only.count(part) > 0; };
  std::printf("BlueZ path benchmark (fake BlueZ on a private bus; 2 shared cores: figures vary)\n");
  if (wanted("writes")) benchAwaitedWrites(3000, 3);
  if (wanted("memory")) benchScanMemory(20000, 200);
  if (wanted("window")) benchWindow({1, 2, 4, 8, 16}, 3000);
  if (wanted("notifications")) benchNotifications(50000, 20);
  if (wanted("notifications") || wanted("steady")) benchSteadyNotifications(2000, 10);
  if (wanted("drain"))
    for (int window : {4, 8, 16}) benchWrites(1000, 2000, window);
  return 0;
}
