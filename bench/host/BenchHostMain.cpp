// k4sync with a benchmark module, "K4Bench", and a bare echo message handler beside the bridge, so
// that bench/host/run can measure the bridge against the bare mechanisms it is built on, in one run.
#include <glib.h>

#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include "app/AppDelegate.h"
#include "host/MessageCodec.h"
#include "host/ScriptHost.h"

namespace {

using k4::ArgType;
using k4::MethodRecord;
using k4::Promise;
using k4::Value;

class BenchModule final : public k4::EventEmitterModule {
 public:
  const std::string& moduleName() const override { return name_; }
  const std::vector<MethodRecord>& methods() const override { return methods_; }
  k4::MethodQueue methodQueue() const override { return k4::MethodQueue::Main; }
  const std::vector<std::string>& supportedEvents() const override {
    static const std::vector<std::string> kEvents{"onTick"};
    return kEvents;
  }
  void startObserving() override { hasListeners = true; }
  void stopObserving() override { hasListeners = false; }

  std::function<void(const std::string&)> evaluate;

 private:
  // Prints the monotonic clock; "quit" then quits.
  void mark(const std::string& arg, const Promise& promise) {
    std::printf("mark %lld\n", static_cast<long long>(g_get_monotonic_time()));
    std::fflush(stdout);
    promise.resolve();
    if (arg == "quit") g_application_quit(g_application_get_default());
  }
  // Sends N "onTick" events through the bridge.
  void burst(const std::string& arg, const Promise& promise) {
    long count = std::strtol(arg.c_str(), nullptr, 10);
    for (long i = 0; i < count && hasListeners; ++i) sendEventWithName("onTick", {{"seq", static_cast<std::int64_t>(i)}});
    promise.resolve();
  }
  // Evaluates the same N events as one bare script call.
  void rawBurst(const std::string& arg, const Promise& promise) {
    long count = std::strtol(arg.c_str(), nullptr, 10);
    std::vector<k4::host::QueuedEvent> events;
    events.reserve(count);
    for (long i = 0; i < count; ++i) events.push_back({name_, "onTick", {{"seq", static_cast<std::int64_t>(i)}}});
    if (evaluate) evaluate("window.__bareDeliver(" + k4::host::encodeEvents(events) + ");");
    promise.resolve();
  }

  std::string name_ = "K4Bench";
  bool hasListeners = false;
  const std::vector<MethodRecord> methods_{
      {"mark", {ArgType::Text}, [this](const k4::MethodArgs& a, Promise p) { mark(a.text(0), p); }},
      {"burst", {ArgType::Text}, [this](const k4::MethodArgs& a, Promise p) { burst(a.text(0), p); }},
      {"rawBurst", {ArgType::Text}, [this](const k4::MethodArgs& a, Promise p) { rawBurst(a.text(0), p); }},
      // Answers with its argument, on the main thread.
      {"echo", {ArgType::Text}, [](const k4::MethodArgs& a, Promise p) { p.resolve(a.text(0)); }},
  };
};

// An echo on the host's worker thread: the thread hop of a worker module without any work.
class WorkerEchoModule final : public k4::NativeModule {
 public:
  const std::string& moduleName() const override { return name_; }
  const std::vector<MethodRecord>& methods() const override {
    static const std::vector<MethodRecord> kMethods{
        {"echo", {ArgType::Text}, [](const k4::MethodArgs& a, Promise p) { p.resolve(a.text(0)); }}};
    return kMethods;
  }
  k4::MethodQueue methodQueue() const override { return k4::MethodQueue::Worker; }

 private:
  std::string name_ = "K4BenchWorker";
};

class BenchDelegate final : public k4::app::AppDelegate {
 public:
  BenchDelegate() {
    registerModule([this](const k4::host::HostContext&) {
      bench_ = std::make_shared<BenchModule>();
      return bench_;
    });
    registerModule([](const k4::host::HostContext&) { return std::make_shared<WorkerEchoModule>(); });
  }

 protected:
  void applicationDidFinishLaunching() override {
    AppDelegate::applicationDidFinishLaunching();
    k4::host::ScriptHost* host = scriptHost();
    if (!host) return;
    bench_->evaluate = [host](const std::string& script) { host->evaluate(script); };
    // The bare peer of a bridge call: a message handler that answers with what it got.
    WebKitUserContentManager* manager = host->contentManager();
    webkit_user_content_manager_register_script_message_handler_with_reply(manager, "k4echo", nullptr);
    g_signal_connect(manager, "script-message-with-reply-received::k4echo",
                     G_CALLBACK(+[](WebKitUserContentManager*, JSCValue* value, WebKitScriptMessageReply* reply,
                                    gpointer) -> gboolean {
                       webkit_script_message_reply_return_value(reply, value);
                       return TRUE;
                     }),
                     nullptr);
    // The same, but reading the message as text and answering with a new text value, as the
    // bridge must: separates the cost of converting values from the bridge's own work.
    webkit_user_content_manager_register_script_message_handler_with_reply(manager, "k4echotext", nullptr);
    g_signal_connect(manager, "script-message-with-reply-received::k4echotext",
                     G_CALLBACK(+[](WebKitUserContentManager*, JSCValue* value, WebKitScriptMessageReply* reply,
                                    gpointer) -> gboolean {
                       gchar* text = jsc_value_to_string(value);
                       JSCValue* answer = jsc_value_new_string(jsc_value_get_context(value), text);
                       webkit_script_message_reply_return_value(reply, answer);
                       g_object_unref(answer);
                       g_free(text);
                       return TRUE;
                     }),
                     nullptr);
  }

 private:
  std::shared_ptr<BenchModule> bench_;
};

}  // namespace

int main(int argc, char** argv) {
  BenchDelegate delegate;
  return delegate.run(argc, argv);
}
