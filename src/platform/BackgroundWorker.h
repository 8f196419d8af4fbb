#pragma once

#include <chrono>

#include "common/WorkerThread.h"

namespace k4 {

/// The worker for the slow part of a pick (reading a big file, decoding, base64, the wallpaper
/// conversion), in the order handed in, so the main thread stays responsive.
///
/// Quitting drops the tasks that have not started and waits for the running one for a moment
/// only: a picture that takes seconds to convert must not hold up quitting. A task still running
/// then finishes on its own, with nothing left to answer to.
class BackgroundWorker : public WorkerThread {
 public:
  static constexpr std::chrono::milliseconds kQuitWait{250};

  BackgroundWorker() : WorkerThread({std::chrono::milliseconds(0), kQuitWait}) {}
};

}  // namespace k4
