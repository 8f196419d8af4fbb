#pragma once

#include <gtk/gtk.h>

#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "common/GlibPtr.h"
#include "common/MainQueue.h"
#include "common/NativeModule.h"
#include "common/Value.h"

namespace k4::host {

class GlibMainQueue;
class ScriptHost;

/// What a module factory may use to build its module.
struct HostContext {
  MainQueue& mainQueue;
  std::filesystem::path resourceDir;  ///< the application's resources (may be empty)
  std::filesystem::path configDir;    ///< $XDG_CONFIG_HOME/k4sync, created
};

using ModuleFactory = std::function<std::shared_ptr<NativeModule>(const HostContext&)>;

/// The application-delegate base of the script host, over GtkApplication. `run` hands argc/argv
/// to g_application_run. On first activation the base calls `applicationDidFinishLaunching`,
/// whose base implementation creates the modules, the script host and the main window with the
/// root view in it; a subclass overrides it to add its launch steps around that. The window is
/// shown once the override returns, so it appears already titled, sized and placed. A second
/// launch of the application presents the first one's window.
///
/// The only command-line option is --automation: WebKitWebDriver may then drive the main view,
/// and the instance does not take part in single-instance activation.
class ScriptHostApplication {
 public:
  ScriptHostApplication(std::string applicationId, std::string applicationName, std::string version);
  virtual ~ScriptHostApplication();

  ScriptHostApplication(const ScriptHostApplication&) = delete;
  ScriptHostApplication& operator=(const ScriptHostApplication&) = delete;

  int run(int argc, char** argv);

  /// Registers a module before launch; the factories run on the main thread, in order, before the
  /// runtime starts.
  void registerModule(ModuleFactory factory) { factories_.push_back(std::move(factory)); }

  const std::filesystem::path& resourceDir() const { return resourceDir_; }
  MainQueue& mainQueue();
  /// The script host, once launched; null before.
  ScriptHost* scriptHost() const { return host_.get(); }

 protected:
  /// The launch handling: modules, script runtime, root view, main window.
  virtual void applicationDidFinishLaunching();
  /// Where the script bundle lies; empty when there is none. The base asks through
  /// `sourceURLForBridge`.
  virtual std::filesystem::path bundleURL() const { return {}; }
  virtual std::filesystem::path sourceURLForBridge() const { return bundleURL(); }

  void setModuleName(std::string name) { moduleName_ = std::move(name); }
  void setInitialProperties(ValueMap properties) { initialProperties_ = std::move(properties); }
  void addUserStyleSheet(std::string css) { styleSheets_.push_back(std::move(css)); }
  /// The page's own background (a CSS colour): the window and the view show it from their first
  /// frame, before the page has painted.
  void setBackgroundColor(std::string css) { background_ = std::move(css); }
  /// The main window, once the launch handling created it.
  GtkWindow* window() const { return window_; }
  bool automation() const { return automation_; }
  GtkApplication* application() const { return app_.get(); }

 private:
  static void onActivate(GApplication*, gpointer self);
  static gint onHandleLocalOptions(GApplication*, GVariantDict*, gpointer self);
  static gboolean onQuitSignal(gpointer self);
  void createWindow(GtkWidget* view);

  std::string applicationName_;
  std::string version_;
  std::filesystem::path resourceDir_;
  std::unique_ptr<GlibMainQueue> mainQueue_;
  std::vector<ModuleFactory> factories_;
  std::string moduleName_;
  ValueMap initialProperties_;
  std::vector<std::string> styleSheets_;
  std::string background_;
  std::unique_ptr<ScriptHost> host_;
  GObjectPtr<GtkApplication> app_;
  GtkWindow* window_ = nullptr;
  gboolean automation_ = FALSE;
  bool launched_ = false;
};

}  // namespace k4::host
