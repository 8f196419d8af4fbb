#pragma once

#include <cstddef>
#include <functional>
#include <string>
#include <vector>

#include "common/Promise.h"
#include "common/Value.h"

namespace k4 {

/// The two argument types that scripts may pass to a native method.
enum class ArgType { Text, Boolean };

/// One script-visible method: its script name and its argument types, in order. The host checks
/// every call against this record before the module sees it.
struct MethodRecord {
  std::string name;
  std::vector<ArgType> args;
};

/// Where the host calls a module's methods: on the main thread, or one at a time in call order on
/// a worker thread that the host owns for that module.
enum class MethodQueue { Main, Worker };

/// A native module as the script host sees it. The host creates each module on the main thread and
/// keeps it as long as its script runtime lives.
class NativeModule {
 public:
  virtual ~NativeModule() = default;

  /// The name under which scripts find the module in `NativeModules`.
  virtual const std::string& moduleName() const = 0;
  /// The method table, in declaration order.
  virtual const std::vector<MethodRecord>& methods() const = 0;
  virtual MethodQueue methodQueue() const = 0;
  /// Runs method `index` of the table on the module's queue. `args` already match the record.
  /// Must not throw; every outcome goes through `promise`.
  virtual void invoke(std::size_t index, std::vector<Value> args, Promise promise) = 0;
};

/// A module that sends events. The host counts the script's listeners for the module and calls
/// `startObserving` when the count leaves zero and `stopObserving` when it returns to zero (a page
/// reload counts as returning to zero). Both run on the main thread.
class EventEmitterModule : public NativeModule {
 public:
  using EventSink = std::function<void(const std::string& name, ValueMap body)>;

  /// The event names the module may send, in declaration order.
  virtual const std::vector<std::string>& supportedEvents() const = 0;
  virtual void startObserving() = 0;
  virtual void stopObserving() = 0;

  /// Attached by the host before the first call; main thread only.
  void setEventSink(EventSink sink) { eventSink_ = std::move(sink); }

 protected:
  /// Hands an event to the host (main thread only). The module decides whether to send at all.
  void sendEventWithName(const std::string& name, ValueMap body) {
    if (eventSink_) eventSink_(name, std::move(body));
  }

 private:
  EventSink eventSink_;
};

}  // namespace k4
