#pragma once

#include <condition_variable>
#include <deque>
#include <functional>
#include <mutex>
#include <thread>

namespace k4::host {

/// One worker thread running tasks one at a time in the order posted. The host owns one for the
/// modules that do not run on the main thread. Destroying it drops tasks that have not started,
/// waits for the running one, and joins the thread.
class WorkerQueue {
 public:
  using Task = std::function<void()>;

  WorkerQueue();
  ~WorkerQueue();

  WorkerQueue(const WorkerQueue&) = delete;
  WorkerQueue& operator=(const WorkerQueue&) = delete;

  void post(Task task);
  /// Drops what has not started and joins the thread; posting afterwards does nothing.
  void stop();
  bool isWorkerThread() const { return std::this_thread::get_id() == thread_.get_id(); }

 private:
  void loop();

  std::mutex mutex_;
  std::condition_variable wake_;
  std::deque<Task> tasks_;
  bool stopping_ = false;
  std::thread thread_;
};

}  // namespace k4::host
