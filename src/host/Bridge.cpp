#include "host/Bridge.h"

#include <algorithm>
#include <chrono>
#include <exception>
#include <mutex>
#include <utility>

#include "common/GlibPtr.h"
#include "common/Messages.h"
#include "common/WorkerThread.h"
#include "host/JsonWriter.h"

namespace k4::host {

namespace {
// A stream of events goes to the page at most this often: each batch is drawn in the page's next
// frame, which keeps the newest console line within about 100 ms of its arrival.
constexpr std::chrono::milliseconds kEventPace{65};

// Modules on the worker (the settings store) finish what was asked of them before quitting, for
// up to a second: long enough for any number of settings writes, short enough that quitting
// never seems to hang. A task already running is never interrupted.
constexpr WorkerThread::StopRule kModuleWorkerStop{std::chrono::milliseconds(1000), WorkerThread::kForever};

}  // namespace

// What outlives the Bridge for as long as a call or a promise refers to it: the delivery of
// replies and events. Calls hold it weakly; once the bridge shuts down, late settlements vanish.
struct Bridge::Core {
  explicit Core(MainQueue& queue, Deliver d)
      : mainQueue(queue), deliver(std::move(d)), mainThread(std::this_thread::get_id()) {}

  bool onMainThread() const { return std::this_thread::get_id() == mainThread; }

  // Events go out before any reply that follows them, so the script sees them in the order the
  // module produced them (an event, then the resolve of the call it belongs to).
  void flushEvents() {
    flushScheduled = false;
    if (pendingEvents.empty()) return;
    lastFlush = std::chrono::steady_clock::now();
    std::vector<QueuedEvent> batch;
    batch.swap(pendingEvents);
    deliver(encodeEvents(batch));
  }

  void answer(const Reply& reply, Outcome outcome) {
    if (closed) return;
    flushEvents();
    std::string json = encodeOutcome(outcome);
    // A picked file's text may be hundreds of megabytes: the value goes before the page's copy of
    // the answer is made, so at most two copies ever exist at once.
    outcome = Outcome{};
    reply(std::move(json));
  }

  MainQueue& mainQueue;
  Deliver deliver;
  std::thread::id mainThread;
  std::vector<QueuedEvent> pendingEvents;
  bool flushScheduled = false;
  std::chrono::steady_clock::time_point lastFlush{};
  bool closed = false;
};

// One call in flight. The promise handles share it; its destructor runs when the last handle is
// gone and answers HOST_DROPPED if nothing settled the call.
struct Bridge::Call {
  Call(std::weak_ptr<Core> c, Reply r) : core(std::move(c)), reply(std::move(r)) {}
  ~Call() {
    if (!settled) settle(Outcome::rejected(MessageId::HostDropped));
  }

  void settle(Outcome outcome) {
    settled = true;
    auto strong = core.lock();
    if (!strong) return;
    if (strong->onMainThread()) {
      strong->answer(reply, std::move(outcome));
      return;
    }
    // The reply moves to the main thread with the answer: the call keeps nothing of it here.
    strong->mainQueue.post([weak = core, reply = std::move(reply), outcome = std::move(outcome)]() mutable {
      if (auto c = weak.lock()) c->answer(reply, std::move(outcome));
    });
  }

