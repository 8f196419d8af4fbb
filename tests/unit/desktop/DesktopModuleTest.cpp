// How the desktop module gathers its features' methods and events, gates its events on the page's
// listeners, and lets its features go when the script runtime ends.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <stdexcept>

#include "TestSupport.h"
#include "desktop/K4DesktopModule.h"

namespace k4::desktop {
namespace {

using ::testing::ElementsAre;

struct Sent {
  std::string name;
  ValueMap body;
};

// A feature whose one method sends its argument as an event and answers with it.
class EchoFeature final : public DesktopFeature {
 public:
  // The flag may be null. Otherwise it must outlive the feature, since the destructor writes
  // through it.
  EchoFeature(DesktopContext& context, std::string method, bool* released)
      : context_(context), method_(std::move(method)), released_(released) {}
  ~EchoFeature() override {
    if (released_) *released_ = true;
  }
  std::vector<MethodRecord> methods() override {
    // The handler captures this feature, so a record must not be called once the feature is gone.
    // It sends the event before resolving.
    return {{method_, {ArgType::Text},
             [this](const MethodArgs& a, Promise p) {
               context_.sendEvent("onEcho", {{"text", a.text(0)}});
               p.resolve(a.text(0));
             },
             nullptr}};
  }
  std::vector<std::string> events() const override { return {"onEcho"}; }

 private:
  DesktopContext& context_;
  std::string method_;
  bool* released_;
};

// Tests declare the fixture before the module they make, so the queue, the flag and the sent list
// are still there when the module is destroyed.
struct Fixture {
  test::ManualMainQueue queue;
  bool firstReleased = false;
  std::vector<Sent> sent;

  std::shared_ptr<K4DesktopModule> make(std::vector<std::string> methods) {
    // The builder reads the method names by reference, so it has to run before make returns. Only
    // the first feature gets the release flag.
    auto module = K4DesktopModule::create(queue, {}, {}, [&](DesktopContext& context) {
      std::vector<std::unique_ptr<DesktopFeature>> features;
      for (std::size_t i = 0; i < methods.size(); ++i)
        features.push_back(std::make_unique<EchoFeature>(context, methods[i], i == 0 ? &firstReleased : nullptr));
      return features;
    });
    module->setEventSink([this](const std::string& name, ValueMap body) { sent.push_back({name, std::move(body)}); });
    return module;
  }
};

TEST(DesktopModule, GathersItsFeaturesMethodsInOrderAndCallsThemByName) {
  Fixture f;
  auto module = f.make({"first", "second"});
  EXPECT_EQ(module->moduleName(), "K4Desktop");
  EXPECT_EQ(module->methodQueue(), MethodQueue::Main);
  std::vector<std::string> names;
  for (const auto& m : module->methods()) names.push_back(m.name);
  EXPECT_THAT(names, ElementsAre("first", "second"));
  // Both features declare the same event, and the list keeps both entries: method names must be
  // unique, event names need not be.
  EXPECT_THAT(module->supportedEvents(), ElementsAre("onEcho", "onEcho"));

  test::Recorder second;
  // The number is the method's position in the gathered list, so 1 reaches the second feature.
  module->invoke(1, {Value("hello")}, second.promise());
  ASSERT_EQ(second.count(), 1u);
  EXPECT_EQ(second.wait()->value, Value("hello"));

  test::Recorder wrong;
  module->invoke(0, {Value(true)}, wrong.promise());  // a boolean where the record says text
  EXPECT_EQ(wrong.wait()->value, Value(nullptr));
}

TEST(DesktopModule, RefusesTwoFeaturesClaimingOneMethodName) {
  Fixture f;
  // The clash shows up while the module is being made, before a call could go to the wrong
  // feature.
  EXPECT_THROW(f.make({"same", "same"}), std::logic_error);
}

TEST(DesktopModule, SendsEventsOnlyWhileThePageListensAndReleasesItsFeaturesWithIt) {
  Fixture f;
  auto module = f.make({"echo"});
  // One recorder takes all three answers. The calls run whether or not the page listens, and only
  // the events are gated, so a single one is expected from three calls.
  test::Recorder r;
  module->invoke(0, {Value("unheard")}, r.promise());
  module->startObserving();
  module->invoke(0, {Value("heard")}, r.promise());
  module->stopObserving();
  module->invoke(0, {Value("unheard again")}, r.promise());
  ASSERT_EQ(f.sent.size(), 1u);
  EXPECT_EQ(f.sent[0].name, "onEcho");
  EXPECT_EQ(f.sent[0].body.at("text"), Value("heard"));

  // This drops the test's only reference. The flag turns true only if nothing else keeps the
  // module, and with it the feature, alive.
  module.reset();
  EXPECT_TRUE(f.firstReleased);
}

}  // namespace
}  // namespace k4::desktop
