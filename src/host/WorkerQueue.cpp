#include "host/WorkerQueue.h"

#include <utility>

namespace k4::host {

WorkerQueue::WorkerQueue() : thread_([this] { loop(); }) {}

WorkerQueue::~WorkerQueue() { stop(); }

void WorkerQueue::post(Task task) {
  {
    std::lock_guard lock(mutex_);
    if (stopping_) return;
    tasks_.push_back(std::move(task));
  }
  wake_.notify_one();
}

void WorkerQueue::stop(std::chrono::milliseconds grace) {
  {
    std::lock_guard lock(mutex_);
    if (!stopping_) deadline_ = std::chrono::steady_clock::now() + grace;
    stopping_ = true;
  }
  wake_.notify_one();
  // On the worker itself nothing can wait for it: whatever is queued is dropped below.
  if (thread_.joinable() && !isWorkerThread()) thread_.join();
  std::deque<Task> dropped;
  {
    std::lock_guard lock(mutex_);
    dropped.swap(tasks_);
  }
  // Dropped here, on the stopping thread, after the worker is gone.
  dropped.clear();
}

void WorkerQueue::loop() {
  for (;;) {
    Task task;
    {
      std::unique_lock lock(mutex_);
      wake_.wait(lock, [this] { return stopping_ || !tasks_.empty(); });
      // A set made just before quitting is still written; a queue that takes too long is cut.
      if (tasks_.empty() || (stopping_ && std::chrono::steady_clock::now() >= deadline_)) return;
      task = std::move(tasks_.front());
      tasks_.pop_front();
    }
    task();
  }
}

}  // namespace k4::host
