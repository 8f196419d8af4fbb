#pragma once

#include <webkit2/webkit2.h>

namespace k4::host {

/// A web context for one small local page that stays open all day: no page cache beyond the
/// document, and web processes that give memory back early instead of when the machine runs
/// short. `data` may be null (WebKit's default directories). The caller owns the result.
WebKitWebContext* newLightWebContext(WebKitWebsiteDataManager* data);

/// The network process's side of the same: call before the first data manager exists.
void tuneNetworkProcess();

/// View settings for the same page: only what it uses is switched on, and its scrolled boxes are
/// scrolled by the page rather than on a thread and layer of their own.
void tuneSettings(WebKitSettings* settings);

/// Has the web processes paint the page's layers on the CPU (they are still composited with GL),
/// unless the user's environment already chooses. Call from `main` while it is the only thread:
/// it sets a variable that the web processes inherit as they start.
void preferCpuPainting();

}  // namespace k4::host
