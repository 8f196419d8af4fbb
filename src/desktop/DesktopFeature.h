#pragma once

#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "common/MainQueue.h"
#include "common/NativeModule.h"
#include "common/Value.h"

namespace k4::desktop {

/// What every feature of the desktop module may use. The module outlives its features.
struct DesktopContext {
  MainQueue& mainQueue;
  std::filesystem::path resourceDir;  ///< the application's resources (may be empty)
  std::filesystem::path configDir;    ///< $XDG_CONFIG_HOME/k4sync, created
  /// Sends one of the feature's events to the page. Main thread only; dropped while the page has
  /// no listener for the module, never queued.
  std::function<void(const std::string& name, ValueMap body)> sendEvent;
};

/// One group of the desktop module's methods and events, with whatever state it keeps. The module
/// creates each feature once, on the main thread, and releases it when the script runtime ends
/// (the window closes), which must release everything the feature holds.
class DesktopFeature {
 public:
  virtual ~DesktopFeature() = default;

  /// The feature's script methods. Their handlers run on the main thread and must not block it:
  /// file and picture work goes to a worker, and the promise settles from there.
  virtual std::vector<MethodRecord> methods() = 0;
  /// The event names the feature may send.
  virtual std::vector<std::string> events() const { return {}; }
};

}  // namespace k4::desktop
