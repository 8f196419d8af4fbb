#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <deque>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <optional>
#include <string>

#include "common/MainQueue.h"
#include "common/Promise.h"

namespace k4::test {

/// A main queue that runs only when the test says so, on the test's thread.
class ManualMainQueue : public MainQueue {
 public:
  void post(Task task) override {
    std::lock_guard lock(mutex_);
    tasks_.push_back(std::move(task));
  }
  CancellableTask postAfter(std::chrono::milliseconds, Task task) override {
    post(std::move(task));
    return {};
  }
  /// Runs what is queued, including what those tasks queue; returns how many ran.
  int runAll() {
    int ran = 0;
    for (;;) {
      Task task;
      {
        std::lock_guard lock(mutex_);
        if (tasks_.empty()) return ran;
        task = std::move(tasks_.front());
        tasks_.pop_front();
      }
      task();
      ++ran;
    }
  }

 private:
  std::mutex mutex_;
  std::deque<Task> tasks_;
};

/// Records how a promise settled; settling may happen on another thread.
class Recorder {
 public:
  Promise promise() {
    return Promise([this](Outcome outcome) {
      std::lock_guard lock(mutex_);
      outcomes_.push_back(std::move(outcome));
      changed_.notify_all();
    });
  }
  std::size_t count() {
    std::lock_guard lock(mutex_);
    return outcomes_.size();
  }
  /// Waits (generously) for the first outcome; nothing if none came.
  std::optional<Outcome> wait() {
    std::unique_lock lock(mutex_);
    if (!changed_.wait_for(lock, std::chrono::seconds(60), [this] { return !outcomes_.empty(); }))
      return std::nullopt;
    return outcomes_.front();
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  std::deque<Outcome> outcomes_;
};

/// A fresh directory under the system's temporary directory, removed with the object.
class TempDir {
 public:
  TempDir() {
    std::string pattern = (std::filesystem::temp_directory_path() / "k4-platform-XXXXXX").string();
    path_ = mkdtemp(pattern.data());
  }
  ~TempDir() {
    std::error_code ec;
    std::filesystem::permissions(path_, std::filesystem::perms::owner_all, ec);
    std::filesystem::remove_all(path_, ec);
  }
  const std::filesystem::path& path() const { return path_; }
  std::filesystem::path write(const std::string& name, const std::string& content) const {
    const auto file = path_ / name;
    std::filesystem::create_directories(file.parent_path());
    std::ofstream(file, std::ios::binary) << content;
    return file;
  }

 private:
  std::filesystem::path path_;
};

}  // namespace k4::test
