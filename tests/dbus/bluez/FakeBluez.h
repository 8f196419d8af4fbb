#pragma once

// A fake bluetoothd on a private system bus for one test: starts tests/dbus/fakebluez/launch.py,
// points DBUS_SYSTEM_BUS_ADDRESS at its bus, and steers the fake through org.bluez.Mock.

#include <gio/gio.h>
#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <string>
#include <vector>

namespace k4::testing {

class FakeBluez {
 public:
  /// `paramsJson`: the fake's parameters (see k4bluez.py).
  explicit FakeBluez(const std::string& paramsJson);
  ~FakeBluez();
  FakeBluez(const FakeBluez&) = delete;
  FakeBluez& operator=(const FakeBluez&) = delete;

  const std::string& address() const { return address_; }

  /// A synchronous call to the fake's control interface (tests only); fails the test on error.
  /// The reply is the caller's to unref.
  [[nodiscard]] GVariant* call(const char* method, GVariant* params);
  /// The same call where only its having happened matters: the reply is dropped here.
  void command(const char* method, GVariant* params);
  /// Whether the fake answers on the bus (it does not while it restarts after a crash).
  bool alive();
  void setFault(const std::string& device, const std::string& fault, GVariant* value);
  void dropLink(const std::string& device);
  void vanish(const std::string& device);
  bool notify(const std::string& device, const std::string& kind, const std::vector<std::uint8_t>& bytes);
  std::uint32_t burst(const std::string& device, const std::string& kind, std::uint32_t count, std::uint32_t size);
  std::vector<std::vector<std::uint8_t>> writes(const std::string& device, const std::string& kind);
  std::map<std::string, std::uint32_t> stats();
  /// A PropertiesChanged signal from `path` as bluetoothd sends one (`changed` is an a{sv}),
  /// without changing what the fake holds.
  void signalChanged(const std::string& path, const char* iface, GVariant* changed,
                     const std::vector<std::string>& invalidated);
  void setPowered(const std::string& adapter, bool powered);
  void setAccessDenied(bool denied);
  void crash(int restartAfterMs);
  std::string addDevice(const std::string& specJson);
  void removeAdapter(const std::string& adapter);
  void addAdapter(const std::string& name, const std::string& address, bool powered);

 private:
  GPid pid_ = 0;
  int stdin_ = -1;
  std::string address_;
  GDBusConnection* control_ = nullptr;
};

/// Device specs and object paths of the standard test scene.
inline constexpr const char* kAdapterAddress = "00:1A:7D:DA:71:13";
inline constexpr const char* kK4Address = "C0:FF:EE:00:00:01";
inline constexpr const char* kK4Path = "/org/bluez/hci0/dev_C0_FF_EE_00_00_01";
std::string k4Scene(const std::string& extraDeviceFields = "");

/// Iterates the default main context until `done` holds or `limit` passes; returns `done()`.
/// The limit only stops a hang from stalling the suite; no test depends on how long anything took.
bool runUntil(const std::function<bool()>& done, std::chrono::milliseconds limit = std::chrono::seconds(15));
/// Iterates the main context for a while, for "nothing more happens" checks.
void runFor(std::chrono::milliseconds span);

}  // namespace k4::testing
