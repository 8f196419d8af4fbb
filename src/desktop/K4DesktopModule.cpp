#include "desktop/K4DesktopModule.h"

#include <set>
#include <stdexcept>

#include "desktop/AboutFeature.h"
#include "desktop/ConsoleExport.h"
#include "desktop/DialogTexts.h"
#include "desktop/RadioFacts.h"
#include "desktop/TextFile.h"
#include "desktop/WallpaperFraming.h"

namespace k4::desktop {

namespace {

// One line per feature; a feature's methods and events keep the order it declares them in.
std::vector<std::unique_ptr<DesktopFeature>> productFeatures(DesktopContext& context) {
  std::vector<std::unique_ptr<DesktopFeature>> features;
  features.push_back(std::make_unique<AboutFeature>(context));
  features.push_back(std::make_unique<RadioFactsFeature>(context));
  features.push_back(std::make_unique<DialogTextsFeature>(context));
  features.push_back(std::make_unique<TextFileFeature>(context));
  features.push_back(std::make_unique<ConsoleExport>(context));
  features.push_back(std::make_unique<WallpaperFraming>(context));
  return features;
}

}  // namespace

std::shared_ptr<K4DesktopModule> K4DesktopModule::create(MainQueue& mainQueue, std::filesystem::path resourceDir,
                                                         std::filesystem::path configDir) {
  return create(mainQueue, std::move(resourceDir), std::move(configDir), productFeatures);
}

std::shared_ptr<K4DesktopModule> K4DesktopModule::create(MainQueue& mainQueue, std::filesystem::path resourceDir,
                                                         std::filesystem::path configDir, const MakeFeatures& make) {
  std::shared_ptr<K4DesktopModule> module(new K4DesktopModule(mainQueue, std::move(resourceDir), std::move(configDir)));
  module->adopt(make(module->context_));
  return module;
}

K4DesktopModule::K4DesktopModule(MainQueue& mainQueue, std::filesystem::path resourceDir,
                                 std::filesystem::path configDir)
    : context_{mainQueue, std::move(resourceDir), std::move(configDir),
               [this](const std::string& name, ValueMap body) { send(name, std::move(body)); }} {}

// Features go first, while the module they report through still exists.
K4DesktopModule::~K4DesktopModule() { features_.clear(); }

const std::string& K4DesktopModule::moduleName() const {
  static const std::string kName = "K4Desktop";
  return kName;
}

void K4DesktopModule::adopt(std::vector<std::unique_ptr<DesktopFeature>> features) {
  // Two features claiming one name would make one of them unreachable: a build fault, found at
  // start-up rather than by the user who misses the feature.
  std::set<std::string> names;
  for (auto& feature : features) {
    for (auto& record : feature->methods()) {
      if (!names.insert(record.name).second) throw std::logic_error("K4Desktop: two methods named " + record.name);
      methods_.push_back(std::move(record));
    }
    for (auto& event : feature->events()) events_.push_back(std::move(event));
    features_.push_back(std::move(feature));
  }
}

void K4DesktopModule::send(const std::string& name, ValueMap body) {
  if (!hasListeners_) return;
  try {
    sendEventWithName(name, std::move(body));
  } catch (...) {
    // A report the host fails to deliver must not undo the feature's work.
  }
}

}  // namespace k4::desktop
