#pragma once

#include <cstddef>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "common/MainQueue.h"
#include "common/NativeModule.h"
#include "host/MessageCodec.h"

namespace k4 {
class WorkerThread;
}

namespace k4::host {


/// The host's side of the script bridge, independent of the web view: it owns the modules, checks
/// every call against its method record, runs it on the module's queue, settles each call exactly
/// once (a promise whose last handle dies unsettled is rejected with HOST_DROPPED), counts the
/// modules' observers and batches their events into one delivery per main-loop iteration, and
/// while events keep coming, into at most one delivery every 65 ms.
///
/// Everything but settling runs on the main thread. Settling from another thread is marshalled
/// to the main thread through the main queue.
class Bridge {
 public:
  /// Answers one call; called once per call, on the main thread, with an encoded outcome.
  using Reply = std::function<void(std::string json)>;
  /// Delivers an encoded event batch to the page (an array, see MessageCodec.h).
  using Deliver = std::function<void(std::string json)>;

  Bridge(MainQueue& mainQueue, Deliver deliver);
  ~Bridge();

  Bridge(const Bridge&) = delete;
  Bridge& operator=(const Bridge&) = delete;

  /// Adds a module before the runtime starts. A second module with the same name is refused.
  bool addModule(std::shared_ptr<NativeModule> module);
  /// The modules as the runtime must declare them: JSON of names, method records and events.
  std::string describeModules() const;

  /// One message from the page. Calls are answered through `reply`; other messages are answered
  /// at once with null.
  void handleMessage(std::string_view json, Reply reply);

  /// The page went away (reload, crash): every listener count is zero again, queued events are
  /// dropped. Calls still running are answered into the void.
  void pageReset();
  /// Tells observing modules that their listeners are gone, stops the worker, releases the
  /// modules. Nothing reaches the page afterwards. Called on window close; idempotent.
  void shutdown();

  bool isObserving(const std::string& module) const;
  std::size_t moduleCount() const { return modules_.size(); }

 private:
  struct Entry {
    std::shared_ptr<NativeModule> module;
    EventEmitterModule* emitter = nullptr;
    std::vector<std::string> events;
    bool observing = false;
  };
  struct Core;
  struct Call;

  void handleCall(Message& message, Reply reply);
  void handleObserve(const Message& message);
  void queueEvent(const std::string& module, const std::string& name, ValueMap body);

  MainQueue& mainQueue_;
  std::shared_ptr<Core> core_;
  std::map<std::string, Entry> modules_;
  std::vector<std::string> order_;
  std::unique_ptr<WorkerThread> worker_;
  bool shutDown_ = false;
};

}  // namespace k4::host
