#include "FakeBluez.h"

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>

#ifndef K4_FAKEBLUEZ_LAUNCHER
#error "K4_FAKEBLUEZ_LAUNCHER must name tests/dbus/fakebluez/launch.py"
#endif

namespace k4::testing {

FakeBluez::FakeBluez(const std::string& paramsJson) {
  const char* argv[] = {"/usr/bin/python3", K4_FAKEBLUEZ_LAUNCHER, "--print", "--params",
                        paramsJson.c_str(), nullptr};
  int out = -1;
  GError* error = nullptr;
  // G_SPAWN_DO_NOT_REAP_CHILD leaves the exit status for the destructor's waitpid(). The child's
  // stdin pipe stays open for the life of this object, while its stdout is needed only for the
  // address line.
  if (!g_spawn_async_with_pipes(nullptr, const_cast<char**>(argv), nullptr, G_SPAWN_DO_NOT_REAP_CHILD,
                                nullptr, nullptr, &pid_, &stdin_, &out, nullptr, &error)) {
    ADD_FAILURE() << "cannot start the fake BlueZ: " << error->message;
    g_error_free(error);
    return;
  }
  std::string line;
  // Reading single bytes stops exactly at the newline. If the child exits early, read() returns 0
  // and the partial or empty line fails the prefix check below instead of hanging.
  char c;
  while (read(out, &c, 1) == 1 && c != '\n') line.push_back(c);
  close(out);
  const std::string prefix = "DBUS_SYSTEM_BUS_ADDRESS=";
  if (line.rfind(prefix, 0) != 0) {
    ADD_FAILURE() << "the fake BlueZ did not start: " << line;
    return;
  }
  address_ = line.substr(prefix.size());
  // GIO looks this variable up when it connects to the system bus, so it has to be set before the
  // code under test connects.
  setenv("DBUS_SYSTEM_BUS_ADDRESS", address_.c_str(), 1);
  // A private connection rather than the shared one from g_bus_get, so closing it in the
  // destructor leaves the tested code's connection alone. The MESSAGE_BUS_CONNECTION flag makes
  // GIO send the Hello that a bus daemon requires before other traffic.
  control_ = g_dbus_connection_new_for_address_sync(
      address_.c_str(),
      static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                        G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
      nullptr, nullptr, &error);
  if (!control_) {
    ADD_FAILURE() << "cannot reach the private bus: " << error->message;
    g_error_free(error);
  }
}

FakeBluez::~FakeBluez() {
  if (control_) {
    g_dbus_connection_close_sync(control_, nullptr, nullptr);
    g_object_unref(control_);
  }
  // Must come before waitpid(): the child exits in response to this close, so waiting first would
  // block forever.
  if (stdin_ >= 0) close(stdin_);  // the launcher stops the fake and its bus when this closes
  if (pid_) {
    int status = 0;
    waitpid(pid_, &status, 0);
    g_spawn_close_pid(pid_);
  }
}

// A floating `params` is consumed by the call; null means no arguments. Blocks for up to 20
// seconds, and returns null after recording the failure, so callers check the reply before
// unpacking it.
GVariant* FakeBluez::call(const char* method, GVariant* params) {
  GError* error = nullptr;
  GVariant* reply = g_dbus_connection_call_sync(control_, "org.bluez", "/", "org.bluez.Mock", method, params,
                                                nullptr, G_DBUS_CALL_FLAGS_NONE, 20000, nullptr, &error);
  if (!reply) {
    ADD_FAILURE() << "fake " << method << ": " << error->message;
    g_error_free(error);
  }
  return reply;
}

void FakeBluez::command(const char* method, GVariant* params) {
  if (GVariant* reply = call(method, params)) g_variant_unref(reply);
}

// Errors are ignored here rather than reported, because no answer is an expected result; the
// timeout is 2 seconds instead of 20 so that polling stays quick.
bool FakeBluez::alive() {
  GVariant* reply = g_dbus_connection_call_sync(control_, "org.bluez", "/", "org.freedesktop.DBus.ObjectManager",
                                                "GetManagedObjects", nullptr, nullptr, G_DBUS_CALL_FLAGS_NONE,
                                                2000, nullptr, nullptr);
  if (reply) g_variant_unref(reply);
  return reply != nullptr;
}

namespace {
void drop(GVariant* v) {
  if (v) g_variant_unref(v);
}
}  // namespace

void FakeBluez::setFault(const std::string& device, const std::string& fault, GVariant* value) {
  // The "v" format boxes `value` itself, so callers pass the plain value, not one already wrapped
  // in a variant.
  command("SetFault", g_variant_new("(ssv)", device.c_str(), fault.c_str(), value));
}
void FakeBluez::dropLink(const std::string& device) { command("DropLink", g_variant_new("(s)", device.c_str())); }
void FakeBluez::vanish(const std::string& device) { command("Vanish", g_variant_new("(s)", device.c_str())); }
void FakeBluez::setPowered(const std::string& adapter, bool powered) {
  command("SetPowered", g_variant_new("(sb)", adapter.c_str(), powered));
}
void FakeBluez::setAccessDenied(bool denied) { command("SetAccessDenied", g_variant_new("(b)", denied)); }
void FakeBluez::crash(int restartAfterMs) { command("Crash", g_variant_new("(i)", restartAfterMs)); }
void FakeBluez::removeAdapter(const std::string& adapter) {
  command("RemoveAdapter", g_variant_new("(s)", adapter.c_str()));
}
void FakeBluez::addAdapter(const std::string& name, const std::string& address, bool powered) {
  command("AddAdapter", g_variant_new("(ssb)", name.c_str(), address.c_str(), powered));
}

void FakeBluez::signalChanged(const std::string& path, const char* iface, GVariant* changed,
                              const std::vector<std::string>& invalidated) {
  // The three entries of `args` must match the signature "sa{sv}as" in number and order: interface
  // name, changed properties, invalidated names. Giving the builder a definite type keeps an empty
  // `invalidated` valid as an empty string array.
  GVariantBuilder names;
  g_variant_builder_init(&names, G_VARIANT_TYPE_STRING_ARRAY);
  for (const auto& name : invalidated) g_variant_builder_add(&names, "s", name.c_str());
  GVariantBuilder args;
  g_variant_builder_init(&args, G_VARIANT_TYPE("av"));
  g_variant_builder_add(&args, "v", g_variant_new_string(iface));
  g_variant_builder_add(&args, "v", changed);
  g_variant_builder_add(&args, "v", g_variant_builder_end(&names));
  // python-dbusmock's own method on every object it exports.
  GError* error = nullptr;
  GVariant* reply = g_dbus_connection_call_sync(
      control_, "org.bluez", path.c_str(), "org.freedesktop.DBus.Mock", "EmitSignal",
      g_variant_new("(sss@av)", "org.freedesktop.DBus.Properties", "PropertiesChanged", "sa{sv}as",
                    g_variant_builder_end(&args)),
      nullptr, G_DBUS_CALL_FLAGS_NONE, 20000, nullptr, &error);
  if (!reply) {
    ADD_FAILURE() << "fake EmitSignal: " << error->message;
    g_error_free(error);
  }
  drop(reply);
}

bool FakeBluez::notify(const std::string& device, const std::string& kind, const std::vector<std::uint8_t>& bytes) {
  GVariant* value = g_variant_new_fixed_array(G_VARIANT_TYPE_BYTE, bytes.data(), bytes.size(), 1);
  GVariant* reply = call("Notify", g_variant_new("(ss@ay)", device.c_str(), kind.c_str(), value));
  // Stays FALSE when the call fails, so false means either that or the fake's own answer; only the
  // former also records a test failure.
  gboolean sent = FALSE;
  if (reply) g_variant_get(reply, "(b)", &sent);
  drop(reply);
  return sent != FALSE;
}

std::uint32_t FakeBluez::burst(const std::string& device, const std::string& kind, std::uint32_t count,
                               std::uint32_t size) {
  GVariant* reply = call("Burst", g_variant_new("(ssuu)", device.c_str(), kind.c_str(), count, size));
  std::uint32_t sent = 0;
  if (reply) g_variant_get(reply, "(u)", &sent);
  drop(reply);
  return sent;
}

std::vector<std::vector<std::uint8_t>> FakeBluez::writes(const std::string& device, const std::string& kind) {
  std::vector<std::vector<std::uint8_t>> out;
  GVariant* reply = call("Writes", g_variant_new("(ss)", device.c_str(), kind.c_str()));
  if (!reply) return out;
  GVariant* list = g_variant_get_child_value(reply, 0);
  for (gsize i = 0; i < g_variant_n_children(list); ++i) {
    GVariant* item = g_variant_get_child_value(list, i);
    gsize n = 0;
    auto* data = static_cast<const std::uint8_t*>(g_variant_get_fixed_array(item, &n, 1));
    // Copied before the unref, since `data` points into memory owned by `item`.
    out.emplace_back(data, data + n);
    g_variant_unref(item);
  }
  g_variant_unref(list);
  g_variant_unref(reply);
  return out;
}

std::map<std::string, std::uint32_t> FakeBluez::stats() {
  std::map<std::string, std::uint32_t> out;
  GVariant* reply = call("Stats", nullptr);
  if (!reply) return out;
  GVariantIter* iter = nullptr;
  g_variant_get(reply, "(a{su})", &iter);
  const gchar* key = nullptr;
  guint32 value = 0;
  while (g_variant_iter_next(iter, "{&su}", &key, &value)) out[key] = value;
  g_variant_iter_free(iter);
  g_variant_unref(reply);
  return out;
}

std::string FakeBluez::addDevice(const std::string& specJson) {
  GError* error = nullptr;
  // The text is read as GVariant text of type a{sv}, so values need angle brackets, as in {"rssi":
  // <int16 -55>}.
  GVariant* spec = g_variant_parse(G_VARIANT_TYPE("a{sv}"), specJson.c_str(), nullptr, nullptr, &error);
  if (!spec) {
    ADD_FAILURE() << "bad device spec: " << error->message;
    g_error_free(error);
    return {};
  }
  GVariant* reply = call("AddK4", g_variant_new("(@a{sv})", spec));
  std::string path;
  if (reply) {
    const gchar* p = nullptr;
    g_variant_get(reply, "(&s)", &p);
    path = p;
    g_variant_unref(reply);
  }
  return path;
}

// The extra fields land directly after the services array inside the device object, so a non-empty
// argument must start with a comma: `, "x": 1` gives `"battery"], "x": 1}]}`.
std::string k4Scene(const std::string& extraDeviceFields) {
  return std::string(R"({"adapters": [{"name": "hci0", "address": ")") + kAdapterAddress +
         R"("}], "devices": [{"adapter": "hci0", "address": ")" + kK4Address +
         R"(", "name": "PV_K4-TEST", "rssi": -55, "services": ["data", "ota", "battery"])" +
         extraDeviceFields + "}]}";
}

namespace {
// Wakes a blocking main-loop iteration now and then, so that deadlines are checked.
struct Ticker {
  // Fires every 5 ms until the destructor removes it; without it, an iteration with nothing
  // pending could block past the deadline.
  Ticker() : id(g_timeout_add(5, [](gpointer) -> gboolean { return G_SOURCE_CONTINUE; }, nullptr)) {}
  ~Ticker() { g_source_remove(id); }
  guint id;
};
}  // namespace

bool runUntil(const std::function<bool()>& done, std::chrono::milliseconds limit) {
  Ticker ticker;
  const gint64 deadline = g_get_monotonic_time() + limit.count() * 1000;
  // The condition is tested before the deadline, so one that already holds returns true without an
  // iteration, and one met by the last iteration still counts.
  while (!done()) {
    if (g_get_monotonic_time() > deadline) return false;
    g_main_context_iteration(nullptr, TRUE);
  }
  return true;
}

void runFor(std::chrono::milliseconds span) {
  Ticker ticker;
  const gint64 until = g_get_monotonic_time() + span.count() * 1000;
  while (g_get_monotonic_time() < until) g_main_context_iteration(nullptr, TRUE);
}

}  // namespace k4::testing
