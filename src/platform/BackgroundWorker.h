#pragma once

#include <condition_variable>
#include <deque>
#include <functional>
#include <mutex>
#include <thread>

namespace k4 {

/// One thread that runs the slow part of a pick (reading a big file, decoding, base64, the
/// wallpaper conversion) in the order handed in, so the main thread stays responsive. Tasks still
/// queued when the worker is destroyed are run first; destruction waits for them.
class BackgroundWorker {
 public:
  BackgroundWorker();
  ~BackgroundWorker();

  BackgroundWorker(const BackgroundWorker&) = delete;
  BackgroundWorker& operator=(const BackgroundWorker&) = delete;

  /// Safe from any thread.
  void post(std::function<void()> task);

 private:
  void run();

  std::mutex mutex_;
  std::condition_variable wake_;
  std::deque<std::function<void()>> tasks_;
  bool stopping_ = false;
  std::thread thread_;
};

}  // namespace k4
