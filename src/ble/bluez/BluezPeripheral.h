#pragma once

// One BlueZ device (org.bluez.Device1) behind the Peripheral interface: its connection state as
// this process sees it, service and characteristic discovery out of the mirror, notification
// sessions and the two kinds of writes.

#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "ble/Central.h"
#include "ble/bluez/BluezCentral.h"
#include "ble/bluez/BluezBus.h"
#include "ble/bluez/BluezGatt.h"
#include "common/MainQueue.h"

namespace k4::ble::bluez {

class BluezSession;

/// The caller's completion of one write without response: settled once with bluetoothd's answer,
/// or with false (from the queue) when the write ends without one (the link or the central went
/// first), so that no caller waits for ever.
class WriteAcceptance {
 public:
  WriteAcceptance(std::weak_ptr<BluezSession> session, std::function<void(bool)> done)
      : session_(std::move(session)), done_(std::move(done)) {}
  ~WriteAcceptance();
  WriteAcceptance(const WriteAcceptance&) = delete;
  WriteAcceptance& operator=(const WriteAcceptance&) = delete;
  void settle(bool accepted) {
    if (auto done = std::exchange(done_, nullptr)) done(accepted);
  }

 private:
  std::weak_ptr<BluezSession> session_;
  std::function<void(bool)> done_;
};

/// The phases of one peripheral's link, entered only by BluezPeripheral::enter (the table of
/// what enters and leaves each, and which counter guards which callback, is in docs/bluez.md).
enum class LinkPhase {
  Idle,           ///< no link and no attempt
  Locating,       ///< an attempt waits for bluetoothd to see the device again (discovery runs)
  Connecting,     ///< our Connect is on its way
  Connected,      ///< the link is up, opened by us
  Disconnecting,  ///< our Disconnect runs; the link counts until it is down
  Reconnecting,   ///< as Disconnecting, and a connect was asked for meanwhile: it starts after
  Closed,         ///< the central is shutting down; nothing starts again
};

class BluezPeripheral : public Peripheral, public std::enable_shared_from_this<BluezPeripheral> {
 public:
  BluezPeripheral(std::weak_ptr<BluezSession> session, Uuid identifier, std::string path, BluezOptions options);

  // Peripheral
  Uuid identifier() const override { return identifier_; }
  std::optional<std::string> name() const override;
  PeripheralState state() const override;
  void setDelegate(std::weak_ptr<PeripheralDelegate> delegate) override { delegate_ = std::move(delegate); }
  void discoverServices(const std::vector<Uuid>& serviceUuids) override;
  std::optional<std::vector<std::shared_ptr<Service>>> services() const override;
  void discoverCharacteristics(const std::shared_ptr<Service>& service) override;
  void setNotifyValue(bool enabled, const std::shared_ptr<Characteristic>& characteristic) override;
  void writeValue(const Bytes& value, const std::shared_ptr<Characteristic>& characteristic,
                  WriteType type) override;
  void writeWithoutResponse(const Bytes& value, const std::shared_ptr<Characteristic>& characteristic,
                            std::function<void(bool accepted)> accepted) override;
  bool canSendWriteWithoutResponse() const override;

  // From the central and the session.
  const std::string& path() const { return path_; }
  /// The device is now reached through this Device1 object (another adapter, or bluetoothd
  /// exported it again); set by the session only while no link runs through the old one.
  void rebind(std::string path) { path_ = std::move(path); }
  bool awaitingDevice() const { return phase_ == LinkPhase::Locating; }
  void connect();
  void cancelConnection();
  /// Device1 properties changed in the mirror.
  void deviceChanged(const std::vector<std::string>& names);
  /// The device object, its adapter or bluetoothd went away.
  void deviceGone(MessageId reason);
  /// bluetoothd forgot the device (its object went, the adapter stays) while an attempt to
  /// connect was under way: the attempt goes on and waits until the device is seen again.
  void deviceForgottenWhileConnecting();
  /// A GATT object under this device appeared.
  void gattAdded(const std::string& path);
  /// A GATT object under this device went (the peer's table changed, or the device went).
  void gattRemoved(const std::string& path);
  /// The device object appeared (again) at this peripheral's path.
  void deviceAppeared();
  /// A characteristic's Value changed: a notification.
  void valueChanged(const std::string& characteristicPath);
  /// Whether this process opened a link that is still (or about to be) up.
  bool holdsLink() const;
  /// Fire-and-forget Disconnect for shutdown.
  void closeForShutdown();

 private:
  struct WriteOp {
    Bytes data;
    bool withResponse;
    std::shared_ptr<BluezCharacteristic> characteristic;
    std::shared_ptr<WriteAcceptance> accepted;  // writes without response, when the caller asked
    int retries = 0;
  };
  struct CharQueue {
    std::deque<WriteOp> waiting;
    bool requestInFlight = false;
  };

  using PeripheralCall = std::function<void(PeripheralDelegate&, Peripheral&)>;
  void post(PeripheralCall call);
  void enter(LinkPhase next);
  void startAttempt();
  void sendConnect();
  void sendDisconnect(bool endsLink);
  void connectReplied(unsigned attempt, const CallFailure* failure);
  void linkDown(std::optional<BleError> error);
  void resetLink();
  void checkDiscoveries();
  bool servicesResolved() const;
  bool quiet();
  void completeServices();
  std::vector<std::shared_ptr<Characteristic>> characteristicsOf(const BluezService& service);
  void pump(const std::shared_ptr<BluezCharacteristic>& ch);
  void sendWrite(WriteOp op);
  void writeDone(const WriteOp& op, unsigned epoch, const CallFailure* failure);
  void commandSettled();
  void failWrites(const std::shared_ptr<BluezCharacteristic>& ch, MessageId reason);
  void subscribe(const std::shared_ptr<BluezCharacteristic>& ch, bool enabled, bool report);
  void republished(const std::string& path);
  void armDetachedCheck();

  std::weak_ptr<BluezSession> session_;
  Uuid identifier_;
  std::string path_;
  BluezOptions options_;
  std::weak_ptr<PeripheralDelegate> delegate_;
  LinkPhase phase_ = LinkPhase::Idle;
  unsigned attempt_ = 0;  // bumps with every phase entered: a Connect reply counts in its own phase only
  unsigned epoch_ = 0;    // bumps with every link state renewed (resetLink): older link callbacks drop out

  // Facts, not phases. Of the device, whatever the phase:
  gint64 lastGattAdded_ = 0;     // monotonic time of the last GATT object exported under the device
  bool quietCheckArmed_ = false;  // a re-check of discovery is scheduled after the quiet period

  // Of the current link, renewed together by resetLink (called by enter only):

  std::optional<std::vector<Uuid>> wantedServices_;
  std::set<std::string> wantedCharacteristics_;  // service paths
  bool graceArmed_ = false;
  bool graceOver_ = false;
  CancellableTask graceTask_;
  std::optional<std::vector<std::shared_ptr<Service>>> services_;
  std::map<std::string, std::shared_ptr<BluezCharacteristic>> characteristics_;  // by path

  std::map<const BluezCharacteristic*, CharQueue> writes_;
  CancellableTask detachedTask_;
  int commandsOutstanding_ = 0;
  // A ready-to-send callback is owed once the window has filled (while connected, whenever it is
  // full): canSendWriteWithoutResponse answering false never needs to promise it itself.
  bool readyOwed_ = false;
};

}  // namespace k4::ble::bluez
