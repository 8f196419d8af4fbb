#pragma once

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>

namespace k4 {

/// A handle to a delayed task. Cancelling it before it runs means it never runs.
class CancellableTask {
 public:
  CancellableTask() = default;
  explicit CancellableTask(std::shared_ptr<std::atomic<bool>> cancelled)
      : cancelled_(std::move(cancelled)) {}

  void cancel() {
    if (cancelled_) cancelled_->store(true);
  }
  bool isCancelled() const { return cancelled_ && cancelled_->load(); }

 private:
  std::shared_ptr<std::atomic<bool>> cancelled_;
};

/// The main thread's task queue: the one place where time and ordering in the link come from.
/// Tasks run on the main thread in the order posted. The application implements it on the GLib
/// main context; tests use a virtual clock.
class MainQueue {
 public:
  using Task = std::function<void()>;

  virtual ~MainQueue() = default;

  /// Runs `task` on the main thread after what is already queued. Safe from any thread.
  virtual void post(Task task) = 0;
  /// Runs `task` on the main thread after `delay` unless cancelled first. Main thread only.
  virtual CancellableTask postAfter(std::chrono::milliseconds delay, Task task) = 0;
};

}  // namespace k4
