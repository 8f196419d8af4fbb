/*
 * Carries tasks to a GLib main context through a mutex-guarded deque that a one-shot source
 * empties in batches. Delayed tasks bypass the deque: each gets its own timeout source. Sources
 * share ownership of the state block, so one that fires after the queue is destroyed still finds a
 * valid `closed` flag and runs nothing.
 */
#include "host/GlibMainQueue.h"

#include <utility>

#include "common/GlibPtr.h"

namespace k4::host {

struct GlibMainQueue::TimerData {
  std::shared_ptr<std::atomic<bool>> cancelled;
  Task task;
  std::shared_ptr<Shared> shared;
};

gboolean GlibMainQueue::runTimer(gpointer data) {
  auto* timer = static_cast<TimerData*>(data);
  bool closed;
  {
    // Held only to read the flag: the task may call post(), which takes this non-recursive mutex.
    std::lock_guard lock(timer->shared->mutex);
    closed = timer->shared->closed;
  }
  // A timer that outlives its queue must not run: what it captured may be gone.
  if (!closed && !timer->cancelled->load() && timer->task) timer->task();
  return G_SOURCE_REMOVE;
}

GlibMainQueue::GlibMainQueue(GMainContext* context) : shared_(std::make_shared<Shared>()) {
  shared_->context.reset(g_main_context_ref(context ? context : g_main_context_default()));
}

GlibMainQueue::~GlibMainQueue() {
  std::deque<Task> dropped;
  {
    std::lock_guard lock(shared_->mutex);
    shared_->closed = true;
    // Swapped out here and destroyed after unlocking, as a task's destructor may call post() and
    // lock again.
    dropped.swap(shared_->tasks);
  }
  // Tasks may own promises whose destruction posts again: let that see `closed` first.
  dropped.clear();
  shared_->context.reset();
}

void GlibMainQueue::post(Task task) {
  bool wake = false;
  {
    std::lock_guard lock(shared_->mutex);
    if (shared_->closed) return;
    shared_->tasks.push_back(std::move(task));
    // Three posts before a drain attach one source: the first finds `scheduled` false, the others
    // only append.
    wake = !shared_->scheduled;
    shared_->scheduled = true;
  }
  if (!wake) return;
  GSource* source = g_idle_source_new();
  // Default priority, not idle: queued work must interleave fairly with D-Bus and timers
  // rather than starve behind them.
  g_source_set_priority(source, G_PRIORITY_DEFAULT);
  g_source_set_callback(source, &GlibMainQueue::drain, new std::shared_ptr<Shared>(shared_),
                        [](gpointer p) { delete static_cast<std::shared_ptr<Shared>*>(p); });
  attachSource(source, shared_->context.get());
}

gboolean GlibMainQueue::drain(gpointer data) {
  auto& shared = *static_cast<std::shared_ptr<Shared>*>(data);
  std::deque<Task> batch;
  {
    std::lock_guard lock(shared->mutex);
    if (shared->closed) return G_SOURCE_REMOVE;
    batch.swap(shared->tasks);
    // Reset under the same lock as the swap, so a post made while the batch runs attaches a new
    // source rather than being stranded.
    shared->scheduled = false;
  }
  for (auto& task : batch) {
    if (task) task();
  }
  return G_SOURCE_REMOVE;
}

CancellableTask GlibMainQueue::postAfter(std::chrono::milliseconds delay, Task task) {
  auto cancelled = std::make_shared<std::atomic<bool>>(false);
  auto* timer = new TimerData{cancelled, std::move(task), shared_};
  // A negative delay becomes zero; cast to guint it would be a huge one.
  GSource* source = g_timeout_source_new(static_cast<guint>(delay.count() < 0 ? 0 : delay.count()));
  g_source_set_callback(source, runTimer, timer, [](gpointer p) { delete static_cast<TimerData*>(p); });
  attachSource(source, shared_->context.get());
  return CancellableTask(cancelled);
}

}  // namespace k4::host
