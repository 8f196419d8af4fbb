#include "host/ViewTuning.h"

#include <cstdlib>
#include <cstring>

namespace k4::host {

namespace {

// EXPERIMENT (removed before commit): K4_TUNE="ac,cache,mp,feat"
bool tune(const char* what) {
  const char* t = std::getenv("K4_TUNE");
  if (!t) return true;
  return std::strstr(t, what) != nullptr;
}

WebKitMemoryPressureSettings* memoryPressure() {
  WebKitMemoryPressureSettings* settings = webkit_memory_pressure_settings_new();
  webkit_memory_pressure_settings_set_memory_limit(settings, 256);
  webkit_memory_pressure_settings_set_conservative_threshold(settings, 0.5);
  webkit_memory_pressure_settings_set_strict_threshold(settings, 0.75);
  webkit_memory_pressure_settings_set_poll_interval(settings, 10.0);
  return settings;
}

}  // namespace

WebKitWebContext* newLightWebContext(WebKitWebsiteDataManager* data) {
  WebKitMemoryPressureSettings* pressure = tune("mp") ? memoryPressure() : nullptr;
  auto* context = WEBKIT_WEB_CONTEXT(g_object_new(WEBKIT_TYPE_WEB_CONTEXT, "website-data-manager", data,
                                                  "memory-pressure-settings", pressure, nullptr));
  if (pressure) webkit_memory_pressure_settings_free(pressure);
  if (tune("cache")) webkit_web_context_set_cache_model(context, WEBKIT_CACHE_MODEL_DOCUMENT_VIEWER);
  return context;
}

void tuneNetworkProcess() {
  if (!tune("mp")) return;
  WebKitMemoryPressureSettings* pressure = memoryPressure();
  webkit_website_data_manager_set_memory_pressure_settings(pressure);
  webkit_memory_pressure_settings_free(pressure);
}

void tuneSettings(WebKitSettings* settings) {
  if (tune("ac")) webkit_settings_set_hardware_acceleration_policy(settings, WEBKIT_HARDWARE_ACCELERATION_POLICY_NEVER);
  if (tune("feat")) {
    webkit_settings_set_enable_page_cache(settings, FALSE);
    webkit_settings_set_enable_webgl(settings, FALSE);
    webkit_settings_set_enable_webaudio(settings, FALSE);
    webkit_settings_set_enable_html5_database(settings, FALSE);
    webkit_settings_set_enable_media(settings, FALSE);
  }
}

}  // namespace k4::host
