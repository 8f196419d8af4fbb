#pragma once

// A MainQueue on a virtual clock: nothing runs until the test says so, and time moves only when
// the test advances it, so ten-second time-outs take microseconds and always run in one order.

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <vector>

#include "common/MainQueue.h"

namespace k4::testing {

class VirtualClockQueue : public MainQueue {
 public:
  using Millis = std::chrono::milliseconds;

  void post(Task task) override { add(now_, std::move(task)); }

  CancellableTask postAfter(Millis delay, Task task) override {
    return CancellableTask(add(now_ + delay, std::move(task)));
  }

  /// Runs every task due by now, including those that running tasks post for now.
  void runDue() { advance(Millis(0)); }

  /// Moves the clock forward by `by`, running each task at its due time in due order (posting
  /// order among equals).
  void advance(Millis by) {
    const Millis target = now_ + by;
    for (;;) {
      auto next = std::min_element(entries_.begin(), entries_.end(), [](const Entry& a, const Entry& b) {
        return a.due != b.due ? a.due < b.due : a.seq < b.seq;
      });
      if (next == entries_.end() || next->due > target) break;
      Entry entry = std::move(*next);
      entries_.erase(next);
      now_ = std::max(now_, entry.due);
      if (!entry.cancelled->load()) entry.task();
    }
    now_ = target;
  }

  Millis now() const { return now_; }

  /// Tasks still waiting to run (cancelled ones excluded).
  std::size_t waitingCount() const {
    return static_cast<std::size_t>(std::count_if(entries_.begin(), entries_.end(),
                                                  [](const Entry& e) { return !e.cancelled->load(); }));
  }

 private:
  struct Entry {
    Millis due;
    std::uint64_t seq;
    Task task;
    std::shared_ptr<std::atomic<bool>> cancelled;
  };

  std::shared_ptr<std::atomic<bool>> add(Millis due, Task task) {
    auto flag = std::make_shared<std::atomic<bool>>(false);
    entries_.push_back(Entry{due, nextSeq_++, std::move(task), flag});
    return flag;
  }

  Millis now_{0};
  std::uint64_t nextSeq_ = 0;
  std::vector<Entry> entries_;
};

}  // namespace k4::testing
