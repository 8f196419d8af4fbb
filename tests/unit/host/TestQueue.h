#pragma once

#include <chrono>
#include <condition_variable>
#include <deque>
#include <mutex>

#include "common/MainQueue.h"

namespace k4::test {

/// A main queue that runs only when the test says so, one "main-loop iteration" at a time:
/// everything queued when an iteration starts runs in it, what that posts waits for the next.
/// Posting is thread-safe, so work settled on a worker thread can be awaited.
class StepQueue final : public MainQueue {
 public:
  void post(Task task) override {
    {
      std::lock_guard lock(mutex_);
      tasks_.push_back(std::move(task));
    }
    posted_.notify_all();
  }
  CancellableTask postAfter(std::chrono::milliseconds, Task task) override {
    post(std::move(task));
    return {};
  }
  /// Runs one iteration; returns how many tasks ran.
  std::size_t runIteration() {
    std::deque<Task> batch;
    {
      std::lock_guard lock(mutex_);
      batch.swap(tasks_);
    }
    for (auto& task : batch) task();
    return batch.size();
  }
  void runUntilIdle() {
    while (runIteration() > 0) {
    }
  }
  /// Waits (bounded) until something is queued, for work posted from other threads.
  bool waitForTask(std::chrono::milliseconds limit = std::chrono::seconds(5)) {
    std::unique_lock lock(mutex_);
    return posted_.wait_for(lock, limit, [this] { return !tasks_.empty(); });
  }

 private:
  std::mutex mutex_;
  std::condition_variable posted_;
  std::deque<Task> tasks_;
};

}  // namespace k4::test
