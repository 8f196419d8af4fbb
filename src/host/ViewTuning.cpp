#include "host/ViewTuning.h"

namespace k4::host {

namespace {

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
  // The hardware-acceleration policy stays WebKit's: painting on the CPU ("never") would spare
  // the web process its GL context, but in WebKitGTK 2.50 a WebDriver screenshot of a page that
  // does not change then waits for a frame that never comes, which the tests rely on.
  webkit_settings_set_enable_page_cache(settings, FALSE);
  webkit_settings_set_enable_webgl(settings, FALSE);
  webkit_settings_set_enable_webaudio(settings, FALSE);
  webkit_settings_set_enable_html5_database(settings, FALSE);
  webkit_settings_set_enable_media(settings, FALSE);
}

void preferCpuPainting() {
  // Painting on the GPU gives each of the web process's painting threads a GL context of its own
  // and Skia's caches of textures in it, which WebKit 2.50 lets grow to Skia's budget (256 MB per
  // context) and never trims below it. This page is text, lines and flat boxes; painting them on
  // the CPU is cheap, and only the finished tiles go to GL. Where GL is software (no GPU driver, a
  // virtual machine, a remote session) those textures are the web process's own memory: 45 to 50
  // MiB more in all, at a level that moved by tens of MiB with whatever was painted last, against
  // a level that stays put with the CPU. The setting of the same name in the user's environment
  // stands.
  g_setenv("WEBKIT_SKIA_ENABLE_CPU_RENDERING", "1", FALSE);
}

}  // namespace k4::host
