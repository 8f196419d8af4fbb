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

void WorkerQueue::stop() {
  std::deque<Task> dropped;
  {
    std::lock_guard lock(mutex_);
    stopping_ = true;
    dropped.swap(tasks_);
  }
  wake_.notify_one();
  if (thread_.joinable() && !isWorkerThread()) thread_.join();
  // Dropped here, on the stopping thread, after the worker is gone.
  dropped.clear();
}

void WorkerQueue::loop() {
  for (;;) {
    Task task;
    {
      std::unique_lock lock(mutex_);
      wake_.wait(lock, [this] { return stopping_ || !tasks_.empty(); });
      if (stopping_) return;
      task = std::move(tasks_.front());
      tasks_.pop_front();
    }
    task();
  }
}

}  // namespace k4::host
