#pragma once

// The desktop extension module, "K4Desktop": what the interface needs of the desktop beyond the
// device link ("PavluneBle") and the platform services ("PavlunePlatform"), whose methods, events
// and results stay exactly as they are so that any bundle written for them keeps working. The page
// treats this module as optional: a host without it runs the same bundle with fewer conveniences.

#include <memory>
#include <string>
#include <vector>

#include "common/NativeModule.h"
#include "desktop/DesktopFeature.h"

namespace k4::desktop {

class K4DesktopModule final : public EventEmitterModule {
 public:
  /// The module with every feature of the product. Main thread.
  static std::shared_ptr<K4DesktopModule> create(MainQueue& mainQueue, std::filesystem::path resourceDir,
                                                 std::filesystem::path configDir);
  /// The module with the features `make` returns, for tests.
  using MakeFeatures = std::function<std::vector<std::unique_ptr<DesktopFeature>>(DesktopContext&)>;
  static std::shared_ptr<K4DesktopModule> create(MainQueue& mainQueue, std::filesystem::path resourceDir,
                                                 std::filesystem::path configDir, const MakeFeatures& make);

  ~K4DesktopModule() override;
  K4DesktopModule(const K4DesktopModule&) = delete;
  K4DesktopModule& operator=(const K4DesktopModule&) = delete;

  const std::string& moduleName() const override;
  const std::vector<MethodRecord>& methods() const override { return methods_; }
  MethodQueue methodQueue() const override { return MethodQueue::Main; }
  const std::vector<std::string>& supportedEvents() const override { return events_; }
  void startObserving() override { hasListeners_ = true; }
  void stopObserving() override { hasListeners_ = false; }

 private:
  K4DesktopModule(MainQueue& mainQueue, std::filesystem::path resourceDir, std::filesystem::path configDir);
  void adopt(std::vector<std::unique_ptr<DesktopFeature>> features);
  void send(const std::string& name, ValueMap body);

  DesktopContext context_;
  bool hasListeners_ = false;
  std::vector<std::unique_ptr<DesktopFeature>> features_;
  std::vector<MethodRecord> methods_;
  std::vector<std::string> events_;
};

}  // namespace k4::desktop
