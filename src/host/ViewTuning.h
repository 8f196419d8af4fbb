#pragma once

#include <webkit2/webkit2.h>

namespace k4::host {

/// A web context for one small local page that stays open all day: no page cache beyond the
/// document, and web processes that give memory back early instead of when the machine runs
/// short. `data` may be null (WebKit's default directories). The caller owns the result.
WebKitWebContext* newLightWebContext(WebKitWebsiteDataManager* data);

/// The network process's side of the same: call before the first data manager exists.
void tuneNetworkProcess();

/// View settings for the same page: painted on the CPU without GL compositing, only what it uses
/// switched on, and its scrolled boxes scrolled by the page rather than on a thread of their own.
void tuneSettings(WebKitSettings* settings);

}  // namespace k4::host
