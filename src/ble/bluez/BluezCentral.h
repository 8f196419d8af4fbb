#pragma once

#include <memory>

#include "ble/Central.h"
#include "common/MainQueue.h"

namespace k4::ble::bluez {

class BluezSession;

/// How many writes without response may wait for bluetoothd's reply before
/// canSendWriteWithoutResponse turns false (see docs/bluez.md for the measurement).
inline constexpr int kWriteWithoutResponseWindow = 16;

/// Choices fixed for the life of one central. The application takes the defaults; the
/// benchmarks that measure these choices pass others through the factory.
struct BluezOptions {
  /// The window for writes without response; values below 1 count as 1.
  int writeWindow = kWriteWithoutResponseWindow;
  /// A write without response counts as accepted as soon as it is queued here, before bluetoothd
  /// has answered (the earlier behaviour, kept for comparison).
  bool acceptWritesWhenQueued = false;
};

/// The Central interface over BlueZ's D-Bus API (org.bluez on the system bus, or on the bus that
/// DBUS_SYSTEM_BUS_ADDRESS names). Runs on the GLib default main context of the main thread,
/// makes no blocking call, and delivers every callback through `queue`. Destroying it closes the
/// links it opened.
class BluezCentral : public Central {
 public:
  BluezCentral(MainQueue& queue, std::weak_ptr<CentralDelegate> delegate, BluezOptions options = {});
  ~BluezCentral() override;
  BluezCentral(const BluezCentral&) = delete;
  BluezCentral& operator=(const BluezCentral&) = delete;

  RadioState state() const override;
  void scanForPeripherals(bool allowDuplicates) override;
  void stopScan() override;
  void connect(const std::shared_ptr<Peripheral>& peripheral) override;
  void cancelPeripheralConnection(const std::shared_ptr<Peripheral>& peripheral) override;
  std::vector<std::shared_ptr<Peripheral>> retrievePeripherals(const std::vector<Uuid>& identifiers) override;

 private:
  std::shared_ptr<BluezSession> session_;
};

}  // namespace k4::ble::bluez
