#include "platform/PavlunePlatformModule.h"

namespace k4 {

class BackgroundWorker {};
class SqliteSettings {};

std::shared_ptr<PavlunePlatformModule> PavlunePlatformModule::create(MainQueue& mainQueue,
                                                                     std::filesystem::path resourceDir,
                                                                     std::filesystem::path configDir) {
  return create(mainQueue, std::move(resourceDir), std::move(configDir), PickUrl{});
}

std::shared_ptr<PavlunePlatformModule> PavlunePlatformModule::create(MainQueue& mainQueue,
                                                                     std::filesystem::path resourceDir,
                                                                     std::filesystem::path configDir,
                                                                     PickUrl pickUrl) {
  return std::shared_ptr<PavlunePlatformModule>(new PavlunePlatformModule(
      mainQueue, std::move(resourceDir), std::move(configDir), std::move(pickUrl)));
}

PavlunePlatformModule::PavlunePlatformModule(MainQueue& mainQueue, std::filesystem::path resourceDir,
                                             std::filesystem::path configDir, PickUrl pickUrl)
    : mainQueue_(mainQueue),
      resourceDir_(std::move(resourceDir)),
      configDir_(std::move(configDir)),
      pickUrl_(std::move(pickUrl)) {}

PavlunePlatformModule::~PavlunePlatformModule() = default;

const std::string& PavlunePlatformModule::moduleName() const {
  static const std::string kName = "PavlunePlatform";
  return kName;
}

const std::vector<MethodRecord>& PavlunePlatformModule::methods() const {
  static const std::vector<MethodRecord> kMethods = {
      {"storageGet", {ArgType::Text}},
      {"storageSet", {ArgType::Text, ArgType::Text}},
      {"readBundledFont", {ArgType::Text}},
      {"setKeepScreenOn", {ArgType::Boolean}},
      {"pickTextFile", {}},
      {"pickBinaryFile", {}},
      {"pickWallpaperRgba240x112", {}},
  };
  return kMethods;
}

void PavlunePlatformModule::invoke(std::size_t, std::vector<Value>, Promise promise) {
  promise.resolve(nullptr);
}

void PavlunePlatformModule::storageGet(const std::string&, Promise promise) { promise.resolve(nullptr); }
void PavlunePlatformModule::storageSet(const std::string&, const std::string&, Promise promise) {
  promise.resolve(nullptr);
}
void PavlunePlatformModule::readBundledFont(const std::string&, Promise promise) { promise.resolve(nullptr); }
void PavlunePlatformModule::setKeepScreenOn(bool, Promise promise) {
  mainQueue_.post([promise] { promise.resolve(nullptr); });
}
void PavlunePlatformModule::pickTextFile(Promise promise) { promise.resolve(nullptr); }
void PavlunePlatformModule::pickBinaryFile(Promise promise) { promise.resolve(nullptr); }
void PavlunePlatformModule::pickWallpaperRgba240x112(Promise promise) { promise.resolve(nullptr); }

}  // namespace k4
