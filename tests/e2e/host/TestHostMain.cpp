// k4sync with one extra module, "K4Test", that emits events on request, so that end-to-end tests
// can watch event delivery through the real web view. Test-only: the product binary has no such
// module.
#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include "app/AppDelegate.h"

namespace {

using k4::ArgType;
using k4::MethodRecord;
using k4::Promise;
using k4::Value;

class TestEmitterModule final : public k4::EventEmitterModule {
 public:
  const std::string& moduleName() const override { return name_; }
  const std::vector<MethodRecord>& methods() const override { return methods_; }
  k4::MethodQueue methodQueue() const override { return k4::MethodQueue::Main; }
  const std::vector<std::string>& supportedEvents() const override {
    static const std::vector<std::string> kEvents{"onTick", "onOther"};
    return kEvents;
  }
  void startObserving() override { hasListeners = true; }
  void stopObserving() override { hasListeners = false; }

 private:
  // Sends even without listeners: the host must drop what nobody listens to.
  void emit(const std::string& name, const std::string& countText, const Promise& promise) {
    long count = std::strtol(countText.c_str(), nullptr, 10);
    for (long i = 0; i < count; ++i) sendEventWithName(name, {{"seq", static_cast<std::int64_t>(i)}});
    promise.resolve(static_cast<std::int64_t>(count));
  }

  std::string name_ = "K4Test";
  bool hasListeners = false;
  const std::vector<MethodRecord> methods_{
      // event name, count as decimal text
      {"emit", {ArgType::Text, ArgType::Text},
       [this](const k4::MethodArgs& a, Promise p) { emit(a.text(0), a.text(1), p); }},
      {"isObserving", {}, [this](const k4::MethodArgs&, Promise p) { p.resolve(hasListeners); }},
      {"settleTwice", {},
       [](const k4::MethodArgs&, Promise p) {
         p.resolve("first");
         p.resolve("second");
       }},
      {"dropPromise", {}, [](const k4::MethodArgs&, Promise) {}},
      {"echo", {ArgType::Text, ArgType::Boolean},
       [](const k4::MethodArgs& a, Promise p) { p.resolve(k4::ValueMap{{"text", a.text(0)}, {"flag", a.boolean(1)}}); }},
  };
};

}  // namespace

int main(int argc, char** argv) {
  k4::app::AppDelegate delegate;
  delegate.registerModule([](const k4::host::HostContext&) { return std::make_shared<TestEmitterModule>(); });
  return delegate.run(argc, argv);
}
