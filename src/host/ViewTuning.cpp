#include "host/ViewTuning.h"

#include <memory>

namespace k4::host {

namespace {

// Switches one of WebKit's features off by its identifier; one that this WebKit does not know is
// left alone.
void disableFeature(WebKitSettings* settings, const char* identifier) {
  const std::unique_ptr<WebKitFeatureList, decltype(&webkit_feature_list_unref)> features(
      webkit_settings_get_all_features(), &webkit_feature_list_unref);
  for (gsize i = 0; i < webkit_feature_list_get_length(features.get()); ++i) {
    WebKitFeature* feature = webkit_feature_list_get(features.get(), i);
    if (g_strcmp0(webkit_feature_get_identifier(feature), identifier) == 0)
      webkit_settings_set_feature_enabled(settings, feature, FALSE);
  }
}

// WebKit's default limit is the machine's memory (up to 3 GB), so a web process only gives memory
// back when the whole machine runs short. This page needs far less: from 128 MB on, the process
// drops its caches and collects garbage; from 192 MB on, it does so urgently. The footprint is
// checked every 10 s (WebKit's default is 30 s): one read of the process's own memory map.
WebKitMemoryPressureSettings* memoryPressure() {
  WebKitMemoryPressureSettings* settings = webkit_memory_pressure_settings_new();
  webkit_memory_pressure_settings_set_memory_limit(settings, 256);
  // Each threshold is checked against the other as it is set: the strict one goes first.
  webkit_memory_pressure_settings_set_strict_threshold(settings, 0.75);
  webkit_memory_pressure_settings_set_conservative_threshold(settings, 0.5);
  webkit_memory_pressure_settings_set_poll_interval(settings, 10.0);
  return settings;
}

}  // namespace

WebKitWebContext* newLightWebContext(WebKitWebsiteDataManager* data) {
  WebKitMemoryPressureSettings* pressure = memoryPressure();
  auto* context = WEBKIT_WEB_CONTEXT(g_object_new(WEBKIT_TYPE_WEB_CONTEXT, "website-data-manager", data,
                                                  "memory-pressure-settings", pressure, nullptr));
  webkit_memory_pressure_settings_free(pressure);
  // One local page served by our own scheme: a memory cache of resources and a back/forward cache
  // of pages only hold what is never asked for again.
  webkit_web_context_set_cache_model(context, WEBKIT_CACHE_MODEL_DOCUMENT_VIEWER);
  return context;
}

void tuneNetworkProcess() {
  WebKitMemoryPressureSettings* pressure = memoryPressure();
  webkit_website_data_manager_set_memory_pressure_settings(pressure);
  webkit_memory_pressure_settings_free(pressure);
}

void tuneSettings(WebKitSettings* settings) {
  // The hardware-acceleration policy stays WebKit's: without compositing ("never") the web
  // process would need no GL at all, but in WebKitGTK 2.50 a WebDriver screenshot of a page that
  // does not change then waits for a frame that never comes, which the tests rely on. Layers are
  // composited with GL and painted on the CPU (preferCpuPainting).
  webkit_settings_set_enable_page_cache(settings, FALSE);
  webkit_settings_set_enable_webgl(settings, FALSE);
  webkit_settings_set_enable_webaudio(settings, FALSE);
  webkit_settings_set_enable_html5_database(settings, FALSE);
  webkit_settings_set_enable_media(settings, FALSE);
  // The console is a scrolled box that follows a stream of lines. Scrolled on WebKit's scrolling
  // thread, it becomes a layer of its own as tall as its content (36,000 px when full), whose tiles
  // are made and dropped as new lines push it on. Measured while notifications stream (software
  // GL): the web process then spent three times the CPU, and its memory stood 20 to 55 MiB
  // higher at a level that moved by up to 20 MiB from one quiet moment to the next. Scrolled by
  // the page itself, the box is painted into the window's own tiles, only where it changed. A
  // wheel or key scroll then waits for the page's script between frames, which here is short.
  disableFeature(settings, "AsyncOverflowScrolling");
}

void preferCpuPainting() {
  // Painting on the GPU gives the web process a GL context of its own for painting, with Skia's
  // caches of textures in it. This page is text, lines and flat boxes, cheap to paint on the CPU;
  // only the finished tiles go to GL for compositing. Where GL is software (no GPU driver, a
  // virtual machine, a remote session) those textures are the web process's own memory: with the
  // scrolling above, 35 to 40 MiB more, and more CPU for the same stream of lines. The setting
  // of the same name in the user's environment stands.
  g_setenv("WEBKIT_SKIA_ENABLE_CPU_RENDERING", "1", FALSE);
}

}  // namespace k4::host
