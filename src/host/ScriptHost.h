#pragma once

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "common/GlibPtr.h"
#include "common/MainQueue.h"
#include "common/NativeModule.h"
#include "common/Value.h"
#include "host/Bridge.h"

namespace k4::host {

/// The scheme that serves the application's resources, and the page that hosts the bundle.
inline constexpr const char* kScheme = "k4sync";
inline constexpr const char* kPageUri = "k4sync://app/";
/// Name of the script message handler that carries calls from the runtime.
inline constexpr const char* kMessageHandler = "k4sync";

struct ScriptHostConfig {
  std::filesystem::path resourceDir;   ///< canonical; the only files the page can load
  std::filesystem::path bundle;        ///< inside resourceDir; empty: no bundle, an empty page
  std::string rootComponent;
  ValueMap initialProperties;
  std::filesystem::path dataDir;       ///< WebKit's website data
  std::filesystem::path cacheDir;      ///< WebKit's caches and the compiled content filter
  std::vector<std::string> userStyleSheets;
  bool automation = false;             ///< WebKitWebDriver may drive the view
  std::string applicationName;
  std::string background;              ///< CSS colour behind the page until it paints; empty: WebKit's
  int version[3] = {0, 0, 0};
};

/// The script host: one web view that loads only the application's own resources through the
/// k4sync: scheme, with the bridge runtime injected before the bundle and every remote load
/// blocked three ways (a Content-Security-Policy on every response, a content filter for
/// http(s)/ws(s), and a navigation policy that refuses every other URI).
class ScriptHost {
 public:
  explicit ScriptHost(MainQueue& mainQueue);
  ~ScriptHost();

  ScriptHost(const ScriptHost&) = delete;
  ScriptHost& operator=(const ScriptHost&) = delete;

  /// Before start(): the modules that the runtime declares.
  bool addModule(std::shared_ptr<NativeModule> module) { return bridge_.addModule(std::move(module)); }

  /// Creates the web view and starts loading the page. Returns the view (owned by the caller's
  /// widget tree once packed).
  GtkWidget* start(ScriptHostConfig config);

  /// Releases the modules and stops all traffic with the page. Idempotent.
  void shutdown();

  WebKitWebView* view() const { return view_; }
  WebKitUserContentManager* contentManager() const { return contentManager_.get(); }
  WebKitWebContext* webContext() const { return context_.get(); }
  Bridge& bridge() { return bridge_; }
  /// Runs script in the page, fire and forget.
  void evaluate(const std::string& script);

 private:
  static void onSchemeRequest(WebKitURISchemeRequest* request, gpointer self);
  static gboolean onDecidePolicy(WebKitWebView*, WebKitPolicyDecision*, WebKitPolicyDecisionType, gpointer);
  static gboolean onMessage(WebKitUserContentManager*, JSCValue*, WebKitScriptMessageReply*, gpointer);
  static void onLoadChanged(WebKitWebView*, WebKitLoadEvent, gpointer);
  static gboolean onWebProcessTerminated(WebKitWebView*, WebKitWebProcessTerminationReason, gpointer);
  static void onAutomationStarted(WebKitWebContext*, WebKitAutomationSession*, gpointer);
  static WebKitWebView* onCreateAutomationView(WebKitAutomationSession*, gpointer);
  static void onFilterLoaded(GObject* store, GAsyncResult* result, gpointer self);
  static void onFilterSaved(GObject* store, GAsyncResult* result, gpointer self);

  void serve(WebKitURISchemeRequest* request);
  std::string pageHtml() const;
  std::string runtimeScript() const;
  void installContentFilter();
  void useFilter(WebKitUserContentFilter* filter);
  void loadPage();

  MainQueue& mainQueue_;
  Bridge bridge_;
  ScriptHostConfig config_;
  GObjectPtr<WebKitWebContext> context_;
  GObjectPtr<WebKitUserContentManager> contentManager_;
  GObjectPtr<WebKitUserContentFilterStore> filterStore_;
  GObjectPtr<GCancellable> cancellable_;
  WebKitWebView* view_ = nullptr;  // owned by the widget tree
  // Requests that arrived before the content filter was in place; answered once it is.
  std::vector<GObjectPtr<WebKitURISchemeRequest>> heldRequests_;
  bool filterSettled_ = false;
  int crashReloads_ = 0;
  bool shutDown_ = false;
};

}  // namespace k4::host
