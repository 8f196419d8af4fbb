#pragma once

#include <chrono>
#include <functional>
#include <memory>

namespace k4 {

/// One thread running tasks one at a time in the order posted: the program's one worker
/// primitive. What happens at stop is the owner's choice, fixed when the worker is made:
///
/// - `drainFor`: tasks posted before the stop still start while this much time has not passed
///   (zero: none do); the rest are dropped, on the stopping thread, after the worker let go of them.
/// - `waitFor`: how long the stop waits for the worker to finish its last task (`kForever`: until
///   it has). A worker still busy after that finishes that task on its own, with nothing left to
///   answer to: it shares its state with the thread, never with the owner's memory.
///
/// post is safe from any thread; stop runs once (later calls and the destructor do nothing more).
/// Stopping on the worker thread itself never waits for it.
class WorkerThread {
 public:
  using Task = std::function<void()>;
  static constexpr std::chrono::milliseconds kForever = std::chrono::milliseconds::max();

  struct StopRule {
    std::chrono::milliseconds drainFor;
    std::chrono::milliseconds waitFor;
  };

  explicit WorkerThread(StopRule rule);
  ~WorkerThread();

  WorkerThread(const WorkerThread&) = delete;
  WorkerThread& operator=(const WorkerThread&) = delete;

  /// Does nothing once the worker is stopping.
  void post(Task task);
  void stop();
  bool isWorkerThread() const;

 private:
  struct State;
  static void run(const std::shared_ptr<State>& state);

  StopRule rule_;
  std::shared_ptr<State> state_;
};

}  // namespace k4
