#pragma once

#include "platform/PavlunePlatformModule.h"

namespace k4 {

/// Shows a GtkFileChooserNative (GTK's own dialog; GTK 3 takes the desktop portal's only in Flatpak
/// or with GTK_USE_PORTAL=1) for one existing file: free-standing, not modal, each call its own
/// dialog. The filters offered follow `kind`: text files then any file; any file; pictures then
/// any file. Main thread only.
void gtkPickUrl(PickKind kind, std::function<void(std::optional<std::filesystem::path>)> completion);

/// The title of every file dialog the pickers show.
inline constexpr const char* kPickerTitle = "打开";

}  // namespace k4
