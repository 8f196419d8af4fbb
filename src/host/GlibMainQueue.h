#pragma once

#include <glib.h>

#include <deque>
#include <memory>
#include <mutex>

#include "common/GlibPtr.h"
#include "common/MainQueue.h"

namespace k4::host {

/// The main queue on a GLib main context (the default one unless told otherwise). Tasks posted
/// from any thread run on the context's thread in the order posted; everything posted before a
/// drain starts runs in that drain, and what those tasks post runs in the next main-loop
/// iteration. Destroying the queue drops what has not run yet and silences pending timers.
class GlibMainQueue final : public MainQueue {
 public:
  explicit GlibMainQueue(GMainContext* context = nullptr);
  ~GlibMainQueue() override;

  GlibMainQueue(const GlibMainQueue&) = delete;
  GlibMainQueue& operator=(const GlibMainQueue&) = delete;

  void post(Task task) override;
  CancellableTask postAfter(std::chrono::milliseconds delay, Task task) override;

 private:
  struct Shared {
    std::mutex mutex;
    std::deque<Task> tasks;
    bool scheduled = false;
    bool closed = false;
    GMainContextPtr context;
  };
  struct TimerData;
  static gboolean drain(gpointer data);
  static gboolean runTimer(gpointer data);

  std::shared_ptr<Shared> shared_;
};

}  // namespace k4::host
