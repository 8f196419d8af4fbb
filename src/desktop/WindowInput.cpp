#include "desktop/WindowInput.h"

#include <gtk/gtk.h>

#include <cmath>
#include <optional>
#include <string>

#include "common/GlibPtr.h"

namespace k4::desktop {

struct WindowInput::Target {
  MainQueue& mainQueue;
  std::function<void(std::filesystem::path)> onFile;
  std::function<void(const char*, double)> onPinch;
  GtkWidget* view = nullptr;  // weak: cleared when the view goes
  CancellableTask retry;
  int attempts = 0;
};

namespace {

constexpr const char* kUriList = "text/uri-list";
constexpr int kAttempts = 100;  // looked for every 100 ms during the first ten seconds
constexpr std::chrono::milliseconds kRetry{100};

GtkWidget* findWebView(GtkWidget* widget) {
  const GType webView = g_type_from_name("WebKitWebView");
  if (webView && g_type_is_a(G_OBJECT_TYPE(widget), webView)) return widget;
  if (!GTK_IS_CONTAINER(widget)) return nullptr;
  const GListPtr children(gtk_container_get_children(GTK_CONTAINER(widget)));
  GtkWidget* found = nullptr;
  for (GList* c = children.get(); c && !found; c = c->next) found = findWebView(GTK_WIDGET(c->data));
  return found;
}

GtkWidget* findApplicationView() {
  const GListPtr windows(gtk_window_list_toplevels());
  GtkWidget* found = nullptr;
  for (GList* w = windows.get(); w && !found; w = w->next)
    if (!GTK_IS_FILE_CHOOSER_DIALOG(w->data)) found = findWebView(GTK_WIDGET(w->data));
  return found;
}

bool offersUris(GdkDragContext* context) {
  const GdkAtom uriList = gdk_atom_intern_static_string(kUriList);
  for (GList* t = gdk_drag_context_list_targets(context); t; t = t->next)
    if (GDK_POINTER_TO_ATOM(t->data) == uriList) return true;
  return false;
}

// A drag that starts in this process (text selected on the page, dragged into a field) is the web
// view's own business.
bool fromOutside(GdkDragContext* context) { return gtk_drag_get_source_widget(context) == nullptr; }

// For drags from outside, the handlers stop the signal, so the web view's own class handlers (which
// would take a dropped file or link as a page to load) never see them.
gboolean onMotion(GtkWidget* widget, GdkDragContext* context, gint, gint, guint time, gpointer) {
  if (!fromOutside(context)) return FALSE;
  g_signal_stop_emission_by_name(widget, "drag-motion");
  gdk_drag_status(context, offersUris(context) ? GDK_ACTION_COPY : static_cast<GdkDragAction>(0), time);
  return TRUE;
}

void onLeave(GtkWidget* widget, GdkDragContext* context, guint, gpointer) {
  if (fromOutside(context)) g_signal_stop_emission_by_name(widget, "drag-leave");
}

gboolean onDrop(GtkWidget* widget, GdkDragContext* context, gint, gint, guint time, gpointer) {
  if (!fromOutside(context)) return FALSE;
  g_signal_stop_emission_by_name(widget, "drag-drop");
  if (offersUris(context)) gtk_drag_get_data(widget, context, gdk_atom_intern_static_string(kUriList), time);
  else gtk_drag_finish(context, FALSE, FALSE, time);
  return TRUE;
}

// The first URI, as a path, when it names a file on this computer.
std::optional<std::filesystem::path> localFile(GtkSelectionData* data) {
  GStrvPtr uris(gtk_selection_data_get_uris(data));
  if (!uris || !uris.get()[0]) return std::nullopt;
  gchar* host = nullptr;
  GCharPtr name(g_filename_from_uri(uris.get()[0], &host, nullptr));
  GCharPtr hostName(host);
  if (!name || (host && std::string(host) != "localhost")) return std::nullopt;
  return std::filesystem::path(name.get());
}

void onReceived(GtkWidget* widget, GdkDragContext* context, gint, gint, GtkSelectionData* data, guint, guint time,
                gpointer self) {
  if (!fromOutside(context)) return;
  g_signal_stop_emission_by_name(widget, "drag-data-received");
  const auto file = data ? localFile(data) : std::nullopt;
  gtk_drag_finish(context, file.has_value(), FALSE, time);
  if (file) static_cast<WindowInput::Target*>(self)->onFile(*file);
}

// Runs before the web view's own handling of the event, which would magnify the page.
gboolean onEvent(GtkWidget*, GdkEvent* event, gpointer self) {
  if (event->type != GDK_TOUCHPAD_PINCH) return FALSE;
  const GdkEventTouchpadPinch& pinch = event->touchpad_pinch;
  const char* phase = pinch.phase == GDK_TOUCHPAD_GESTURE_PHASE_BEGIN    ? "begin"
                      : pinch.phase == GDK_TOUCHPAD_GESTURE_PHASE_UPDATE ? "update"
                                                                          : "end";
  auto* target = static_cast<WindowInput::Target*>(self);
  if (target->onPinch && std::isfinite(pinch.scale) && pinch.scale > 0) target->onPinch(phase, pinch.scale);
  return TRUE;
}

void attach(WindowInput::Target* target) {
  GtkWidget* view = findApplicationView();
  if (!view) {
    if (++target->attempts < kAttempts)
      target->retry = target->mainQueue.postAfter(kRetry, [target] { attach(target); });
    return;
  }
  target->view = view;
  g_object_add_weak_pointer(G_OBJECT(view), reinterpret_cast<gpointer*>(&target->view));
  // The web view is a drop target already, for what its own page drags; files from other
  // applications are added to what it takes.
  if (GtkTargetList* targets = gtk_drag_dest_get_target_list(view)) {
    gtk_target_list_add(targets, gdk_atom_intern_static_string(kUriList), GTK_TARGET_OTHER_APP, 0);
  } else {
    GtkTargetEntry entry{const_cast<gchar*>(kUriList), GTK_TARGET_OTHER_APP, 0};
    gtk_drag_dest_set(view, static_cast<GtkDestDefaults>(0), &entry, 1, GDK_ACTION_COPY);
  }
  g_signal_connect(view, "drag-motion", G_CALLBACK(onMotion), target);
  g_signal_connect(view, "drag-leave", G_CALLBACK(onLeave), target);
  g_signal_connect(view, "drag-drop", G_CALLBACK(onDrop), target);
  g_signal_connect(view, "drag-data-received", G_CALLBACK(onReceived), target);
  gtk_widget_add_events(view, GDK_TOUCHPAD_GESTURE_MASK);
  g_signal_connect(view, "event", G_CALLBACK(onEvent), target);
}

}  // namespace

WindowInput::WindowInput(MainQueue& mainQueue, std::function<void(std::filesystem::path)> onFile,
                         std::function<void(const char* phase, double scale)> onPinch)
    : target_(std::make_unique<Target>(Target{mainQueue, std::move(onFile), std::move(onPinch)})) {
  Target* target = target_.get();
  // The window is made after the modules: look once the main loop runs.
  target->retry = mainQueue.postAfter(std::chrono::milliseconds(0), [target] { attach(target); });
}

WindowInput::~WindowInput() {
  target_->retry.cancel();
  if (target_->view) {
    g_signal_handlers_disconnect_by_data(target_->view, target_.get());
    g_object_remove_weak_pointer(G_OBJECT(target_->view), reinterpret_cast<gpointer*>(&target_->view));
  }
}

}  // namespace k4::desktop
