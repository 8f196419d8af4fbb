#pragma once

#include <chrono>
#include <condition_variable>
#include <deque>
#include <functional>
#include <mutex>
#include <thread>

namespace k4::host {

/// One worker thread running tasks one at a time in the order posted. The host owns one for the
/// modules that do not run on the main thread. Stopping it (or destroying it) finishes the tasks
/// already posted for a bounded time, drops the rest and joins the thread.
class WorkerQueue {
 public:
  using Task = std::function<void()>;

  /// How long stopping keeps running tasks that were posted before it: long enough for any number
  /// of settings writes, short enough that quitting never seems to hang.
  static constexpr std::chrono::milliseconds kStopGrace{1000};

  WorkerQueue();
  ~WorkerQueue();

  WorkerQueue(const WorkerQueue&) = delete;
  WorkerQueue& operator=(const WorkerQueue&) = delete;

  void post(Task task);
  /// Runs what was posted before this call until `grace` has passed (a task already running is
  /// finished, never interrupted), drops what has not started by then, and joins the thread.
  /// Posting afterwards does nothing.
  void stop(std::chrono::milliseconds grace = kStopGrace);
  bool isWorkerThread() const { return std::this_thread::get_id() == thread_.get_id(); }

 private:
  void loop();

  std::mutex mutex_;
  std::condition_variable wake_;
  std::deque<Task> tasks_;
  bool stopping_ = false;
  std::chrono::steady_clock::time_point deadline_;
  std::thread thread_;
};

}  // namespace k4::host
