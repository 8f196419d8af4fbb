#include "app/InputMethod.h"

#include <gtk/gtk.h>
#ifdef GDK_WINDOWING_X11
#include <gdk/gdkx.h>
#endif

#include <cstdlib>
#include <string>

#include "common/GlibPtr.h"

namespace k4::app {

namespace {

constexpr const char* kSimpleContext = "gtk-im-context-simple";

#ifdef GDK_WINDOWING_X11
// XIM servers announce themselves in the root window's XIM_SERVERS property, a list of atoms
// ("@server=fcitx"); an empty or missing list means no server will answer XOpenIM.
bool ximServerAnnounced(GdkDisplay* display) {
  GdkWindow* root = gdk_screen_get_root_window(gdk_display_get_default_screen(display));
  if (!root) return false;
  GdkAtom type = GDK_NONE;
  gint format = 0;
  gint length = 0;
  guchar* data = nullptr;
  gboolean found = gdk_property_get(root, gdk_atom_intern_static_string("XIM_SERVERS"), GDK_NONE, 0, 1024, FALSE,
                                    &type, &format, &length, &data);
  g_free(data);
  return found && length > 0;
}
#endif

}  // namespace

bool ximWithoutServer(const InputMethodFacts& facts) {
  return facts.x11 && !facts.fromEnvironment && facts.chosenModule == "xim" && !facts.ximServerAnnounced;
}

void chooseInputMethod() {
#ifdef GDK_WINDOWING_X11
  GdkDisplay* display = gdk_display_get_default();
  if (!display || !GDK_IS_X11_DISPLAY(display)) return;
  GtkSettings* settings = gtk_settings_get_default();
  if (!settings) return;
  // A throw-away context tells which module GTK would pick for the page's text fields; it picks
  // one only when the context is first used, and a reset is the use that touches nothing.
  auto probe = GObjectPtr<GtkIMContext>::adopt(gtk_im_multicontext_new());
  gtk_im_context_reset(probe.get());
  const char* id = gtk_im_multicontext_get_context_id(GTK_IM_MULTICONTEXT(probe.get()));
  const std::string chosen = id ? id : "";
  const char* env = std::getenv("GTK_IM_MODULE");
  InputMethodFacts facts{chosen, env && *env, true, ximServerAnnounced(display)};
  if (!ximWithoutServer(facts)) return;
  g_object_set(settings, "gtk-im-module", kSimpleContext, nullptr);
  g_debug("no XIM server runs: typing uses GTK's built-in input context");
#endif
}

}  // namespace k4::app
