#pragma once

#include "platform/PavlunePlatformModule.h"

namespace k4 {

/// Shows a GtkFileChooserNative (GTK's own dialog; GTK 3 takes the desktop portal's only in Flatpak
/// or with GTK_USE_PORTAL=1) for one existing file: free-standing, not modal. One dialog is kept and
/// shown again from pick to pick; a pick while it is showing gets a dialog of its own. The filters
/// offered follow `kind`: text files then any file; any file; pictures then any file. Main thread only.
void gtkPickUrl(PickKind kind, std::function<void(std::optional<std::filesystem::path>)> completion);

}  // namespace k4
