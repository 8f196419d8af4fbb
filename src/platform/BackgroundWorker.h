#pragma once

#include <chrono>
#include <functional>
#include <memory>

namespace k4 {

/// One thread that runs the slow part of a pick (reading a big file, decoding, base64, the
/// wallpaper conversion) in the order handed in, so the main thread stays responsive.
///
/// Destroying it (the application quitting) drops the tasks that have not started and waits for
/// the running one for a moment only: a picture that takes seconds to convert must not hold up
/// quitting. A task still running then finishes on its own, with nothing left to answer to.
class BackgroundWorker {
 public:
  static constexpr std::chrono::milliseconds kQuitWait{250};

  BackgroundWorker();
  ~BackgroundWorker();

  BackgroundWorker(const BackgroundWorker&) = delete;
  BackgroundWorker& operator=(const BackgroundWorker&) = delete;

  /// Safe from any thread.
  void post(std::function<void()> task);

 private:
  struct State;
  static void run(const std::shared_ptr<State>& state);
  // Shared with the thread, which may outlive this object by the length of one task.
  std::shared_ptr<State> state_;
};

}  // namespace k4
