#pragma once

// One BlueZ device (org.bluez.Device1) behind the Peripheral interface: its connection state as
// this process sees it, service and characteristic discovery out of the mirror, notification
// sessions and the two kinds of writes.

#include <deque>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "ble/Central.h"
#include "ble/bluez/BluezBus.h"
#include "ble/bluez/BluezGatt.h"
#include "common/MainQueue.h"

namespace k4::ble::bluez {

class BluezSession;

/// How many writes without response may wait for bluetoothd's reply before
/// canSendWriteWithoutResponse turns false (see docs/bluez.md for the measurement).
inline constexpr int kWriteWithoutResponseWindow = 16;
/// The window in force; only the benchmark that measures it changes it.
int writeWithoutResponseWindow();
void setWriteWithoutResponseWindow(int window);

class BluezPeripheral : public Peripheral, public std::enable_shared_from_this<BluezPeripheral> {
 public:
  BluezPeripheral(std::weak_ptr<BluezSession> session, Uuid identifier, std::string path);

  // Peripheral
  Uuid identifier() const override { return identifier_; }
  std::optional<std::string> name() const override;
  PeripheralState state() const override { return state_; }
  void setDelegate(std::weak_ptr<PeripheralDelegate> delegate) override { delegate_ = std::move(delegate); }
  void discoverServices(const std::vector<Uuid>& serviceUuids) override;
  std::optional<std::vector<std::shared_ptr<Service>>> services() const override;
  void discoverCharacteristics(const std::shared_ptr<Service>& service) override;
  void setNotifyValue(bool enabled, const std::shared_ptr<Characteristic>& characteristic) override;
  void writeValue(const Bytes& value, const std::shared_ptr<Characteristic>& characteristic,
                  WriteType type) override;
  bool canSendWriteWithoutResponse() const override;

  // From the central and the session.
  const std::string& path() const { return path_; }
  void connect();
  void cancelConnection();
  /// Device1 properties changed in the mirror.
  void deviceChanged(const std::vector<std::string>& names);
  /// The device object, its adapter or bluetoothd went away.
  void deviceGone(const std::string& reason);
  /// A GATT object under this device appeared.
  void gattAdded();
  /// The device object appeared (again) at this peripheral's path.
  void deviceAppeared();
  /// A characteristic's Value changed: a notification.
  void valueChanged(const std::string& characteristicPath);
  /// Whether this process opened a link that is still (or about to be) up.
  bool holdsLink() const { return openedByUs_ && state_ != PeripheralState::Disconnected; }
  /// Fire-and-forget Disconnect for shutdown.
  void closeForShutdown();

 private:
  struct WriteOp {
    Bytes data;
    bool withResponse;
    std::shared_ptr<BluezCharacteristic> characteristic;
    int retries = 0;
  };
  struct CharQueue {
    std::deque<WriteOp> waiting;
    bool requestInFlight = false;
  };

  using PeripheralCall = std::function<void(PeripheralDelegate&, Peripheral&)>;
  void post(PeripheralCall call);
  void sendConnect();
  void connectReplied(unsigned attempt, const CallFailure* failure);
  void awaitDevice();
  void stopAwaiting();
  void linkDown(std::optional<BleError> error);
  void resetLink();
  void checkDiscoveries();
  bool servicesResolved() const;
  bool quiet();
  void completeServices();
  std::vector<std::shared_ptr<Characteristic>> characteristicsOf(const BluezService& service);
  void pump(const std::string& charPath);
  void sendWrite(WriteOp op);
  void writeDone(const WriteOp& op, unsigned epoch, const CallFailure* failure);
  void commandSettled();

  std::weak_ptr<BluezSession> session_;
  Uuid identifier_;
  std::string path_;
  std::weak_ptr<PeripheralDelegate> delegate_;
  PeripheralState state_ = PeripheralState::Disconnected;
  bool openedByUs_ = false;
  unsigned attempt_ = 0;  // bumps with every connect / cancel: stale Connect replies are ignored
  unsigned epoch_ = 0;    // bumps with every link: replies from an older link are ignored
  bool awaitingDevice_ = false;  // connecting to a device bluetoothd has forgotten: wait until seen
  bool connectAfterDisconnect_ = false;  // connect asked for while our Disconnect is still running
  gint64 lastGattAdded_ = 0;     // monotonic time of the last GATT object exported under the device
  bool quietCheckArmed_ = false;

  std::optional<std::vector<Uuid>> wantedServices_;
  std::set<std::string> wantedCharacteristics_;  // service paths
  bool graceArmed_ = false;
  bool graceOver_ = false;
  CancellableTask graceTask_;
  std::optional<std::vector<std::shared_ptr<Service>>> services_;
  std::map<std::string, std::shared_ptr<BluezCharacteristic>> characteristics_;  // by path

  std::map<std::string, CharQueue> writes_;
  int commandsOutstanding_ = 0;
  mutable bool readyOwed_ = false;
};

}  // namespace k4::ble::bluez
