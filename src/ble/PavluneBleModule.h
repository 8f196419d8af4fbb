#pragma once

// The device link: the script-visible module "PavluneBle". It owns the application's Bluetooth LE
// central, holds the link state of the one K4 it manages, and reports to the script side through
// promises and four events. Everything runs on the main thread (methods, central and peripheral
// callbacks, the two timers), so nothing here is locked.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "ble/Central.h"
#include "common/MainQueue.h"
#include "common/NativeModule.h"
#include "common/Promise.h"
#include "common/Value.h"

namespace k4::ble {

class PavluneBleModule final : public EventEmitterModule,
                               public CentralDelegate,
                               public PeripheralDelegate,
                               public std::enable_shared_from_this<PavluneBleModule> {
 public:
  static constexpr std::chrono::milliseconds kConnectTimeout{10000};
  static constexpr std::chrono::milliseconds kSettleDelay{250};

  /// Creates the module. `queue` must outlive it; `factory` is called once, on the first
  /// startScan or connect, with the module as the central's (weak) delegate.
  static std::shared_ptr<PavluneBleModule> create(MainQueue& queue, CentralFactory factory);

  /// Settles false whatever still waits (parked connect, attempt, writes) so that no script
  /// promise is left hanging; sends nothing and touches no radio.
  ~PavluneBleModule() override;

  PavluneBleModule(const PavluneBleModule&) = delete;
  PavluneBleModule& operator=(const PavluneBleModule&) = delete;

  // NativeModule / EventEmitterModule
  const std::string& moduleName() const override;
  const std::vector<MethodRecord>& methods() const override;
  MethodQueue methodQueue() const override { return MethodQueue::Main; }
  const std::vector<std::string>& supportedEvents() const override;
  void startObserving() override { hasListeners = true; }
  void stopObserving() override { hasListeners = false; }

  // The seven script methods, in declaration order (bound by name in methods()).
  void startScan(Promise promise);
  void stopScan(Promise promise);
  void connect(const std::string& deviceId, Promise promise);
  void disconnect(Promise promise);
  void setHighPriority(bool high, Promise promise);
  void writeRxTx(const std::string& base64, bool withResponse, Promise promise);
  void writeOta(const std::string& base64, Promise promise);

  // CentralDelegate
  void centralDidUpdateState(Central& central) override;
  void centralDidDiscover(Central& central, const std::shared_ptr<Peripheral>& peripheral,
                          const Advertisement& advertisement, int rssi) override;
  void centralDidConnect(Central& central, const std::shared_ptr<Peripheral>& peripheral) override;
  void centralDidFailToConnect(Central& central, const std::shared_ptr<Peripheral>& peripheral,
                               const std::optional<BleError>& error) override;
  void centralDidDisconnect(Central& central, const std::shared_ptr<Peripheral>& peripheral,
                            const std::optional<BleError>& error) override;

  // PeripheralDelegate
  void peripheralDidDiscoverServices(Peripheral& peripheral,
                                     const std::optional<BleError>& error) override;
  void peripheralDidDiscoverCharacteristics(Peripheral& peripheral,
                                            const std::shared_ptr<Service>& service,
                                            const std::optional<BleError>& error) override;
  void peripheralDidUpdateNotificationState(Peripheral& peripheral,
                                            const std::shared_ptr<Characteristic>& characteristic,
                                            const std::optional<BleError>& error) override;
  void peripheralDidUpdateValue(Peripheral& peripheral,
                                const std::shared_ptr<Characteristic>& characteristic,
                                const std::optional<Bytes>& value,
                                const std::optional<BleError>& error) override;
  void peripheralDidWriteValue(Peripheral& peripheral,
                               const std::shared_ptr<Characteristic>& characteristic,
                               const std::optional<BleError>& error) override;
  void peripheralIsReadyToSendWriteWithoutResponse(Peripheral& peripheral) override;

  /// Read-only views for diagnostics and tests.
  bool hasCentral() const { return central != nullptr; }
  const std::shared_ptr<Peripheral>& currentPeripheral() const { return activePeripheral; }
  bool hasDataChannel() const { return rxtxChar != nullptr; }
  bool hasOtaChannel() const { return otaChar != nullptr; }
  bool isScanParked() const { return pendingScan; }
  bool isAttemptInProgress() const { return static_cast<bool>(connectResolver); }
  std::size_t knownDeviceCount() const { return peripherals.size(); }

 private:
  /// A connect that waits for the radio to leave its start-up states.
  struct ParkedConnect {
    std::string deviceId;
    Promise resolve;
  };

  /// A write without response that waits for room in the platform's send queue. It keeps its own
  /// peripheral, channel and bytes, so the link may change underneath it.
  struct ParkedWrite {
    std::shared_ptr<Peripheral> peripheral;
    std::shared_ptr<Characteristic> characteristic;
    Bytes bytes;
    Promise resolve;
  };

  PavluneBleModule(MainQueue& queue, CentralFactory factory);
  std::vector<MethodRecord> bindMethods();

  // Events and logging: every send passes the listener gate.
  void sendEvent(const char* name, ValueMap body);
  void log(const std::string& message);
  void sendConnectionState(bool connected, const std::string& id, const std::string& name);
  std::string displayName(const std::string& deviceId, const Peripheral& peripheral) const;

  Central* ensureCentral();
  void startUnfilteredScan(Central& central);

  void performConnect(Central& central, const std::string& deviceId, Promise resolve);
  std::shared_ptr<Peripheral> findPeripheral(Central& central, const Uuid& uuid,
                                             const std::string& key);
  void startAttempt(Central& central, const std::shared_ptr<Peripheral>& chosen, Promise resolve);
  void finishConnect(bool ok);
  void tryFinishConnect(Peripheral& peripheral);
  void onConnectTimeout();
  void onSettled(const std::string& id, const std::string& name);

  // Every report and timer belongs to one device and one attempt. The platform keeps reporting
  // for a device after the module has moved on (a late subscription reply, a write confirmation
  // from the device being switched away from), and those reports must not touch the new link.
  bool isActive(const Peripheral& peripheral) const;
  bool isAttemptOf(const Peripheral& peripheral) const;
  // Runs `task` after `delay` only if the attempt in progress now is still in progress then.
  CancellableTask postForThisAttempt(std::chrono::milliseconds delay,
                                     std::function<void(PavluneBleModule&)> task);

  std::optional<Bytes> writablePayload(const std::shared_ptr<Characteristic>& target,
                                       const std::string& base64) const;
  void writeWithResponse(const Bytes& bytes, const std::shared_ptr<Characteristic>& target,
                         Promise promise);
  void settleWaitingWrites();

  /// Runs a delegate callback or a queued task; nothing thrown inside reaches the platform layer.
  template <typename F>
  void guarded(F&& body) noexcept;

  MainQueue& queue_;
  CentralFactory centralFactory_;
  const std::vector<MethodRecord> methods_;

  // Link state, in the order the module declares it.
  bool hasListeners = false;
  std::unique_ptr<Central> central;
  std::map<std::string, std::shared_ptr<Peripheral>> peripherals;
  std::map<std::string, std::string> peripheralNames;
  std::shared_ptr<Peripheral> activePeripheral;
  std::shared_ptr<Characteristic> rxtxChar;
  std::shared_ptr<Characteristic> otaChar;
  bool pendingScan = false;
  std::optional<ParkedConnect> pendingConnect;
  int pendingCharServices = 0;
  int pendingNotifies = 0;
  std::function<void(bool)> connectResolver;
  std::optional<CancellableTask> connectTimeoutWork;
  // Counts the attempts started; a scheduled task remembers the one it belongs to.
  std::uint64_t attemptGeneration = 0;
  std::function<void(bool)> writeResolver;
  std::optional<ParkedWrite> readyResolver;
};

template <typename F>
void PavluneBleModule::guarded(F&& body) noexcept {
  try {
    body();
  } catch (...) {
    // A platform callback or a timer has no caller that could act on a failure; the link state
    // stays as far as the body got, and every slot still settles at most once.
  }
}

}  // namespace k4::ble
