#include "platform/BackgroundWorker.h"

#include <condition_variable>
#include <deque>
#include <mutex>
#include <thread>
#include <utility>

namespace k4 {

struct BackgroundWorker::State {
  std::mutex mutex;
  std::condition_variable wake;
  std::condition_variable done;
  std::deque<std::function<void()>> tasks;
  bool stopping = false;
  bool finished = false;
};

void BackgroundWorker::run(const std::shared_ptr<State>& state) {
  for (;;) {
    std::function<void()> task;
    {
      std::unique_lock lock(state->mutex);
      state->wake.wait(lock, [&] { return state->stopping || !state->tasks.empty(); });
      if (state->stopping) {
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

BackgroundWorker::BackgroundWorker() : state_(std::make_shared<State>()) {
  // Detached: the thread keeps the state alive itself, and the destructor waits for it only as
  // long as quitting can afford.
  std::thread([state = state_] { run(state); }).detach();
}

BackgroundWorker::~BackgroundWorker() {
  std::deque<std::function<void()>> dropped;
  {
    std::unique_lock lock(state_->mutex);
    state_->stopping = true;
    dropped.swap(state_->tasks);
    state_->wake.notify_one();
    state_->done.wait_for(lock, kQuitWait, [&] { return state_->finished; });
  }
  // Outside the lock: dropping a task settles its promise, which may post to the main queue.
  dropped.clear();
}

void BackgroundWorker::post(std::function<void()> task) {
  {
    std::lock_guard lock(state_->mutex);
    if (state_->stopping) return;
    state_->tasks.push_back(std::move(task));
  }
  state_->wake.notify_one();
}

}  // namespace k4
