#pragma once

#include <cstddef>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "common/MainQueue.h"
#include "common/NativeModule.h"
#include "common/Promise.h"
#include "common/Value.h"

namespace k4 {

class BackgroundWorker;
class SqliteSettings;

/// What a file dialog should offer: the text picker, the binary picker or the wallpaper picker.
enum class PickKind { Text, Binary, Image };

/// Shows one file dialog and calls `completion` exactly once on the main thread with the chosen
/// file, or with nothing when the user cancelled. Must be called on the main thread.
using PickUrl = std::function<void(PickKind kind,
                                   std::function<void(std::optional<std::filesystem::path>)> completion)>;

/// The largest file that the text and binary pickers read (128 MiB); a larger one resolves null
/// and is reported on stderr. The answer reaches the page as one JSON text, and the worst file is
/// a text of control characters, each escaped as six characters: at this limit 805 M characters,
/// which was measured to reach the page whole, while twice that (1.6 G, still under the script
/// engine's 2^31 - 1) fails in WebKit's delivery of the answer. A binary file comes to 179 M
/// characters of base64. So no file can take the application near what it cannot carry.
inline constexpr std::size_t kMaxPickedFileBytes = std::size_t{128} << 20;

/// The desktop platform services that scripts see as `PavlunePlatform`: text settings, the
/// application's bundled font files, the keep-screen-on acknowledgement and the three file pickers.
/// The host calls every method on the module's worker thread, one at a time.
class PavlunePlatformModule final : public NativeModule,
                                    public std::enable_shared_from_this<PavlunePlatformModule> {
 public:
  /// `configDir` holds the settings database (created on first use); `resourceDir` holds the
  /// bundled "Fonts/<name>.fnt1" and "<name>.fnt1" files.
  static std::shared_ptr<PavlunePlatformModule> create(MainQueue& mainQueue,
                                                       std::filesystem::path resourceDir,
                                                       std::filesystem::path configDir);
  /// As above, with a file dialog of the caller's (tests script the user's choice with it).
  static std::shared_ptr<PavlunePlatformModule> create(MainQueue& mainQueue,
                                                       std::filesystem::path resourceDir,
                                                       std::filesystem::path configDir,
                                                       PickUrl pickUrl);
  ~PavlunePlatformModule() override;

  PavlunePlatformModule(const PavlunePlatformModule&) = delete;
  PavlunePlatformModule& operator=(const PavlunePlatformModule&) = delete;

  const std::string& moduleName() const override;
  const std::vector<MethodRecord>& methods() const override;
  MethodQueue methodQueue() const override { return MethodQueue::Worker; }

  void storageGet(const std::string& key, Promise promise);
  void storageSet(const std::string& key, const std::string& value, Promise promise);
  void readBundledFont(const std::string& name, Promise promise);
  void setKeepScreenOn(bool on, Promise promise);
  void pickTextFile(Promise promise);
  void pickBinaryFile(Promise promise);
  void pickWallpaperRgba240x112(Promise promise);

 private:
  PavlunePlatformModule(MainQueue& mainQueue, std::filesystem::path resourceDir,
                        std::filesystem::path configDir, PickUrl pickUrl);
  std::vector<MethodRecord> bindMethods();

  SqliteSettings& settings();
  /// Asks for a file on the main thread; once chosen, runs `work` on the background worker.
  void pickThen(PickKind kind, Promise promise,
                std::function<void(const std::filesystem::path&, const Promise&)> work);

  MainQueue& mainQueue_;
  std::filesystem::path resourceDir_;
  std::filesystem::path configDir_;
  PickUrl pickUrl_;
  std::unique_ptr<SqliteSettings> settings_;
  std::shared_ptr<BackgroundWorker> worker_;
  const std::vector<MethodRecord> methods_;
};

}  // namespace k4
