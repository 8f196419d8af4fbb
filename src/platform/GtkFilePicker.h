#pragma once

#include "platform/PavlunePlatformModule.h"

namespace k4 {

/// Shows a GtkFileChooserNative (the desktop portal where one runs, else GTK's own dialog) for one
/// existing file: free-standing, not modal, each call its own dialog. The filters offered follow
/// `kind`: text files then any file; any file; pictures then any file. Main thread only.
void gtkPickUrl(PickKind kind, std::function<void(std::optional<std::filesystem::path>)> completion);

/// The title of every file dialog the pickers show.
inline constexpr const char* kPickerTitle = "打开";

}  // namespace k4
