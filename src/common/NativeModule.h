#pragma once

#include <cstddef>
#include <functional>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "common/Promise.h"
#include "common/Value.h"

namespace k4 {

/// The two argument types that scripts may pass to a native method.
enum class ArgType { Text, Boolean };

/// A call's arguments once they match the method's record: every position the record names holds
/// a value of the record's type there, so the accessors cannot fail for a bound handler.
class MethodArgs {
 public:
  explicit MethodArgs(std::vector<Value> values) : values_(std::move(values)) {}

  const std::string& text(std::size_t i) const { return values_.at(i).asString(); }
  bool boolean(std::size_t i) const { return values_.at(i).asBool(); }
  std::size_t size() const { return values_.size(); }
  const std::vector<Value>& values() const { return values_; }

 private:
  std::vector<Value> values_;
};

/// One script-visible method: its script name, its argument types in order, and the handler that
/// runs it. Name, types and handler sit in one record so that no table can route a call to the
/// wrong handler. The host checks every call against the types before the handler sees it.
struct MethodRecord {
  using Handler = std::function<void(const MethodArgs& args, Promise promise)>;

  std::string name;
  std::vector<ArgType> args;
  Handler handler;
  /// What the call settles with when it cannot run: arguments that do not match `args`, or a
  /// handler that throws. Without one, a throwing handler is the host's to report.
  std::optional<Value> failureResult = std::nullopt;

  bool accepts(const std::vector<Value>& values) const {
    if (values.size() != args.size()) return false;
    for (std::size_t i = 0; i < values.size(); ++i) {
      const bool ok = args[i] == ArgType::Text ? values[i].isString() : values[i].isBool();
      if (!ok) return false;
    }
    return true;
  }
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
  /// The method table, in declaration order; its handlers live as long as the module.
  virtual const std::vector<MethodRecord>& methods() const = 0;
  virtual MethodQueue methodQueue() const = 0;

  /// Runs method `index` of the table through its handler, on the caller's thread (the host calls
  /// it on the module's queue). Every outcome goes through `promise`: an index outside the table
  /// resolves null; arguments that do not match, or a handler that throws, settle with the
  /// record's failure result. Only a handler without one lets its exception reach the caller.
  void invoke(std::size_t index, std::vector<Value> args, Promise promise) const {
    const auto& table = methods();
    if (index >= table.size()) return promise.resolve(nullptr);
    const MethodRecord& record = table[index];
    if (!record.accepts(args) || !record.handler) return promise.resolve(record.failureResult.value_or(nullptr));
    if (!record.failureResult) return record.handler(MethodArgs(std::move(args)), promise);
    try {
      record.handler(MethodArgs(std::move(args)), promise);
    } catch (...) {
      // Already settled promises ignore this; the others learn that the call did not go through.
      promise.resolve(*record.failureResult);
    }
  }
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
