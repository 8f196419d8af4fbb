#pragma once

#include <webkit2/webkit2.h>

namespace k4::host {

/// A web context for one small local page that stays open all day: no page cache beyond the
/// document, and web processes that give memory back early instead of when the machine runs
/// short. `data` may be null (WebKit's default directories). The caller owns the result.
WebKitWebContext* newLightWebContext(WebKitWebsiteDataManager* data);

/// The network process's side of the same: call before the first data manager exists.
void tuneNetworkProcess();

/// View settings for the same page: only what it uses is switched on.
void tuneSettings(WebKitSettings* settings);

/// Has the web processes paint the page on the CPU, unless the user's environment already says
/// how (WEBKIT_SKIA_ENABLE_CPU_RENDERING). Pages are still composited as before. WebKit reads the
/// variable once per process and web processes inherit it, so this sets it in our environment:
/// call it first thing in main, before any thread starts and before the first web process.
void preferCpuPainting();

}  // namespace k4::host
