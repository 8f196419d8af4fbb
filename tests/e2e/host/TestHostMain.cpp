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
  const std::vector<MethodRecord>& methods() const override {
    static const std::vector<MethodRecord> kMethods{
        {"emit", {ArgType::Text, ArgType::Text}},  // event name, count as decimal text
        {"isObserving", {}},
        {"settleTwice", {}},
        {"dropPromise", {}},
        {"echo", {ArgType::Text, ArgType::Boolean}},
    };
    return kMethods;
  }
  k4::MethodQueue methodQueue() const override { return k4::MethodQueue::Main; }
  const std::vector<std::string>& supportedEvents() const override {
    static const std::vector<std::string> kEvents{"onTick", "onOther"};
    return kEvents;
  }
  void startObserving() override { hasListeners = true; }
  void stopObserving() override { hasListeners = false; }

  void invoke(std::size_t index, std::vector<Value> args, Promise promise) override {
    switch (index) {
      case 0: {
        // Sends even without listeners: the host must drop what nobody listens to.
        long count = std::strtol(args[1].asString().c_str(), nullptr, 10);
        for (long i = 0; i < count; ++i) sendEventWithName(args[0].asString(), {{"seq", static_cast<std::int64_t>(i)}});
        promise.resolve(static_cast<std::int64_t>(count));
        break;
      }
      case 1:
        promise.resolve(hasListeners);
        break;
      case 2:
        promise.resolve("first");
        promise.resolve("second");
        break;
      case 3:
        break;
      default:
        promise.resolve(k4::ValueMap{{"text", args[0]}, {"flag", args[1]}});
    }
  }

 private:
  std::string name_ = "K4Test";
  bool hasListeners = false;
};

}  // namespace

int main(int argc, char** argv) {
  k4::app::AppDelegate delegate;
  delegate.registerModule([](const k4::host::HostContext&) { return std::make_shared<TestEmitterModule>(); });
  return delegate.run(argc, argv);
}
