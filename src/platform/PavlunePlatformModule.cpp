#include "platform/PavlunePlatformModule.h"

#include <cstdio>
#include <new>
#include <span>
#include <variant>

#include "common/Base64.h"
#include "common/TextDecoding.h"
#include "platform/BackgroundWorker.h"
#include "platform/BundledFonts.h"
#include "platform/FileContents.h"
#include "platform/GtkFilePicker.h"
#include "platform/HeapRelease.h"
#include "platform/SqliteSettings.h"
#include "platform/VipsWallpaper.h"

namespace k4 {
namespace {

std::span<const std::uint8_t> bytesOf(const std::string& s) {
  return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()};
}

// The bytes of a picked file within the size limit; nothing otherwise (a file over the limit is
// reported, without its name: the platform services do not log the user's paths).
std::optional<std::string> pickedFileBytes(const std::filesystem::path& file) {
  auto read = readWholeFile(file, kMaxPickedFileBytes);
  if (auto* bytes = std::get_if<std::string>(&read)) return std::move(*bytes);
  if (std::get<ReadFailure>(read) == ReadFailure::TooBig)
    std::fprintf(stderr, "k4sync: the picked file is larger than %zu MiB and was not read\n", kMaxPickedFileBytes >> 20);
  return std::nullopt;
}

// {name, <key>: value}, built by moving: the value may be hundreds of megabytes, and a map made
// from an initializer list would copy it.
Value namedResult(const std::filesystem::path& file, const char* key, std::string value) {
  ValueMap result;
  result.emplace("name", displayName(file));
  result.emplace(key, std::move(value));
  return Value(std::move(result));
}

}  // namespace

std::shared_ptr<PavlunePlatformModule> PavlunePlatformModule::create(MainQueue& mainQueue,
                                                                     std::filesystem::path resourceDir,
                                                                     std::filesystem::path configDir) {
  return create(mainQueue, std::move(resourceDir), std::move(configDir), gtkPickUrl);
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
      pickUrl_(std::move(pickUrl)),
      worker_(std::make_shared<BackgroundWorker>()),
      methods_(bindMethods()) {}

PavlunePlatformModule::~PavlunePlatformModule() = default;

const std::string& PavlunePlatformModule::moduleName() const {
  static const std::string kName = "PavlunePlatform";
  return kName;
}

const std::vector<MethodRecord>& PavlunePlatformModule::methods() const { return methods_; }

std::vector<MethodRecord> PavlunePlatformModule::bindMethods() {
  // A call that cannot run (out of memory and the like) still ends, as a non-answer.
  using enum ArgType;
  return {
      {"storageGet", {Text}, [this](const MethodArgs& a, Promise p) { storageGet(a.text(0), std::move(p)); }, nullptr},
      {"storageSet", {Text, Text},
       [this](const MethodArgs& a, Promise p) { storageSet(a.text(0), a.text(1), std::move(p)); }, nullptr},
      {"readBundledFont", {Text},
       [this](const MethodArgs& a, Promise p) { readBundledFont(a.text(0), std::move(p)); }, nullptr},
      {"setKeepScreenOn", {Boolean},
       [this](const MethodArgs& a, Promise p) { setKeepScreenOn(a.boolean(0), std::move(p)); }, nullptr},
      {"pickTextFile", {}, [this](const MethodArgs&, Promise p) { pickTextFile(std::move(p)); }, nullptr},
      {"pickBinaryFile", {}, [this](const MethodArgs&, Promise p) { pickBinaryFile(std::move(p)); }, nullptr},
      {"pickWallpaperRgba240x112", {},
       [this](const MethodArgs&, Promise p) { pickWallpaperRgba240x112(std::move(p)); }, nullptr},
  };
}

SqliteSettings& PavlunePlatformModule::settings() {
  // Opened on first use, on the worker thread that every later call comes from.
  if (!settings_) settings_ = std::make_unique<SqliteSettings>(configDir_ / "settings.db");
  return *settings_;
}

void PavlunePlatformModule::storageGet(const std::string& key, Promise promise) {
  if (auto value = settings().get(key)) promise.resolve(std::move(*value));
  else promise.resolve(nullptr);
}

void PavlunePlatformModule::storageSet(const std::string& key, const std::string& value, Promise promise) {
  settings().set(key, value);
  promise.resolve(nullptr);
}

void PavlunePlatformModule::readBundledFont(const std::string& name, Promise promise) {
  if (!isPlainFileName(name))
    std::fprintf(stderr, "k4sync: readBundledFont: refusing a name that is not a plain file name\n");
  if (auto bytes = readBundledFontFile(resourceDir_, name)) promise.resolve(base64::encode(bytesOf(*bytes)));
  else promise.resolve(nullptr);
}

void PavlunePlatformModule::setKeepScreenOn(bool, Promise promise) {
  // An acknowledgement only: the desktop's own power settings stay in charge.
  mainQueue_.post([promise] { promise.resolve(nullptr); });
}

void PavlunePlatformModule::pickThen(PickKind kind, Promise promise,
                                     std::function<void(const std::filesystem::path&, const Promise&)> work) {
  // Posted to the main thread; if the module is gone by then (the application is quitting), no
  // dialog opens.
  mainQueue_.post([self = weak_from_this(), pickUrl = pickUrl_, worker = worker_, kind, promise,
                   work = std::move(work)] {
    if (self.expired()) return;
    pickUrl(kind, [worker, promise, work](std::optional<std::filesystem::path> chosen) {
      if (!chosen) return promise.resolve(nullptr);
      // Reading and converting may take seconds for a big file: not on the main thread.
      worker->post([promise, work, file = std::move(*chosen)] {
        work(file, promise);
        releaseFreeHeap();
      });
    });
  });
}

void PavlunePlatformModule::pickTextFile(Promise promise) {
  pickThen(PickKind::Text, std::move(promise), [](const std::filesystem::path& file, const Promise& p) {
    try {
      auto bytes = pickedFileBytes(file);
      if (!bytes) return p.resolve(nullptr);
      std::string text = text::decodeTextFile(std::move(*bytes));
      p.resolve(namedResult(file, "text", std::move(text)));
    } catch (const std::bad_alloc&) {
      p.resolve(nullptr);
    }
  });
}

void PavlunePlatformModule::pickBinaryFile(Promise promise) {
  pickThen(PickKind::Binary, std::move(promise), [](const std::filesystem::path& file, const Promise& p) {
    try {
      auto bytes = pickedFileBytes(file);
      if (!bytes) return p.resolve(nullptr);
      std::string encoded = base64::encode(bytesOf(*bytes));
      bytes.reset();
      p.resolve(namedResult(file, "base64", std::move(encoded)));
    } catch (const std::bad_alloc&) {
      p.resolve(nullptr);
    }
  });
}

void PavlunePlatformModule::pickWallpaperRgba240x112(Promise promise) {
  pickThen(PickKind::Image, std::move(promise), [](const std::filesystem::path& file, const Promise& p) {
    try {
      // A pipe, a device or a folder would make the decoder wait or fail in its own way: only a
      // regular file goes to it.
      if (!isReadableRegularFile(file)) {
        return p.reject(VipsWallpaper::decodeError().id);
      }
      auto result = VipsWallpaper::convert(file);
      if (auto* error = std::get_if<WallpaperError>(&result)) return p.reject(error->id);
      const auto& pixels = std::get<std::vector<std::uint8_t>>(result);
      p.resolve(namedResult(file, "base64Rgba", base64::encode(pixels)));
    } catch (const std::bad_alloc&) {
      p.reject(VipsWallpaper::contextError().id);
    }
  });
}

}  // namespace k4
