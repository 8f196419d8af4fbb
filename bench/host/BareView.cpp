// The bare peer: a GTK window with a default web view loading a page from a file.
//
//   bench-bare-view URL                   prints the monotonic clock and quits when the page's
//                                         script posts "mark" (start-up benchmark)
//   bench-bare-view --stay URL            stays open (first paint, memory and idle benchmarks)
//   bench-bare-view --stay --tuned URL    the same with the web settings and the painting that
//                                         K4Sync uses, to see what a bare view can shed with them
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <cstdio>
#include <cstring>

#include "host/ViewTuning.h"

namespace {

bool gStay = false;

void onMark(WebKitUserContentManager*, WebKitJavascriptResult*, gpointer) {
  std::printf("mark %lld\n", static_cast<long long>(g_get_monotonic_time()));
  std::fflush(stdout);
  if (!gStay) gtk_main_quit();
}

GtkWidget* makeView(WebKitUserContentManager* manager, bool tuned) {
  if (!tuned) return webkit_web_view_new_with_user_content_manager(manager);
  WebKitWebContext* context = k4::host::newLightWebContext(nullptr);
  GtkWidget* view = GTK_WIDGET(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", context, "user-content-manager",
                                            manager, nullptr));
  g_object_unref(context);
  k4::host::tuneSettings(webkit_web_view_get_settings(WEBKIT_WEB_VIEW(view)));
  return view;
}

}  // namespace

int main(int argc, char** argv) {
  bool tuned = false;
  const char* uri = nullptr;
  for (int i = 1; i < argc; ++i) {
    if (std::strcmp(argv[i], "--stay") == 0) gStay = true;
    else if (std::strcmp(argv[i], "--tuned") == 0) tuned = true;
    else uri = argv[i];
  }
  if (!uri) {
    std::fprintf(stderr, "usage: %s [--stay] [--tuned] file:///page.html\n", argv[0]);
    return 2;
  }
  gtk_init(&argc, &argv);
  GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  gtk_window_set_default_size(GTK_WINDOW(window), 1080, 760);
  WebKitUserContentManager* manager = webkit_user_content_manager_new();
  webkit_user_content_manager_register_script_message_handler(manager, "mark");
  g_signal_connect(manager, "script-message-received::mark", G_CALLBACK(onMark), nullptr);
  GtkWidget* view = makeView(manager, tuned);
  WebKitSettings* settings = webkit_web_view_get_settings(WEBKIT_WEB_VIEW(view));
  webkit_settings_set_allow_file_access_from_file_urls(settings, TRUE);
  gtk_container_add(GTK_CONTAINER(window), view);
  g_signal_connect(window, "destroy", G_CALLBACK(gtk_main_quit), nullptr);
  webkit_web_view_load_uri(WEBKIT_WEB_VIEW(view), uri);
  gtk_widget_show_all(window);
  gtk_main();
  return 0;
}
