#pragma once

#include <filesystem>

#include "host/ScriptHostApplication.h"

namespace k4::app {

/// The application shell: registers the interface font, names the root component, points the host
/// at the bundle, and titles, sizes and centres the main window.
class AppDelegate : public host::ScriptHostApplication {
 public:
  static constexpr const char* kRootComponent = "PavluneK4";
  static constexpr const char* kWindowTitle = "K4Sync";
  static constexpr int kMinWidth = 840;
  static constexpr int kMinHeight = 580;
  static constexpr int kContentWidth = 1080;
  static constexpr int kContentHeight = 760;

  /// Registers the application's two modules; callers may register more before `run`.
  AppDelegate();

 protected:
  void applicationDidFinishLaunching() override;
  std::filesystem::path bundleURL() const override;
  std::filesystem::path sourceURLForBridge() const override { return bundleURL(); }

 private:
  void registerInterfaceFont();
  void installShortcuts();
};

}  // namespace k4::app
