// Feeds arbitrary bytes to the bridge as if the page had sent them: decoding, argument checks,
// dispatch and answers must never crash, and every call must be answered exactly once. The
// bridge's own JSON reader is also checked against json-glib: it must never accept what json-glib
// refuses (but for escaped NULs and surrogate halves, which json-glib cannot read), and where both
// accept they must read the same message.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <deque>
#include <memory>
#include <string>
#include <string_view>

#include "host/Bridge.h"
#include "host/MessageCodec.h"
#include "ReferenceDecoder.h"

namespace {

class InlineQueue final : public k4::MainQueue {
 public:
  void post(Task task) override { tasks.push_back(std::move(task)); }
  k4::CancellableTask postAfter(std::chrono::milliseconds, Task task) override {
    tasks.push_back(std::move(task));
    return {};
  }
  void drain() {
    while (!tasks.empty()) {
      Task t = std::move(tasks.front());
      tasks.pop_front();
      t();
    }
  }
  std::deque<Task> tasks;
};

class EchoModule final : public k4::EventEmitterModule {
 public:
  const std::string& moduleName() const override { return name_; }
  const std::vector<k4::MethodRecord>& methods() const override {
    return methods_;
  }
  k4::MethodQueue methodQueue() const override { return k4::MethodQueue::Main; }
  const std::vector<std::string>& supportedEvents() const override {
    static const std::vector<std::string> kEvents{"onLog"};
    return kEvents;
  }
  void startObserving() override { sendEventWithName("onLog", {{"message", "start"}}); }
  void stopObserving() override {}

 private:
  void echo(const k4::MethodArgs& args, const k4::Promise& promise) {
    k4::ValueMap body;
    for (std::size_t i = 0; i < args.size(); ++i) body[std::to_string(i)] = args.values()[i];
    sendEventWithName("onLog", body);
    promise.resolve(body);
    promise.reject("TWICE", "twice");
  }

  std::string name_ = "Echo";
  // "ping" drops its promise: the host must answer for it.
  const std::vector<k4::MethodRecord> methods_{
      {"ping", {}, [](const k4::MethodArgs&, k4::Promise) {}},
      {"connect", {k4::ArgType::Text}, [this](const k4::MethodArgs& a, k4::Promise p) { echo(a, p); }},
      {"write", {k4::ArgType::Text, k4::ArgType::Boolean}, [this](const k4::MethodArgs& a, k4::Promise p) { echo(a, p); }}};
};

// An escaped NUL or surrogate half: ours reads them (a script's strings may hold them), json-glib
// refuses them, so only there may ours accept what json-glib does not.
bool hasEscapeJsonGlibRefuses(std::string_view input) {
  for (std::size_t at = input.find("\\u"); at != std::string_view::npos; at = input.find("\\u", at + 1)) {
    const std::string_view hex = input.substr(at + 2, 4);
    if (hex == "0000") return true;
    if (hex.size() >= 2 && (hex[0] == 'd' || hex[0] == 'D') && std::string_view("89abcdefABCDEF").find(hex[1]) != std::string_view::npos)
      return true;
  }
  return false;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view input(reinterpret_cast<const char*>(data), size);
  auto ours = k4::host::decodeMessage(input);
  auto reference = k4::host::decodeWithJsonGlib(input);
  if (ours && !reference && !hasEscapeJsonGlibRefuses(input)) std::abort();
  if (ours && reference) {
    if (ours->type != reference->type || ours->module != reference->module || ours->method != reference->method ||
        ours->observing != reference->observing || ours->args.size() != reference->args.size())
      std::abort();
    for (std::size_t i = 0; i < ours->args.size(); ++i) {
      const auto& a = ours->args[i];
      const auto& b = reference->args[i];
      if (a.kind != b.kind || a.boolean != b.boolean || a.text != b.text) std::abort();
    }
  }

  InlineQueue queue;
  int answers = 0;
  {
    k4::host::Bridge bridge(queue, [](std::string) {});
    bridge.addModule(std::make_shared<EchoModule>());
    bridge.handleMessage(input, [&answers](std::string json) {
      ++answers;
      // Every answer must itself be a well-formed outcome.
      if (json.empty() || json.front() != '{') std::abort();
    });
    queue.drain();
  }
  if (answers != 1) std::abort();
  return 0;
}
