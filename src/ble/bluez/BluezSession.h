#pragma once

// The state behind one BluezCentral: the private bus connection, the mirror of bluetoothd's
// objects, the chosen adapter and the radio state derived from it, the discovery session and the
// peripherals met. Peripherals and queued callbacks hold it weakly, so nothing outlives it.

#include <gio/gio.h>

#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "ble/Central.h"
#include "ble/bluez/BluezMirror.h"
#include "common/MainQueue.h"

namespace k4::ble::bluez {

class BluezPeripheral;

class BluezSession : public BluezMirrorListener, public std::enable_shared_from_this<BluezSession> {
 public:
  BluezSession(MainQueue& queue, std::weak_ptr<CentralDelegate> delegate, Central& facade);
  ~BluezSession() override;

  /// Opens a connection of our own to the system bus and starts following bluetoothd.
  void start();
  /// Closes the links this process opened (bluetoothd keeps a link up after its client is
  /// gone), then the bus connection. Called once, by the central's destructor.
  void shutdown();

  RadioState state() const { return state_; }
  void scan(bool allowDuplicates);
  void stopScan();
  std::vector<std::shared_ptr<Peripheral>> retrieve(const std::vector<Uuid>& identifiers);

  // For peripherals.
  GDBusConnection* bus() const { return bus_; }
  GCancellable* cancellable() const { return cancellable_; }
  const BluezMirror* mirror() const { return mirror_.get(); }
  MainQueue& queue() { return queue_; }
  /// Peripherals waiting for a forgotten device to be seen again keep discovery running.
  void awaitDevices(int delta);
  /// Queues a central delegate callback; it is dropped if the central is gone by then.
  void postToDelegate(std::function<void(CentralDelegate&, Central&)> call);

  // BluezMirrorListener
  void bluezVanished(bool wasPresent) override;
  void mirrorLoaded() override;
  void mirrorLoadFailed(const CallFailure& failure) override;
  void interfacesAdded(const std::string& path, const std::vector<std::string>& ifaces) override;
  void interfacesRemoved(const std::string& path, const Interfaces& removed) override;
  void propertiesChanged(const std::string& path, const std::string& iface,
                         const std::vector<std::string>& changed) override;

 private:
  struct Reported {
    std::optional<std::string> name;
    std::vector<std::string> uuids;
  };

  static void onBusReady(GObject* source, GAsyncResult* result, gpointer data);
  void setState(RadioState state);
  void updateState();
  void pickAdapter();
  void adapterLost(const std::string& reason);
  void resetDiscovery();
  void syncDiscovery();
  void report(const std::string& devicePath);
  std::shared_ptr<BluezPeripheral> peripheralFor(const std::string& devicePath);
  std::shared_ptr<BluezPeripheral> owner(const std::string& path) const;
  std::string adapterAddressOf(const std::string& devicePath) const;

  MainQueue& queue_;
  std::weak_ptr<CentralDelegate> delegate_;
  Central& facade_;
  GCancellable* cancellable_;
  GDBusConnection* bus_ = nullptr;
  std::unique_ptr<BluezMirror> mirror_;
  RadioState state_ = RadioState::Unknown;
  bool stateReported_ = false;
  std::string adapter_;

  bool scanWanted_ = false;
  bool allowDuplicates_ = false;
  bool discoveryActive_ = false;
  bool discoveryBusy_ = false;
  bool restartDiscovery_ = false;
  int devicesAwaited_ = 0;
  std::map<std::string, Reported> reported_;

  std::map<std::string, std::shared_ptr<BluezPeripheral>> peripherals_;  // by device path
};

}  // namespace k4::ble::bluez
