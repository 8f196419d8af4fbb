// The worker-thread hop alone, without a web view: main thread -> worker thread -> main thread,
// through WorkerThread and GlibMainQueue. Beside it: the bare GLib way of doing the same (a GThread
// fed by a GAsyncQueue, answering with g_idle_add), a main queue with one lasting wake-up source
// instead of an idle source per wake-up, and a main-loop iteration with no thread at all. Shows what
// our queues add to the two thread wake-ups that any hop pays.
#include <glib.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <deque>
#include <functional>
#include <mutex>
#include <vector>

#include "host/GlibMainQueue.h"
#include "common/WorkerThread.h"

namespace {

using Clock = std::chrono::steady_clock;

// Idle time between samples, as between two calls from the page (its own work, the web process).
// Long enough and the waiting threads' processors go idle, so every wake-up pays for that too.
gulong gapUs = 0;

struct Run {
  std::vector<double> us;
  std::size_t left = 0;
  Clock::time_point start;
  std::function<void()> next;
};

double percentile(std::vector<double> values, double fraction) {
  std::sort(values.begin(), values.end());
  return values[std::min(values.size() - 1, static_cast<std::size_t>(fraction * values.size()))];
}

void runLoop(GMainLoop* loop, Run& run, std::size_t count) {
  run.left = count;
  run.start = Clock::now();
  run.next();
  g_main_loop_run(loop);
}

void sampleDone(GMainLoop* loop, Run& run) {
  run.us.push_back(std::chrono::duration<double, std::micro>(Clock::now() - run.start).count());
  if (--run.left == 0) {
    g_main_loop_quit(loop);
    return;
  }
  if (gapUs) g_usleep(gapUs);
  run.start = Clock::now();
  run.next();
}

// The bare peer: a thread waiting on an asynchronous queue, answering through an idle source.
struct BarePeer {
  GAsyncQueue* queue = g_async_queue_new();
  GThread* thread = nullptr;
  GMainLoop* loop = nullptr;
  Run* run = nullptr;

  static gpointer main(gpointer data) {
    auto* self = static_cast<BarePeer*>(data);
    for (;;) {
      gpointer item = g_async_queue_pop(self->queue);
      if (item == self) return nullptr;  // the stop token
      g_idle_add_full(G_PRIORITY_DEFAULT, [](gpointer p) -> gboolean {
        auto* peer = static_cast<BarePeer*>(p);
        sampleDone(peer->loop, *peer->run);
        return G_SOURCE_REMOVE;
      }, self, nullptr);
    }
  }
};

// What a main queue with one lasting wake-up source would give: no source allocated, attached and
// removed per wake-up, just a ready time set from the posting thread.
class LastingSourceQueue {
 public:
  LastingSourceQueue() {
    static GSourceFuncs funcs = {nullptr, nullptr, &LastingSourceQueue::dispatch, nullptr, nullptr, nullptr};
    source_ = g_source_new(&funcs, sizeof(GSource));
    g_source_set_callback(source_, nullptr, this, nullptr);
    g_source_attach(source_, nullptr);
  }
  ~LastingSourceQueue() {
    g_source_destroy(source_);
    g_source_unref(source_);
  }
  void post(std::function<void()> task) {
    bool wake;
    {
      std::lock_guard lock(mutex_);
      tasks_.push_back(std::move(task));
      wake = !scheduled_;
      scheduled_ = true;
    }
    if (wake) g_source_set_ready_time(source_, 0);
  }

 private:
  static gboolean dispatch(GSource* source, GSourceFunc, gpointer data) {
    auto* self = static_cast<LastingSourceQueue*>(data);
    g_source_set_ready_time(source, -1);
    std::deque<std::function<void()>> batch;
    {
      std::lock_guard lock(self->mutex_);
      batch.swap(self->tasks_);
      self->scheduled_ = false;
    }
    for (auto& task : batch) task();
    return G_SOURCE_CONTINUE;
  }

  GSource* source_;
  std::mutex mutex_;
  std::deque<std::function<void()>> tasks_;
  bool scheduled_ = false;
};

}  // namespace

int main(int argc, char** argv) {
  const std::size_t block = 100;
  const std::size_t blocks = std::max<std::size_t>(1, argc > 1 ? std::strtoul(argv[1], nullptr, 10) : 200);
  gapUs = argc > 2 ? std::strtoul(argv[2], nullptr, 10) : 0;
  GMainLoop* loop = g_main_loop_new(nullptr, FALSE);
  k4::host::GlibMainQueue mainQueue;
  k4::WorkerThread worker({std::chrono::milliseconds(0), k4::WorkerThread::kForever});

  LastingSourceQueue lastingQueue;
  Run ours, bare, local, lasting;
  lasting.next = [&] { worker.post([&] { lastingQueue.post([&] { sampleDone(loop, lasting); }); }); };
  ours.next = [&] { worker.post([&] { mainQueue.post([&] { sampleDone(loop, ours); }); }); };
  BarePeer peer;
  peer.loop = loop;
  peer.run = &bare;
  peer.thread = g_thread_new("bare-peer", &BarePeer::main, &peer);
  local.next = [&] { mainQueue.post([&] { sampleDone(loop, local); }); };
  // The stop token is the peer itself, so a sample is pushed as a different pointer.
  bare.next = [&] { g_async_queue_push(peer.queue, &bare); };

  // Warm up, then alternate blocks so that drift in the machine's load touches all alike.
  runLoop(loop, ours, block);
  runLoop(loop, bare, block);
  ours.us.clear();
  bare.us.clear();
  for (std::size_t i = 0; i < blocks; ++i) {
    runLoop(loop, ours, block);
    runLoop(loop, bare, block);
    runLoop(loop, local, block);
    runLoop(loop, lasting, block);
  }
  g_async_queue_push(peer.queue, &peer);
  g_thread_join(peer.thread);
  g_async_queue_unref(peer.queue);
  g_main_loop_unref(loop);

  std::printf("  worker hop alone, main -> worker -> main (%zu samples each, %lu us idle between samples)\n",
              ours.us.size(), gapUs);
  for (double f : {0.5, 0.99}) {
    double o = percentile(ours.us, f), b = percentile(bare.us, f);
    std::printf("  %-34s %12.1f %12.1f %-9s %6.2fx\n", f == 0.5 ? "p50 vs GAsyncQueue + g_idle_add" : "p99", o, b,
                "us", o / b);
  }
  std::printf("  %-34s %12.1f %12.1f %-9s %6.2fx\n", "p50 vs one lasting wake-up source", percentile(ours.us, 0.5),
              percentile(lasting.us, 0.5), "us", percentile(ours.us, 0.5) / percentile(lasting.us, 0.5));
  std::printf("  %-34s %12.1f %12s %-9s\n", "main-loop iteration, no thread, p50", percentile(local.us, 0.5), "", "us");
  return 0;
}
