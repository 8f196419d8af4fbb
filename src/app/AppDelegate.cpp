#include "app/AppDelegate.h"

#include <glib.h>

#include <system_error>

#include "app/AppConfig.h"
#include "app/FontRegistration.h"
#include "app/Modules.h"
#include "common/GlibPtr.h"

namespace k4::app {

namespace fs = std::filesystem;

namespace {
// A family name the interface can always ask for, whatever families the shipped file declares.
constexpr const char* kFontAlias = "fusion_pixel_12px";
}  // namespace

AppDelegate::AppDelegate() : ScriptHostApplication(K4_APP_ID, kWindowTitle, K4_APP_VERSION) {
  registerModule(makeBleModule);
  registerModule(makePlatformModule);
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

void AppDelegate::applicationDidFinishLaunching() {
  registerInterfaceFont();
  setModuleName(kRootComponent);
  setInitialProperties({});
  setBackgroundColor(K4_UI_BACKGROUND);
  ScriptHostApplication::applicationDidFinishLaunching();

  GtkWindow* main = window();
  if (!main) return;
  gtk_window_set_title(main, kWindowTitle);
  GdkGeometry hints{};
  hints.min_width = kMinWidth;
  hints.min_height = kMinHeight;
  gtk_window_set_geometry_hints(main, nullptr, &hints, GDK_HINT_MIN_SIZE);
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
