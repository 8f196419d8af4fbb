#include "common/WorkerThread.h"

#include <condition_variable>
#include <deque>
#include <mutex>
#include <thread>
#include <utility>

namespace k4 {

struct WorkerThread::State {
  std::mutex mutex;
  std::condition_variable wake;
  std::condition_variable done;
  std::deque<Task> tasks;
  std::thread::id thread;
  bool stopping = false;
  bool finished = false;
  std::chrono::steady_clock::time_point deadline;
};

void WorkerThread::run(const std::shared_ptr<State>& state) {
  for (;;) {
    Task task;
    {
      std::unique_lock lock(state->mutex);
      state->wake.wait(lock, [&] { return state->stopping || !state->tasks.empty(); });
      // Work posted before the stop still starts until its deadline; after that the queue is cut.
      if (state->tasks.empty() || (state->stopping && std::chrono::steady_clock::now() >= state->deadline)) {
        state->finished = true;
        state->done.notify_all();
        return;
      }
      task = std::move(state->tasks.front());
      state->tasks.pop_front();
    }
    task();
  }
}

WorkerThread::WorkerThread(StopRule rule) : rule_(rule), state_(std::make_shared<State>()) {
  // Detached: the thread keeps the state alive itself, so a stop may stop waiting for it.
  std::thread thread([state = state_] { run(state); });
  state_->thread = thread.get_id();
  thread.detach();
}

WorkerThread::~WorkerThread() { stop(); }

void WorkerThread::post(Task task) {
  {
    std::lock_guard lock(state_->mutex);
    if (state_->stopping) return;
    state_->tasks.push_back(std::move(task));
  }
  state_->wake.notify_one();
}

bool WorkerThread::isWorkerThread() const { return std::this_thread::get_id() == state_->thread; }

void WorkerThread::stop() {
  std::deque<Task> dropped;
  {
    std::unique_lock lock(state_->mutex);
    if (!state_->stopping) {
      state_->stopping = true;
      state_->deadline = rule_.drainFor == kForever ? std::chrono::steady_clock::time_point::max()
                                                    : std::chrono::steady_clock::now() + rule_.drainFor;
      if (rule_.drainFor.count() == 0) dropped.swap(state_->tasks);
    }
    state_->wake.notify_one();
    const auto over = [&] { return state_->finished; };
    if (isWorkerThread()) {
      // Nothing can wait for itself: what is still queued is dropped below.
    } else if (rule_.waitFor == kForever) {
      state_->done.wait(lock, over);
    } else {
      state_->done.wait_for(lock, rule_.waitFor, over);
    }
    // Whatever the worker did not start is dropped here; a worker that is still busy finds the
    // queue empty and ends after its task.
    for (auto& task : state_->tasks) dropped.push_back(std::move(task));
    state_->tasks.clear();
  }
  // Outside the lock: dropping a task may settle its promise, which posts to the main queue.
  dropped.clear();
}

}  // namespace k4
