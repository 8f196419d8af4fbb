/*
 * Checks how a `WorkerThread` ends: which queued tasks still run when it is stopped from outside
 * or from one of its own tasks, and on which thread a dropped task's captures are destroyed. Flags
 * and captured variables show what ran.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

#include "common/WorkerThread.h"

namespace k4 {
namespace {

constexpr WorkerThread::StopRule kFinishEverything{WorkerThread::kForever, WorkerThread::kForever};

TEST(WorkerThread, RunsInOrderAndAStopFinishesWhatCameBeforeIt) {
  // Needs no lock: the test reads it only after `stop()` has returned, when the posted tasks are
  // done and later ones are refused.
  std::vector<int> ran;
  WorkerThread worker(kFinishEverything);
  for (int i = 0; i < 200; ++i) worker.post([&ran, i] { ran.push_back(i); });
  worker.stop();
  worker.post([&ran] { ran.push_back(-1); });
  ASSERT_EQ(ran.size(), 200u) << "the stop waited for every task posted before it, and refused the later one";
  for (int i = 0; i < 200; ++i) EXPECT_EQ(ran[i], i);
}

TEST(WorkerThread, AStopFromItsOwnTaskDropsTheRestWithoutWaitingForItself) {
  // Declared outside the block so that both outlive the worker, whose destruction comes before the
  // final check.
  std::atomic<int> after{0};
  std::atomic<bool> stopped{false};
  {
    WorkerThread worker(kFinishEverything);
    worker.post([&] {
      worker.stop();
      stopped = true;
    });
    worker.post([&] { ++after; });
    while (!stopped) std::this_thread::yield();
  }
  EXPECT_EQ(after, 0);
}

TEST(WorkerThread, DroppedTasksAreReleasedOnTheStoppingThread) {
  std::atomic<bool> release{false};
  std::thread::id releasedOn;
  {
    WorkerThread worker({std::chrono::milliseconds(0), WorkerThread::kForever});
    worker.post([&] {
      while (!release) std::this_thread::yield();
    });
    // The task's capture goes when the task is dropped; its destructor says where that happens.
    struct Witness {
      std::thread::id* where;
      ~Witness() {
        if (where) *where = std::this_thread::get_id();
      }
    };
    auto witness = std::make_shared<Witness>(Witness{&releasedOn});
    worker.post([witness] {});
    // Leaves the queued task's capture as the last owner, so destroying that task is what runs
    // `~Witness`.
    witness.reset();
    release = true;
  }
  EXPECT_EQ(releasedOn, std::this_thread::get_id());
}

}  // namespace
}  // namespace k4
