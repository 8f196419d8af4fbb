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
  // The page is painted on the CPU into one backing store and shown by GTK, without layers
  // composited through GL. This page is text, lines and flat boxes; compositing buys it nothing,
  // and where GL is software (no GPU driver, a virtual machine, a remote session) it costs the
  // web process most of its memory: Mesa's rasteriser with its threads and textures, and a
  // compositor whose tiles and scratch textures come and go with every change, so that its
  // memory crept up over days of use. Painted this way the web process holds about half the
  // memory and spends a fraction of the CPU per console line (docs/benchmarks.md).
  webkit_settings_set_hardware_acceleration_policy(settings, WEBKIT_HARDWARE_ACCELERATION_POLICY_NEVER);
  webkit_settings_set_enable_page_cache(settings, FALSE);
  webkit_settings_set_enable_webgl(settings, FALSE);
  webkit_settings_set_enable_webaudio(settings, FALSE);
  webkit_settings_set_enable_html5_database(settings, FALSE);
  webkit_settings_set_enable_media(settings, FALSE);
  // Should compositing be forced on all the same (WEBKIT_FORCE_COMPOSITING_MODE), the console must
  // not become a layer of its own: scrolled on WebKit's scrolling thread, a box that follows a
  // stream of lines is a layer as tall as its content, whose tiles are made and dropped as new
  // lines push it on, which under software GL costs many times the CPU and memory. Scrolled by
  // the page itself, the box is repainted only where it changed.
  disableFeature(settings, "AsyncOverflowScrolling");
}

}  // namespace k4::host
