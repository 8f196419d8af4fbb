#pragma once

// The link's view of a Bluetooth LE central: exactly what the link logic needs, no more. One
// implementation per platform stands behind it (BlueZ over D-Bus in the application, a scripted
// fake in the tests); nothing here names a platform type.
//
// Threading: every method is called on the main thread, and every delegate callback is delivered
// on the main thread through the main queue, never inside the call that caused it.

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "common/Messages.h"
#include "common/Uuid.h"

namespace k4::ble {

/// The radio as the central reports it. The numbers are part of the contract: the readiness
/// checks of the link treat any value outside 0..5 as "some other state".
enum class RadioState : int {
  Unknown = 0,
  Resetting = 1,
  Unsupported = 2,
  Unauthorized = 3,
  PoweredOff = 4,
  PoweredOn = 5,
};

enum class PeripheralState : int { Disconnected = 0, Connecting = 1, Connected = 2, Disconnecting = 3 };

enum class WriteType : int { WithResponse = 0, WithoutResponse = 1 };

using Bytes = std::vector<std::uint8_t>;

/// An error reported by the platform: its human-readable description (BlueZ's error message, or
/// our own text where BlueZ gives none).
struct BleError {
  std::string description;

  /// One of our own descriptions, by its catalogue id.
  static BleError of(MessageId id) { return BleError{messageText(id)}; }
};

class Characteristic {
 public:
  virtual ~Characteristic() = default;
  virtual Uuid uuid() const = 0;
};

class Service {
 public:
  virtual ~Service() = default;
  virtual Uuid uuid() const = 0;
  /// Absent until characteristic discovery for this service has reported.
  virtual std::optional<std::vector<std::shared_ptr<Characteristic>>> characteristics() const = 0;
};

class Peripheral;

/// Callbacks of a peripheral, one for one with the platform's peripheral delegate.
class PeripheralDelegate {
 public:
  virtual ~PeripheralDelegate() = default;
  virtual void peripheralDidDiscoverServices(Peripheral& peripheral,
                                             const std::optional<BleError>& error) = 0;
  virtual void peripheralDidDiscoverCharacteristics(Peripheral& peripheral,
                                                    const std::shared_ptr<Service>& service,
                                                    const std::optional<BleError>& error) = 0;
  virtual void peripheralDidUpdateNotificationState(
      Peripheral& peripheral, const std::shared_ptr<Characteristic>& characteristic,
      const std::optional<BleError>& error) = 0;
  /// A notified (or read) value; `value` is absent when the platform has none to give.
  virtual void peripheralDidUpdateValue(Peripheral& peripheral,
                                        const std::shared_ptr<Characteristic>& characteristic,
                                        const std::optional<Bytes>& value,
                                        const std::optional<BleError>& error) = 0;
  /// The confirmation of a write with response.
  virtual void peripheralDidWriteValue(Peripheral& peripheral,
                                       const std::shared_ptr<Characteristic>& characteristic,
                                       const std::optional<BleError>& error) = 0;
  /// Room has returned for writes without response after `canSendWriteWithoutResponse` was false.
  virtual void peripheralIsReadyToSendWriteWithoutResponse(Peripheral& peripheral) = 0;
};

class Peripheral {
 public:
  virtual ~Peripheral() = default;

  /// Stable for this device on this computer; upper-case text of it is the device id.
  virtual Uuid identifier() const = 0;
  /// The platform's name for the device, if it has one.
  virtual std::optional<std::string> name() const = 0;
  virtual PeripheralState state() const = 0;

  /// The peripheral keeps the delegate weakly; the latest one set receives the callbacks.
  virtual void setDelegate(std::weak_ptr<PeripheralDelegate> delegate) = 0;

  /// Discovers the listed services; reports through peripheralDidDiscoverServices.
  virtual void discoverServices(const std::vector<Uuid>& serviceUuids) = 0;
  /// Absent until service discovery has reported.
  virtual std::optional<std::vector<std::shared_ptr<Service>>> services() const = 0;
  /// Discovers every characteristic of `service`; reports through
  /// peripheralDidDiscoverCharacteristics.
  virtual void discoverCharacteristics(const std::shared_ptr<Service>& service) = 0;
  /// Reports through peripheralDidUpdateNotificationState; values then arrive through
  /// peripheralDidUpdateValue.
  virtual void setNotifyValue(bool enabled, const std::shared_ptr<Characteristic>& characteristic) = 0;
  /// Writes `value` whole in one operation. WithResponse reports through peripheralDidWriteValue.
  virtual void writeValue(const Bytes& value, const std::shared_ptr<Characteristic>& characteristic,
                          WriteType type) = 0;
  /// A write without response whose fate matters: `accepted` hears true once the platform's
  /// stack has taken the bytes and false when it refused them (from the main queue). A platform
  /// whose write call hands the bytes over in the call itself keeps this default.
  virtual void writeWithoutResponse(const Bytes& value, const std::shared_ptr<Characteristic>& characteristic,
                                    std::function<void(bool accepted)> accepted) {
    writeValue(value, characteristic, WriteType::WithoutResponse);
    if (accepted) accepted(true);
  }
  /// False while the platform's queue for writes without response is full; when room returns the
  /// delegate hears peripheralIsReadyToSendWriteWithoutResponse.
  virtual bool canSendWriteWithoutResponse() const = 0;
};

/// What an advertisement carried, as far as the link cares.
struct Advertisement {
  std::optional<std::string> localName;
  std::optional<std::vector<Uuid>> serviceUuids;
};

/// The RSSI a central reports when it has no signal strength.
inline constexpr int kRssiUnavailable = 127;

class Central;

/// Callbacks of the central, one for one with the platform's central delegate.
class CentralDelegate {
 public:
  virtual ~CentralDelegate() = default;
  /// After creation (once the first state is known) and on every change of `state()`.
  virtual void centralDidUpdateState(Central& central) = 0;
  virtual void centralDidDiscover(Central& central, const std::shared_ptr<Peripheral>& peripheral,
                                  const Advertisement& advertisement, int rssi) = 0;
  virtual void centralDidConnect(Central& central, const std::shared_ptr<Peripheral>& peripheral) = 0;
  virtual void centralDidFailToConnect(Central& central, const std::shared_ptr<Peripheral>& peripheral,
                                       const std::optional<BleError>& error) = 0;
  virtual void centralDidDisconnect(Central& central, const std::shared_ptr<Peripheral>& peripheral,
                                    const std::optional<BleError>& error) = 0;
};

class Central {
 public:
  virtual ~Central() = default;

  virtual RadioState state() const = 0;

  /// Scans for every advertising device (no service filter). With `allowDuplicates` false the
  /// platform reports a device again only when its advertisement changes noticeably.
  virtual void scanForPeripherals(bool allowDuplicates) = 0;
  virtual void stopScan() = 0;

  virtual void connect(const std::shared_ptr<Peripheral>& peripheral) = 0;
  /// Ends a connection or a pending connection attempt; reports through centralDidDisconnect or
  /// centralDidFailToConnect.
  virtual void cancelPeripheralConnection(const std::shared_ptr<Peripheral>& peripheral) = 0;

  /// The system's known devices among `identifiers`, in the order asked.
  virtual std::vector<std::shared_ptr<Peripheral>> retrievePeripherals(
      const std::vector<Uuid>& identifiers) = 0;
};

/// Creates the platform's central. The central keeps the delegate weakly and reports its first
/// state through the delegate after creation, from the main queue (never inside this call).
using CentralFactory = std::function<std::unique_ptr<Central>(std::weak_ptr<CentralDelegate> delegate)>;

}  // namespace k4::ble
