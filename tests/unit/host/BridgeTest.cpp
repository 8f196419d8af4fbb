/*
 * Drives the bridge between page and native modules with JSON messages, and checks what comes
 * back. A scripted module notes each call and runs a hook chosen by the test, while a page log
 * collects replies and event batches in one list, so their order can be compared. Calls to the
 * main module run inside the send itself. Worker calls run on another thread, and their answers,
 * like all events, arrive only when the test steps the queue. An observe message is answered too,
 * so tests clear the log after it when they count entries.
 */
#include <gtest/gtest.h>
#include <json-glib/json-glib.h>

#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "TestQueue.h"
#include "host/Bridge.h"

namespace k4::host {
namespace {

using enum ArgType;

// A module whose behaviour each test scripts.
class ScriptedModule final : public EventEmitterModule {
 public:
  ScriptedModule(std::string name, MethodQueue queue) : name_(std::move(name)), queue_(queue) {}

  const std::string& moduleName() const override { return name_; }
  const std::vector<MethodRecord>& methods() const override { return methods_; }
  MethodQueue methodQueue() const override { return queue_; }
  const std::vector<std::string>& supportedEvents() const override { return events_; }
  void startObserving() override { ++starts; }
  void stopObserving() override { ++stops; }
  // Runs on the worker thread for a worker module, so the list of calls is guarded. The hook runs
  // with the lock held and must not take the mutex itself. It gets a copy of the promise; if it
  // keeps none, the last copy goes when the call returns.
  void record(std::size_t index, const MethodArgs& args, Promise promise) {
    std::lock_guard lock(mutex);
    calls.push_back({index, args.values(), std::this_thread::get_id()});
    if (onInvoke) onInvoke(index, args.values(), promise);
  }
  // Opens the base class's event sending to the tests, which use it to send declared and
  // undeclared names alike.
  void emit(const std::string& name, ValueMap body) { sendEventWithName(name, std::move(body)); }

  struct Invocation {
    std::size_t index;
    std::vector<Value> args;
    std::thread::id thread;
  };
  std::function<void(std::size_t, const std::vector<Value>&, Promise)> onInvoke;
  std::mutex mutex;
  std::vector<Invocation> calls;
  int starts = 0;
  int stops = 0;

 private:
  std::string name_;
  MethodQueue queue_;
  // Called while the method list is being initialised, so it only captures the module and the
  // index and reads no other member.
  MethodRecord::Handler handler(std::size_t index) {
    return [this, index](const MethodArgs& args, Promise promise) { record(index, args, std::move(promise)); };
  }
  // The index given to each handler must equal its place in this list, since tests tell the
  // methods apart by it: ping is 0, connect 1, write 2.
  std::vector<MethodRecord> methods_{
      {"ping", {}, handler(0)}, {"connect", {Text}, handler(1)}, {"write", {Text, Boolean}, handler(2)}};
  std::vector<std::string> events_{"onLog", "onNotify"};
};

// What reached the page, in order: replies and event batches alike.
struct PageLog {
  std::vector<std::string> entries;
  // The reply writes into this log whenever it is called, so the log has to outlive any call still
  // pending.
  Bridge::Reply reply() {
    return [this](std::string json) { entries.push_back("reply " + json); };
  }
};

// The parser owns its root node, so a copy is returned and the parser let go. The caller must
// unref the copy.
JsonNode* parse(const std::string& json) {
  JsonParser* parser = json_parser_new();
  EXPECT_TRUE(json_parser_load_from_data(parser, json.c_str(), -1, nullptr)) << json;
  JsonNode* root = json_node_copy(json_parser_get_root(parser));
  g_object_unref(parser);
  return root;
}

class BridgeTest : public ::testing::Test {
 protected:
  // The order of adding matters: the description test expects the main module first.
  void SetUp() override {
    bridge = std::make_unique<Bridge>(queue, [this](std::string batch) { page.entries.push_back("events " + batch); });
    main = std::make_shared<ScriptedModule>("Main", MethodQueue::Main);
    worker = std::make_shared<ScriptedModule>("Work", MethodQueue::Worker);
    ASSERT_TRUE(bridge->addModule(main));
    ASSERT_TRUE(bridge->addModule(worker));
  }
  void send(const std::string& json) { bridge->handleMessage(json, page.reply()); }
  // The answer to this message lands in the page log like any other reply.
  void observe(const std::string& module, bool on) {
    send(R"({"t":"observe","m":")" + module + R"(","on":)" + (on ? "true" : "false") + "}");
  }

