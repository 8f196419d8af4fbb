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
#include "ble/bluez/BluezCentral.h"
#include "ble/bluez/BluezMirror.h"
#include "common/MainQueue.h"

namespace k4::ble::bluez {

class BluezPeripheral;

/// How long bluetoothd may be gone from the bus before the radio counts as unsupported rather
/// than resetting: a restart (systemd restarts a crashed bluetoothd within a second or two)
/// stays "resetting", a daemon that stays away does not keep parked work waiting.
inline constexpr std::chrono::milliseconds kDaemonAbsenceGrace{4000};

class BluezSession : public BluezMirrorListener, public std::enable_shared_from_this<BluezSession> {
 public:
  BluezSession(MainQueue& queue, std::weak_ptr<CentralDelegate> delegate, Central& facade, BluezOptions options);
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
  GDBusConnection* bus() const { return bus_.get(); }
  GCancellable* cancellable() const { return cancellable_.get(); }
  const BluezMirror* mirror() const { return mirror_.get(); }
  MainQueue& queue() { return queue_; }
  const BluezOptions& options() const { return options_; }
  /// Peripherals waiting for a forgotten device to be seen again keep discovery running.
  void awaitDevices(int delta);
  /// Binds `peripheral` to the Device1 object that stands for its device now (the current
  /// adapter's first); false when bluetoothd has none.
  bool locate(BluezPeripheral& peripheral);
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

  /// Our discovery session, wanted and actual; changed by changeDiscovery only.
  struct Discovery {
    bool scanWanted = false;       // the link asked for a scan
    bool allowDuplicates = false;  // the filter the scan asked for
    int devicesAwaited = 0;        // peripherals locating a device bluetoothd has forgotten
    bool active = false;           // our discovery session runs on adapter_
    bool busy = false;             // a discovery call is on its way (one at a time)
    bool restart = false;          // the running session has another filter: stop, then start
    bool replayWanted = false;     // report what bluetoothd already sees once discovery runs
  };
  enum class DiscoveryChange {
    ScanAsked,        // arg: the duplicates setting asked for
    ScanStopped,
    AwaitedChanged,   // arg: how many more (or fewer) peripherals await a device
    SessionsEnded,    // the radio is not powered on: bluetoothd ended every session
    AdapterSwitched,  // another adapter was chosen; its discovery is started afresh
    AdapterRemoved,   // the current adapter went, and its session with it
    RestartSent,      // StopDiscovery, to start again with the new filter
    StartSent,
    StopSent,
    Replied,          // any discovery call answered
    Started,          // arg: whether the session runs now
    Stopped,
    Replayed,         // what bluetoothd already saw has been reported
  };

  static void onBusReady(GObject* source, GAsyncResult* result, gpointer data);
  void setState(RadioState state);
  void updateState();
  void adaptersChanged();
  bool pickAdapter();
  void deviceRemoved(const std::string& path, MessageId reason);
  void changeDiscovery(DiscoveryChange change, int arg = 0);
  void syncDiscovery();
  void discoveryReplied(const std::string& adapter, bool started, const CallFailure* failure);
  void reportPresent();
  void report(const std::string& devicePath);

  std::optional<Uuid> idOf(const std::string& devicePath) const;
  std::shared_ptr<BluezPeripheral> peripheralFor(const std::string& devicePath);
  std::shared_ptr<BluezPeripheral> alive(const std::string& id) const;
  std::shared_ptr<BluezPeripheral> bound(const std::string& devicePath) const;
  std::shared_ptr<BluezPeripheral> owner(const std::string& path) const;
  void bind(const std::shared_ptr<BluezPeripheral>& peripheral, const std::string& devicePath);
  void sweep();

  MainQueue& queue_;
  std::weak_ptr<CentralDelegate> delegate_;
  Central& facade_;
  BluezOptions options_;
  GObjectPtr<GCancellable> cancellable_;
  GObjectPtr<GDBusConnection> bus_;
  std::unique_ptr<BluezMirror> mirror_;
  RadioState state_ = RadioState::Unknown;
  bool stateReported_ = false;
  std::string adapter_;
  CancellableTask absenceTask_;   // turns "resetting" into "unsupported" when bluetoothd stays away
  bool absent_ = false;
  CancellableTask reloadTask_;    // the next GetManagedObjects after a failed one
  std::chrono::milliseconds reloadDelay_{0};

  Discovery discovery_;
  std::map<std::string, Reported> reported_;  // by device path, for this scan

  // Peripherals live as long as the link (or a caller) holds them; the session only finds them.
  // Non-K4 advertisers are therefore dropped as soon as the link has looked at them.
  std::map<std::string, std::weak_ptr<BluezPeripheral>> peripherals_;  // by device id text
  std::map<std::string, std::weak_ptr<BluezPeripheral>> byPath_;       // by bound device path
  std::size_t sweepAt_ = 64;
};

}  // namespace k4::ble::bluez
