/*
 * Two native modules that answer script calls without a radio or any dialog. A call arrives as an
 * index into the module's method table, and `invoke` picks the answer by that index. The Bluetooth
 * one settles its promise at once, while the platform one keeps a small key-value store in memory
 * and settles its other methods through the main queue.
 */
#include "app/StandInModules.h"

#include <map>
#include <mutex>

namespace k4::app {

namespace {

using enum ArgType;

class StandInBle final : public EventEmitterModule {
 public:
  const std::string& moduleName() const override { return name_; }
  const std::vector<MethodRecord>& methods() const override {
    // Order matters here: `invoke` tests positions in this table, so moving an entry changes which
    // answer it gets.
    static const std::vector<MethodRecord> kMethods{
        {"startScan", {}}, {"stopScan", {}},          {"connect", {Text}},     {"disconnect", {}},
        {"setHighPriority", {Boolean}}, {"writeRxTx", {Text, Boolean}}, {"writeOta", {Text}}};
    return kMethods;
  }
  MethodQueue methodQueue() const override { return MethodQueue::Main; }
  const std::vector<std::string>& supportedEvents() const override {
    static const std::vector<std::string> kEvents{"onScanResult", "onConnectionState", "onNotify", "onLog"};
    return kEvents;
  }
  void startObserving() override {}
  void stopObserving() override {}
  void invoke(std::size_t index, std::vector<Value>, Promise promise) override {
    // Index 0, startScan, rejects; connect, writeRxTx and writeOta (2, 5, 6) resolve false, as
    // nothing was connected or written; the rest resolve null.
    if (index == 0) promise.reject("BLE_UNSUP", "当前设备不支持低功耗蓝牙 (BLE)");
    else if (index == 2 || index == 5 || index == 6) promise.resolve(false);
    else promise.resolve(nullptr);
  }

 private:
  std::string name_ = "PavluneBle";
};

class StandInPlatform final : public NativeModule {
 public:
  explicit StandInPlatform(MainQueue& queue) : queue_(queue) {}
  const std::string& moduleName() const override { return name_; }
  const std::vector<MethodRecord>& methods() const override {
    // Positions 0 and 1 must stay storageGet and storageSet, the two that `invoke` handles by
    // number.
    static const std::vector<MethodRecord> kMethods{
        {"storageGet", {Text}},  {"storageSet", {Text, Text}}, {"readBundledFont", {Text}},
        {"setKeepScreenOn", {Boolean}}, {"pickTextFile", {}}, {"pickBinaryFile", {}},
        {"pickWallpaperRgba240x112", {}}};
    return kMethods;
  }
  MethodQueue methodQueue() const override { return MethodQueue::Worker; }
  void invoke(std::size_t index, std::vector<Value> args, Promise promise) override {
    std::lock_guard lock(mutex_);
    if (index == 0) {
      auto found = store_.find(args[0].asString());
      // An unknown key gives an empty Value, which keeps it distinct from a stored empty string.
      promise.resolve(found == store_.end() ? Value() : Value(found->second));
    } else if (index == 1) {
      store_[args[0].asString()] = args[1].asString();
      promise.resolve();
    } else {
      queue_.post([promise] { promise.resolve(); });
    }
  }

 private:
  // Held by reference, so the queue must outlive this module.
  MainQueue& queue_;
  std::string name_ = "PavlunePlatform";
  std::mutex mutex_;
  std::map<std::string, std::string> store_;
};

}  // namespace

std::shared_ptr<NativeModule> makeStandInBle() { return std::make_shared<StandInBle>(); }
std::shared_ptr<NativeModule> makeStandInPlatform(MainQueue& mainQueue) {
  return std::make_shared<StandInPlatform>(mainQueue);
}

}  // namespace k4::app