  // The queue and the log are declared before the bridge so that they are destroyed after it; the
  // bridge uses both.
  test::StepQueue queue;
  PageLog page;
  std::unique_ptr<Bridge> bridge;
  std::shared_ptr<ScriptedModule> main;
  std::shared_ptr<ScriptedModule> worker;
};

TEST_F(BridgeTest, ModulesAreDescribedWithTheirMethodRecordsAndEvents) {
  JsonNode* root = parse(bridge->describeModules());
  JsonArray* modules = json_node_get_array(root);
  ASSERT_EQ(json_array_get_length(modules), 2u);
  JsonObject* first = json_array_get_object_element(modules, 0);
  EXPECT_STREQ(json_object_get_string_member(first, "name"), "Main");
  JsonArray* methods = json_object_get_array_member(first, "methods");
  ASSERT_EQ(json_array_get_length(methods), 3u);
  JsonObject* write = json_array_get_object_element(methods, 2);
  EXPECT_STREQ(json_object_get_string_member(write, "name"), "write");
  JsonArray* args = json_object_get_array_member(write, "args");
  EXPECT_STREQ(json_array_get_string_element(args, 0), "text");
  EXPECT_STREQ(json_array_get_string_element(args, 1), "boolean");
  EXPECT_EQ(json_array_get_length(json_object_get_array_member(first, "events")), 2u);
  json_node_unref(root);
  // A second module of the same name is refused, since calls find their module by name alone.
  EXPECT_FALSE(bridge->addModule(std::make_shared<ScriptedModule>("Main", MethodQueue::Main)));
}

TEST_F(BridgeTest, CallsThatDoNotMatchTheirRecordAreRejectedBeforeTheModule) {
  struct Case {
    const char* message;
    const char* code;
  };
  // The codes split by cause. A call of the right shape that does not fit the method's record is
  // HOST_BAD_ARGS, as with a number for text or one argument too many. A message of the wrong
  // shape is HOST_BAD_MESSAGE, and that includes an array or object as an argument, or nine
  // arguments at once.
  const Case cases[] = {
      {R"({"t":"call","m":"Nope","f":"ping","a":[]})", "HOST_NO_MODULE"},
      {R"({"t":"call","m":"Main","f":"pong","a":[]})", "HOST_NO_METHOD"},
      {R"({"t":"call","m":"Main","f":"ping","a":[1]})", "HOST_BAD_ARGS"},
      {R"({"t":"call","m":"Main","f":"connect","a":[]})", "HOST_BAD_ARGS"},
      {R"({"t":"call","m":"Main","f":"connect","a":[42]})", "HOST_BAD_ARGS"},
      {R"({"t":"call","m":"Main","f":"connect","a":[null]})", "HOST_BAD_ARGS"},
      {R"({"t":"call","m":"Main","f":"connect","a":[["id"]]})", "HOST_BAD_MESSAGE"},
      {R"({"t":"call","m":"Main","f":"connect","a":[{}]})", "HOST_BAD_MESSAGE"},
      {R"({"t":"call","m":"Main","f":"connect","a":["1","2","3","4","5","6","7","8","9"]})", "HOST_BAD_MESSAGE"},
      {R"({"t":"call","m":"Main","f":"write","a":["AA==",1]})", "HOST_BAD_ARGS"},
      {R"({"t":"call","m":"Main","f":"write","a":[true,"AA=="]})", "HOST_BAD_ARGS"},
      {R"({"t":"call","m":"Main","f":"write","a":["AA==",true,false]})", "HOST_BAD_ARGS"},
      {R"({"t":"call","m":"Main","f":"connect","a":"id"})", "HOST_BAD_MESSAGE"},
      {R"({"t":"call","m":"Main","a":[]})", "HOST_BAD_MESSAGE"},
      {R"({"t":"dance","m":"Main"})", "HOST_BAD_MESSAGE"},
      {R"([1,2,3])", "HOST_BAD_MESSAGE"},
      {R"({"t":"call")", "HOST_BAD_MESSAGE"},
      {"", "HOST_BAD_MESSAGE"},
  };
  for (const auto& c : cases) {
    page.entries.clear();
    send(c.message);
    // Exactly one reply per message: a refused call must neither hang nor be answered twice.
    ASSERT_EQ(page.entries.size(), 1u) << c.message;
    EXPECT_NE(page.entries[0].find(std::string("\"code\":\"") + c.code + "\""), std::string::npos)
        << c.message << " -> " << page.entries[0];
    // Every host failure carries a Chinese message for the user.
    auto text = page.entries[0].find("\"message\":\"");
    ASSERT_NE(text, std::string::npos);
    // The text starts 11 characters after the match, the length of the key with its quotes and
    // colon. Chinese characters begin at byte 0xe4 in UTF-8 and ASCII stays below 0x80, so an
    // English message would fail. The cast is needed because char may be signed.
    EXPECT_GE(static_cast<unsigned char>(page.entries[0][text + 11]), 0xe4) << page.entries[0];
  }
  EXPECT_TRUE(main->calls.empty());
}

TEST_F(BridgeTest, DeeplyNestedMessagesAreRefusedWithoutParsing) {
  // A hundred thousand open brackets could exhaust the stack of a recursive parser. The reply must
  // be an ordinary refusal.
  std::string deep = R"({"t":"call","m":"Main","f":"connect","a":[)" + std::string(100000, '[') + "]}";
  send(deep);
  ASSERT_EQ(page.entries.size(), 1u);
  EXPECT_NE(page.entries[0].find("HOST_BAD_MESSAGE"), std::string::npos);
}

TEST_F(BridgeTest, MatchingArgumentsReachTheModuleInOrder) {
  main->onInvoke = [](std::size_t, const std::vector<Value>&, Promise p) { p.resolve(true); };
  send(R"({"t":"call","m":"Main","f":"write","a":["QUJD",false]})");
  ASSERT_EQ(main->calls.size(), 1u);
  EXPECT_EQ(main->calls[0].index, 2u);
  EXPECT_EQ(main->calls[0].args, (std::vector<Value>{Value("QUJD"), Value(false)}));
  // The queue has not been stepped, so this also shows that a main-queue call is answered before
  // the send returns.
  EXPECT_EQ(page.entries, std::vector<std::string>{R"(reply {"ok":true,"v":true})"});
}

TEST_F(BridgeTest, APromiseSettlesOnceWhateverTheModuleDoes) {
  main->onInvoke = [](std::size_t, const std::vector<Value>&, Promise p) {
    p.resolve("first");
    p.resolve("second");
    p.reject("X", "y");
  };
  send(R"({"t":"call","m":"Main","f":"ping","a":[]})");
  // Stepping the queue until idle gives a second answer the chance to show up, if one had been
  // posted.
  queue.runUntilIdle();
  EXPECT_EQ(page.entries, std::vector<std::string>{R"(reply {"ok":true,"v":"first"})"});
}

TEST_F(BridgeTest, ResolveValuesAndRejectionsAreEncodedForTheScript) {
  main->onInvoke = [](std::size_t index, const std::vector<Value>&, Promise p) {
    if (index == 0) p.resolve(ValueMap{{"name", "a.txt"}, {"size", 3}, {"nested", ValueMap{{"ok", true}}}});
    else p.reject("IMG_DECODE", "图片解码失败");
  };
  send(R"({"t":"call","m":"Main","f":"ping","a":[]})");
  send(R"({"t":"call","m":"Main","f":"connect","a":["x"]})");
  ASSERT_EQ(page.entries.size(), 2u);
  // The keys come out in the order they were put in, not sorted: size stands before nested.
  EXPECT_EQ(page.entries[0], R"(reply {"ok":true,"v":{"name":"a.txt","size":3,"nested":{"ok":true}}})");
  EXPECT_EQ(page.entries[1], R"(reply {"ok":false,"code":"IMG_DECODE","message":"图片解码失败"})");
}

TEST_F(BridgeTest, APromiseDroppedUnsettledRejectsWithHostDropped) {
  std::optional<Promise> parked;
  main->onInvoke = [&](std::size_t index, const std::vector<Value>&, Promise p) {
    // A ping is left alone here, so its promise dies when the handler returns and the page gets a
    // rejection at once. The copy kept for connect holds that call open.
    if (index == 1) parked = p;  // kept for later, then let go
  };
  send(R"({"t":"call","m":"Main","f":"ping","a":[]})");
  ASSERT_EQ(page.entries.size(), 1u);
  EXPECT_NE(page.entries[0].find("HOST_DROPPED"), std::string::npos);

  send(R"({"t":"call","m":"Main","f":"connect","a":["id"]})");
  EXPECT_EQ(page.entries.size(), 1u);  // still pending while the module holds it
  // Letting go of the last copy is what rejects the call, without any step of the queue.
  parked.reset();
  ASSERT_EQ(page.entries.size(), 2u);
  EXPECT_NE(page.entries[1].find("HOST_DROPPED"), std::string::npos);
}

TEST_F(BridgeTest, AModuleThatThrowsRejectsTheCallInsteadOfCrashing) {
  // Unwinding also drops the unsettled promise, but the page must see a single reply, and it
  // carries the code for the failure, not the one for a dropped promise.
  main->onInvoke = [](std::size_t, const std::vector<Value>&, Promise) { throw std::runtime_error("bug"); };
  send(R"({"t":"call","m":"Main","f":"ping","a":[]})");
  ASSERT_EQ(page.entries.size(), 1u);
  EXPECT_NE(page.entries[0].find("HOST_FAILED"), std::string::npos);
}

TEST_F(BridgeTest, WorkerCallsRunOneAtATimeInOrderOnOneThreadAndSettleOnTheMainThread) {
  std::vector<std::string> order;
  worker->onInvoke = [&](std::size_t, const std::vector<Value>& args, Promise p) {
    // Written on the worker thread under the module's lock, which is held around the hook.
    order.push_back(args[0].asString());
    p.resolve(args[0]);
  };
  for (int i = 0; i < 20; ++i) send(R"({"t":"call","m":"Work","f":"connect","a":[")" + std::to_string(i) + "\"]}");
  // Nothing is answered from the worker thread itself.
  std::size_t answered = 0;
  // Answers are posted back to the main queue, so the loop steps it until all twenty are in, or
  // until no further task comes.
  while (answered < 20 && queue.waitForTask()) {
    queue.runIteration();
    answered = page.entries.size();
  }
  ASSERT_EQ(page.entries.size(), 20u);
  // The list of calls was filled on the worker thread, so reading it takes the same lock.
  std::lock_guard lock(worker->mutex);
  for (int i = 0; i < 20; ++i) {
    EXPECT_EQ(order[i], std::to_string(i));
    EXPECT_EQ(page.entries[i], "reply {\"ok\":true,\"v\":\"" + std::to_string(i) + "\"}");
    EXPECT_NE(worker->calls[i].thread, std::this_thread::get_id());
    EXPECT_EQ(worker->calls[i].thread, worker->calls[0].thread);
  }
}

TEST_F(BridgeTest, ListenerCountChangesReachTheModuleOnceEach) {
  observe("Main", true);
  observe("Main", true);
  // Repeating a state the module is already in does not reach it: two "on" messages give one
  // start, and two "off" messages one stop.
  EXPECT_EQ(main->starts, 1);
  EXPECT_TRUE(bridge->isObserving("Main"));
  observe("Main", false);
  observe("Main", false);
  EXPECT_EQ(main->stops, 1);
  observe("Main", true);
  bridge->pageReset();  // a reload counts as the last listener going
  EXPECT_EQ(main->starts, 2);
  EXPECT_EQ(main->stops, 2);
  EXPECT_FALSE(bridge->isObserving("Main"));
  // Observe messages are acknowledged, never left pending.
  EXPECT_EQ(page.entries.size(), 5u);
}

TEST_F(BridgeTest, EventsReachThePageOnlyWhileObservedAndOnlyDeclaredNames) {
  // Nobody listens yet, so the event is dropped and not kept for later; it does not appear once
  // observing starts.
  main->emit("onLog", {{"message", "dropped"}});
  queue.runUntilIdle();
  EXPECT_TRUE(page.entries.empty());

  observe("Main", true);
  page.entries.clear();
  main->emit("onLog", {{"message", "kept"}});
  // This name is not among the module's declared events, so it is left out of the batch even while
  // the page listens.
  main->emit("onSecret", {{"x", 1}});
  queue.runUntilIdle();
  EXPECT_EQ(page.entries, std::vector<std::string>{R"(events [["Main","onLog",{"message":"kept"}]])"});

  observe("Main", false);
  page.entries.clear();
  main->emit("onLog", {{"message", "late"}});
  queue.runUntilIdle();
  EXPECT_TRUE(page.entries.empty());
}

TEST_F(BridgeTest, EventsOfOneIterationGoOutAsOneBatchInOrder) {
  observe("Main", true);
  page.entries.clear();
  // Sending from inside a posted task puts all three events into one iteration of the queue.
  queue.post([&] {
    for (int i = 0; i < 3; ++i) main->emit("onNotify", {{"n", i}});
  });
  queue.runIteration();
  EXPECT_TRUE(page.entries.empty());  // delivered in the next iteration, not per event
  // The first iteration ran the task and this one delivers, giving a single batch with n from 0 to
  // 2.
  queue.runIteration();
  ASSERT_EQ(page.entries.size(), 1u);
  EXPECT_EQ(page.entries[0],
            R"(events [["Main","onNotify",{"n":0}],["Main","onNotify",{"n":1}],["Main","onNotify",{"n":2}]])");
}

TEST_F(BridgeTest, AnEventSentBeforeAResolveReachesThePageFirst) {
  observe("Main", true);
  page.entries.clear();
  // The event waits for the next iteration while a resolve could answer at once. The reply must
  // not overtake it, or the page would learn of the result before the event that led to it.
  main->onInvoke = [&](std::size_t, const std::vector<Value>&, Promise p) {
    main->emit("onLog", {{"message", "connected"}});
    p.resolve(true);
  };
  send(R"({"t":"call","m":"Main","f":"ping","a":[]})");
  queue.runUntilIdle();
  EXPECT_EQ(page.entries, (std::vector<std::string>{R"(events [["Main","onLog",{"message":"connected"}]])",
                                                   R"(reply {"ok":true,"v":true})"}));
}

TEST_F(BridgeTest, ShutdownStillRunsTheWorkerCallsAlreadyQueued) {
  // The first call holds the worker up, so that the others are still queued at shutdown, as a
  // settings write made just before the window closes would be.
  worker->onInvoke = [](std::size_t, const std::vector<Value>& args, Promise p) {
    // The sleep makes it likely that most of the other 19 calls are still waiting when shutdown
    // begins.
    if (args.at(0) == Value("0")) std::this_thread::sleep_for(std::chrono::milliseconds(50));
    p.resolve(nullptr);
  };
  for (int i = 0; i < 20; ++i) send(R"({"t":"call","m":"Work","f":"connect","a":[")" + std::to_string(i) + "\"]}");
  // The count is checked straight after this, so shutdown has to return only once the queued
  // worker calls have run.
  bridge->shutdown();
  std::lock_guard lock(worker->mutex);
  EXPECT_EQ(worker->calls.size(), 20u);
}

TEST_F(BridgeTest, AfterShutdownNothingReachesThePageAndObserversAreStopped) {
  std::optional<Promise> parked;
  main->onInvoke = [&](std::size_t, const std::vector<Value>&, Promise p) { parked = p; };
  observe("Main", true);
  send(R"({"t":"call","m":"Main","f":"ping","a":[]})");
  page.entries.clear();
  // A weak reference does not keep the module alive, so it can tell later whether anyone else
  // still does.
  std::weak_ptr<ScriptedModule> watch = main;
  bridge->shutdown();
  EXPECT_EQ(main->stops, 1);
  // A module may settle a promise long after shutdown. That must do no harm and add nothing to the
  // page log.
  parked->resolve(true);
  parked.reset();
  main->emit("onLog", {{"message", "x"}});
  queue.runUntilIdle();
  EXPECT_TRUE(page.entries.empty());
  // The test's own references go first; only then does the weak one show whether the bridge kept
  // any.
  main.reset();
  worker.reset();
  EXPECT_TRUE(watch.expired());  // the bridge let go of its modules
}

}  // namespace
}  // namespace k4::host
