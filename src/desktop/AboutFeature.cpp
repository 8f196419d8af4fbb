/*
 * Answers one script call straight away: the handler gathers the version texts and the session
 * kind, resolves the promise with them and keeps no state.
 */
#include "desktop/AboutFeature.h"

#include <gtk/gtk.h>
#ifdef GDK_WINDOWING_WAYLAND
#include <gdk/gdkwayland.h>
#endif
#ifdef GDK_WINDOWING_X11
#include <gdk/gdkx.h>
#endif

#include <string>

namespace k4::desktop {

namespace {

// The macros tell which backends GTK was built with; one build may hold both, so the display's
// type decides at run time.
std::string sessionKind() {
  GdkDisplay* display = gdk_display_get_default();
  if (!display) return "";
#ifdef GDK_WINDOWING_WAYLAND
  if (GDK_IS_WAYLAND_DISPLAY(display)) return "wayland";
#endif
#ifdef GDK_WINDOWING_X11
  if (GDK_IS_X11_DISPLAY(display)) return "x11";
#endif
  return "";
}

void about(const Promise& promise) {
  // Asks the GTK library loaded at run time, not the headers compiled against.
  const std::string gtk = std::to_string(gtk_get_major_version()) + "." + std::to_string(gtk_get_minor_version()) +
                          "." + std::to_string(gtk_get_micro_version());
  promise.resolve(ValueMap{{"version", K4_APP_VERSION}, {"gtk", gtk}, {"session", sessionKind()}});
}

}  // namespace

std::vector<MethodRecord> AboutFeature::methods() {
  return {{"about", {}, [](const MethodArgs&, Promise p) { about(p); }, nullptr}};
}

}  // namespace k4::desktop
