#include "host/ScriptHostApplication.h"

#include <glib-unix.h>

#include <csignal>
#include <cstdio>
#include <system_error>

#include "common/GlibPtr.h"
#include "host/ActivationToken.h"
#include "host/GlibMainQueue.h"
#include "host/PortalRequest.h"
#include "host/ResourcePath.h"
#include "host/ScriptHost.h"

namespace k4::host {

namespace fs = std::filesystem;

namespace {

// The window's own fill is what shows until the web view has its first frame: the page's colour
// there, not the theme's light grey.
void paintBackground(GtkWidget* window, const std::string& colour) {
  GdkRGBA parsed;
  if (colour.empty() || !gdk_rgba_parse(&parsed, colour.c_str())) return;
  GCharPtr text(gdk_rgba_to_string(&parsed));
  std::string css = std::string("window, window.background { background-color: ") + text.get() + "; }";
  auto provider = GObjectPtr<GtkCssProvider>::adopt(gtk_css_provider_new());
  gtk_css_provider_load_from_data(provider.get(), css.c_str(), -1, nullptr);
  gtk_style_context_add_provider(gtk_widget_get_style_context(window), GTK_STYLE_PROVIDER(provider.get()),
                                 GTK_STYLE_PROVIDER_PRIORITY_APPLICATION);
}

fs::path appDir(const char* base) {
  fs::path dir = fs::path(base) / "k4sync";
  std::error_code error;
  fs::create_directories(dir, error);
  return dir;
}

void parseVersion(const std::string& text, int out[3]) {
  std::sscanf(text.c_str(), "%d.%d.%d", &out[0], &out[1], &out[2]);
}

}  // namespace

ScriptHostApplication::ScriptHostApplication(std::string applicationId, std::string applicationName,
                                             std::string version)
    : applicationName_(std::move(applicationName)),
      version_(std::move(version)),
      resourceDir_(resourceDirBeside(currentExecutable())),
      mainQueue_(std::make_unique<GlibMainQueue>()) {
  app_ = GObjectPtr<GtkApplication>::adopt(gtk_application_new(applicationId.c_str(), G_APPLICATION_DEFAULT_FLAGS));
  static const GOptionEntry kOptions[] = {
      {"automation", 0, 0, G_OPTION_ARG_NONE, nullptr, "Allow WebKitWebDriver to drive the application", nullptr},
      {nullptr, 0, 0, G_OPTION_ARG_NONE, nullptr, nullptr, nullptr},
  };
  g_application_add_main_option_entries(G_APPLICATION(app_.get()), kOptions);
  g_signal_connect(app_.get(), "handle-local-options", G_CALLBACK(&ScriptHostApplication::onHandleLocalOptions), this);
  g_signal_connect(app_.get(), "activate", G_CALLBACK(&ScriptHostApplication::onActivate), this);
}

ScriptHostApplication::~ScriptHostApplication() {
  if (host_) host_->shutdown();
  host_.reset();
  // The application goes before the main queue its sources were posted to.
  app_.reset();
  mainQueue_.reset();
}

MainQueue& ScriptHostApplication::mainQueue() { return *mainQueue_; }

int ScriptHostApplication::run(int argc, char** argv) {
  g_set_application_name(applicationName_.c_str());
  // Before GTK reads it: on a second launch GTK forwards this token to the running instance,
  // whose activate handler presents the window with it.
  adoptLauncherActivationToken();
  // GTK decides at start-up whether its file dialogs go through the desktop portal.
  dropUnreachablePortalRequest();
  // A session ending (or Ctrl+C in a terminal) closes the window like the user would, so that the
  // modules are released and radio links closed before the process goes.
  guint term = g_unix_signal_add(SIGTERM, &ScriptHostApplication::onQuitSignal, this);
  guint intr = g_unix_signal_add(SIGINT, &ScriptHostApplication::onQuitSignal, this);
  int status = g_application_run(G_APPLICATION(app_.get()), argc, argv);
  g_source_remove(term);
  g_source_remove(intr);
  return status;
}

gboolean ScriptHostApplication::onQuitSignal(gpointer self) {
  auto* base = static_cast<ScriptHostApplication*>(self);
  if (base->window_) gtk_widget_destroy(GTK_WIDGET(base->window_));
  else g_application_quit(G_APPLICATION(base->app_.get()));
  return G_SOURCE_CONTINUE;
}

gint ScriptHostApplication::onHandleLocalOptions(GApplication* app, GVariantDict* options, gpointer self) {
  auto* base = static_cast<ScriptHostApplication*>(self);
  base->automation_ = g_variant_dict_contains(options, "automation");
  // A driven instance is a world of its own: it must neither hand its launch to a running
  // instance nor receive other launches.
  if (base->automation_) g_application_set_flags(app, G_APPLICATION_NON_UNIQUE);
  return -1;
}

void ScriptHostApplication::onActivate(GApplication*, gpointer self) {
  auto* base = static_cast<ScriptHostApplication*>(self);
  if (base->launched_) {
    // A second launch. GTK has taken the launcher's token from the platform data: on X11 the
    // startup id's time stamps the focus request, on Wayland the token goes with an
    // xdg-activation request. Without one the compositor may only mark the window as wanting
    // attention, which is its call.
    if (base->window_) gtk_window_present(base->window_);
    return;
  }
  base->launched_ = true;
  base->applicationDidFinishLaunching();
  if (base->window_) {
    gtk_widget_show_all(GTK_WIDGET(base->window_));
    gtk_window_present(base->window_);
  }
}

void ScriptHostApplication::applicationDidFinishLaunching() {
  HostContext context{*mainQueue_, resourceDir_, appDir(g_get_user_config_dir())};
  host_ = std::make_unique<ScriptHost>(*mainQueue_);
  for (const auto& factory : factories_) {
    if (auto module = factory(context)) {
      if (!host_->addModule(std::move(module))) g_warning("a native module was registered twice");
    }
  }

  ScriptHostConfig config;
  config.resourceDir = resourceDir_;
  fs::path bundle = sourceURLForBridge();
  if (!bundle.empty() && !resourceDir_.empty()) {
    std::error_code error;
    fs::path real = fs::canonical(bundle, error);
    // The page can only load from the resources; a bundle elsewhere cannot be served.
    if (!error && real.lexically_relative(resourceDir_).string().rfind("..", 0) != 0) config.bundle = real;
  }
  config.rootComponent = moduleName_;
  config.initialProperties = initialProperties_;
  config.dataDir = appDir(g_get_user_data_dir());
  config.cacheDir = appDir(g_get_user_cache_dir());
  config.userStyleSheets = styleSheets_;
  config.automation = automation_;
  config.applicationName = applicationName_;
  config.background = background_;
  parseVersion(version_, config.version);
  createWindow(host_->start(std::move(config)));
}

void ScriptHostApplication::createWindow(GtkWidget* view) {
  window_ = GTK_WINDOW(gtk_application_window_new(app_.get()));
  paintBackground(GTK_WIDGET(window_), background_);
  gtk_window_set_title(window_, applicationName_.c_str());
  gtk_container_add(GTK_CONTAINER(window_), view);
  // Script (window.close) or the automation session closing the view closes the window.
  g_signal_connect_swapped(view, "close", G_CALLBACK(gtk_window_close), window_);
  g_signal_connect(window_, "destroy", G_CALLBACK(+[](GtkWidget*, gpointer self) {
                     auto* base = static_cast<ScriptHostApplication*>(self);
                     // Closing the window ends the session: modules are released here, while
                     // the main loop still runs, so they can finish cleanly.
                     if (base->host_) base->host_->shutdown();
                     base->window_ = nullptr;
                   }),
                   this);
}

}  // namespace k4::host