  std::weak_ptr<Core> core;
  Reply reply;
  bool settled = false;
};

Bridge::Bridge(MainQueue& mainQueue, Deliver deliver)
    : mainQueue_(mainQueue), core_(std::make_shared<Core>(mainQueue, std::move(deliver))) {}

Bridge::~Bridge() { shutdown(); }

bool Bridge::addModule(std::shared_ptr<NativeModule> module) {
  if (!module || shutDown_) return false;
  const std::string name = module->moduleName();
  if (modules_.count(name)) return false;
  Entry entry;
  entry.emitter = dynamic_cast<EventEmitterModule*>(module.get());
  if (entry.emitter) {
    entry.events = entry.emitter->supportedEvents();
    entry.emitter->setEventSink([this, name](const std::string& event, ValueMap body) {
      queueEvent(name, event, std::move(body));
    });
  }
  if (module->methodQueue() == MethodQueue::Worker && !worker_) worker_ = std::make_unique<WorkerThread>(kModuleWorkerStop);
  entry.module = std::move(module);
  modules_.emplace(name, std::move(entry));
  order_.push_back(name);
  return true;
}

std::string Bridge::describeModules() const {
  JsonWriter w;
  w.beginArray();
  for (const auto& name : order_) {
    const Entry& entry = modules_.at(name);
    w.beginObject().key("name").string(name).key("methods").beginArray();
    for (const auto& method : entry.module->methods()) {
      w.beginObject().key("name").string(method.name).key("args").beginArray();
      for (ArgType arg : method.args) w.string(arg == ArgType::Text ? "text" : "boolean");
      w.endArray().endObject();
    }
    w.endArray().key("events").beginArray();
    for (const auto& event : entry.events) w.string(event);
    w.endArray().endObject();
  }
  return w.endArray().take();
}

void Bridge::handleMessage(std::string_view json, Reply reply) {
  if (shutDown_) return;
  auto message = decodeMessage(json);
  if (!message) {
    core_->answer(reply, Outcome::rejected(MessageId::HostBadMessage));
    return;
  }
  if (message->type == Message::Type::Call) {
    handleCall(*message, std::move(reply));
    return;
  }
  handleObserve(*message);
  core_->answer(reply, Outcome{});
}

void Bridge::handleCall(Message& message, Reply reply) {
  auto found = modules_.find(message.module);
  if (found == modules_.end()) {
    core_->answer(reply, Outcome::rejected(MessageId::HostNoModule));
    return;
  }
  const auto& methods = found->second.module->methods();
  std::size_t index = 0;
  while (index < methods.size() && methods[index].name != message.method) ++index;
  if (index == methods.size()) {
    core_->answer(reply, Outcome::rejected(MessageId::HostNoMethod));
    return;
  }
  auto args = checkArguments(methods[index], message.args);
  if (!args) {
    core_->answer(reply, Outcome::rejected(MessageId::HostBadArgs));
    return;
  }

  auto call = std::make_shared<Call>(core_, std::move(reply));
  Promise promise([call](Outcome outcome) { call->settle(std::move(outcome)); });
  auto module = found->second.module;
  auto run = [module, index, args = std::move(*args), promise]() mutable {
    try {
      module->invoke(index, std::move(args), promise);
    } catch (...) {
      // Modules report failures as values; an exception here is a bug, but it must not take the
      // application down or leave the script waiting.
      promise.reject(MessageId::HostFailed);
    }
  };
  if (module->methodQueue() == MethodQueue::Worker) worker_->post(std::move(run));
  else run();
}

void Bridge::handleObserve(const Message& message) {
  auto found = modules_.find(message.module);
  if (found == modules_.end() || !found->second.emitter) return;
  Entry& entry = found->second;
  if (entry.observing == message.observing) return;
  entry.observing = message.observing;
  if (entry.observing) entry.emitter->startObserving();
  else entry.emitter->stopObserving();
}

void Bridge::queueEvent(const std::string& module, const std::string& name, ValueMap body) {
  // The thread first: shutDown_ and the module table are the main thread's, read there only.
  if (!core_->onMainThread()) {
    // Events are a main-thread affair; one sent from elsewhere is moved there, order kept.
    mainQueue_.post([weak = std::weak_ptr<Core>(core_), this, module, name, body = std::move(body)]() mutable {
      if (weak.lock()) queueEvent(module, name, std::move(body));
    });
    return;
  }
  if (shutDown_) return;
  auto found = modules_.find(module);
  if (found == modules_.end() || !found->second.observing) return;
  const auto& events = found->second.events;
  if (std::find(events.begin(), events.end(), name) == events.end()) return;
  core_->pendingEvents.push_back(QueuedEvent{module, name, std::move(body)});
  if (core_->flushScheduled) return;
  core_->flushScheduled = true;
  auto flush = [weak = std::weak_ptr<Core>(core_)] {
    if (auto core = weak.lock(); core && !core->closed) core->flushEvents();
  };
  // Each delivery costs a script evaluation in the page and a message between the processes,
  // whatever it carries: a stream of events goes out at most every kEventPace, an event after
  // a quiet spell at once (a reply still takes every event queued before it along).
  const auto since = std::chrono::steady_clock::now() - core_->lastFlush;
  if (since >= kEventPace) mainQueue_.post(std::move(flush));
  else mainQueue_.postAfter(std::chrono::duration_cast<std::chrono::milliseconds>(kEventPace - since) + std::chrono::milliseconds(1), std::move(flush));
}

bool Bridge::isObserving(const std::string& module) const {
  auto found = modules_.find(module);
  return found != modules_.end() && found->second.observing;
}

void Bridge::pageReset() {
  core_->pendingEvents.clear();
  for (auto& [name, entry] : modules_) {
    if (!entry.observing) continue;
    entry.observing = false;
    entry.emitter->stopObserving();
  }
}

void Bridge::shutdown() {
  if (shutDown_) return;
  pageReset();
  shutDown_ = true;
  core_->closed = true;
  if (worker_) worker_->stop();
  for (auto& [name, entry] : modules_) {
    if (entry.emitter) entry.emitter->setEventSink(nullptr);
  }
  // Late settlements from promises that modules kept find the core closed and go nowhere.
  modules_.clear();
  order_.clear();
}

}  // namespace k4::host
