#include "app/AppDelegate.h"

#include <glib.h>

#include <system_error>

#include "app/AppConfig.h"
#include "app/FontRegistration.h"
#include "app/InputMethod.h"
#include "app/Modules.h"
#include "common/GlibPtr.h"

namespace k4::app {

namespace fs = std::filesystem;

namespace {
// A family name the interface can always ask for, whatever families the shipped file declares.
constexpr const char* kFontAlias = "fusion_pixel_12px";

void quitActivated(GSimpleAction*, GVariant*, gpointer app) {
  g_application_quit(G_APPLICATION(app));
}

void closeActivated(GSimpleAction*, GVariant*, gpointer app) {
  if (GtkWindow* active = gtk_application_get_active_window(GTK_APPLICATION(app))) gtk_window_close(active);
}
}  // namespace

AppDelegate::AppDelegate() : ScriptHostApplication(K4_APP_ID, kWindowTitle, K4_APP_VERSION) {
  registerModule(makeBleModule);
  registerModule(makePlatformModule);
  registerModule(makeDesktopModule);
}

void AppDelegate::registerInterfaceFont() {
  auto font = locateInterfaceFont(resourceDir());
  if (!font) return;
  registerProcessFont(*font);
  auto families = fontFamilies(*font);
  families.push_back(kFontAlias);
  fs::path relative = font->lexically_relative(resourceDir());
  GCharPtr escaped(g_uri_escape_string(relative.c_str(), "/", FALSE));
  addUserStyleSheet(fontFaceStyleSheet(families, std::string("k4sync://app/") + escaped.get()));
}

// Ctrl+Q quits and Ctrl+W closes the window, as in every desktop application. Application
// accelerators are matched before the web view sees the key, so the page cannot swallow them.
void AppDelegate::installShortcuts() {
  GtkApplication* app = application();
  if (!app) return;
  struct Shortcut {
    const char* name;
    GCallback activated;
    const char* accel;
    const char* detailed;
  };
  const Shortcut shortcuts[] = {{"quit", G_CALLBACK(quitActivated), "<Primary>q", "app.quit"},
                                {"close-window", G_CALLBACK(closeActivated), "<Primary>w", "app.close-window"}};
  for (const Shortcut& s : shortcuts) {
    auto action = GObjectPtr<GSimpleAction>::adopt(g_simple_action_new(s.name, nullptr));
    g_signal_connect(action.get(), "activate", s.activated, app);
    g_action_map_add_action(G_ACTION_MAP(app), G_ACTION(action.get()));
    const char* accels[] = {s.accel, nullptr};
    gtk_application_set_accels_for_action(app, s.detailed, accels);
  }
}

void AppDelegate::applicationDidFinishLaunching() {
  installShortcuts();
  // What GTK draws for the page (the open list of a drop-down, the file dialog, the title bar)
  // follows the interface's dark look instead of the light default theme.
  if (GtkSettings* settings = gtk_settings_get_default()) {
    g_object_set(settings, "gtk-application-prefer-dark-theme", TRUE, nullptr);
  }
  // Before the window exists: a text field must never get an input method that nothing serves.
  chooseInputMethod();
  registerInterfaceFont();
  setModuleName(kRootComponent);
  setInitialProperties({});
  setBackgroundColor(K4_UI_BACKGROUND);
  ScriptHostApplication::applicationDidFinishLaunching();

  GtkWindow* main = window();
  if (!main) return;
  gtk_window_set_title(main, kWindowTitle);
  // The minimum is the content's, asked of the web view: geometry hints on the window would also
  // count the shadow that GTK draws around its own title bar on Wayland, and the content would
  // shrink below the minimum there.
  if (GtkWidget* content = gtk_bin_get_child(GTK_BIN(main))) {
    gtk_widget_set_size_request(content, kMinWidth, kMinHeight);
  }
  gtk_window_set_default_size(main, kContentWidth, kContentHeight);
  gtk_window_set_position(main, GTK_WIN_POS_CENTER);
}

fs::path AppDelegate::bundleURL() const {
  if (resourceDir().empty()) return {};
  fs::path bundle = resourceDir() / "main.jsbundle";
  std::error_code error;
  return fs::is_regular_file(bundle, error) ? bundle : fs::path();
}

}  // namespace k4::app
