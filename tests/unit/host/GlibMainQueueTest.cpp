/*
 * Drives GlibMainQueue by hand on a private GLib main context, so posted tasks run only while a
 * test iterates that context. The fixture makes the context the thread's default for the length of
 * a test. The tests cover order across threads, tasks posted by tasks, and delayed tasks that are
 * cancelled or outlive their queue.
 */
#include <gtest/gtest.h>

#include <thread>
#include <vector>

#include "host/GlibMainQueue.h"

namespace k4::host {
namespace {

// Runs a private main context until `done` or a bound on iterations, so a bug fails, not hangs.
template <typename Done>
void spin(GMainContext* context, Done done) {
  // The condition is tested before each iteration, because TRUE lets an iteration block when there
  // is nothing to dispatch.
  for (int i = 0; i < 100000 && !done(); ++i) g_main_context_iteration(context, TRUE);
}

class GlibMainQueueTest : public ::testing::Test {
 protected:
  void SetUp() override {
    context = g_main_context_new();
    g_main_context_push_thread_default(context);
  }
  void TearDown() override {
    // The pop pairs with the push in SetUp and has to run on the same thread.
    g_main_context_pop_thread_default(context);
    g_main_context_unref(context);
  }
  GMainContext* context = nullptr;
};

TEST_F(GlibMainQueueTest, TasksFromManyThreadsRunOnTheLoopThreadInEachThreadsOrder) {
  GlibMainQueue queue(context);
  std::vector<std::pair<int, int>> seen;
  std::vector<std::thread::id> threads;
  std::vector<std::thread> posters;
  for (int t = 0; t < 4; ++t) {
    // The thread number is captured by value since the loop goes on changing t; queue and the
    // vectors are shared by reference.
    posters.emplace_back([&, t] {
      for (int i = 0; i < 500; ++i)
        queue.post([&, t, i] {
          // Neither vector has a lock: the tasks are expected to run one after another on the
          // thread that iterates the context.
          seen.emplace_back(t, i);
          threads.push_back(std::this_thread::get_id());
        });
    });
  }
  // All 4 × 500 = 2000 tasks are queued before the loop first runs.
  for (auto& p : posters) p.join();
  spin(context, [&] { return seen.size() == 2000; });
  ASSERT_EQ(seen.size(), 2000u);
  int next[4] = {0, 0, 0, 0};
  // Threads may interleave freely, but each one's numbers must count up from 0: (0,0), (2,0),
  // (0,1) passes, while (0,1) before (0,0) fails.
  for (auto [t, i] : seen) EXPECT_EQ(i, next[t]++);
  for (auto id : threads) EXPECT_EQ(id, std::this_thread::get_id());
}

TEST_F(GlibMainQueueTest, WhatATaskPostsRunsInALaterIteration) {
  GlibMainQueue queue(context);
  std::vector<int> order;
  queue.post([&] {
    order.push_back(1);
    queue.post([&] { order.push_back(3); });
  });
  queue.post([&] { order.push_back(2); });
  g_main_context_iteration(context, TRUE);
  EXPECT_EQ(order, (std::vector<int>{1, 2}));
  spin(context, [&] { return order.size() == 3; });
  EXPECT_EQ(order, (std::vector<int>{1, 2, 3}));
}

TEST_F(GlibMainQueueTest, DelayedTasksRunUnlessCancelledAndNeverAfterTheQueueIsGone) {
  std::vector<int> ran;
  {
    GlibMainQueue queue(context);
    queue.postAfter(std::chrono::milliseconds(5), [&] { ran.push_back(1); });
    auto cancelled = queue.postAfter(std::chrono::milliseconds(1), [&] { ran.push_back(2); });
    // This task is due at 1 ms, before the one at 5 ms, so a failed cancel would put 2 into ran.
    cancelled.cancel();
    spin(context, [&] { return !ran.empty(); });
    // Both tasks are still pending when the queue is destroyed at the end of this block; ran is
    // declared outside it and outlives them.
    queue.postAfter(std::chrono::milliseconds(1), [&] { ran.push_back(3); });
    queue.post([&] { ran.push_back(4); });
  }
  for (int i = 0; i < 20; ++i) g_main_context_iteration(context, FALSE);
  // The first round of non-blocking iterations would catch a surviving 4; sleeping 5 ms passes the
  // 1 ms delay, so the second would catch a surviving 3.
  g_usleep(5000);
  for (int i = 0; i < 20; ++i) g_main_context_iteration(context, FALSE);
  EXPECT_EQ(ran, std::vector<int>{1});
}

}  // namespace
}  // namespace k4::host
