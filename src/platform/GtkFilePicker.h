#pragma once

#include <string_view>

#include "platform/PavlunePlatformModule.h"

namespace k4 {

/// Shows a GtkFileChooserNative (GTK's own dialog; GTK 3 takes the desktop portal's only in Flatpak
/// or with GTK_USE_PORTAL=1) for one existing file: free-standing, not modal. One dialog is kept and
/// shown again from pick to pick; a pick while it is showing gets a dialog of its own. The filters
/// offered follow `kind`: text files then any file; any file; pictures then any file. Main thread only.
void gtkPickUrl(PickKind kind, std::function<void(std::optional<std::filesystem::path>)> completion);

/// The title of every file dialog the pickers show, in Chinese (the language until the page says).
inline constexpr const char* kPickerTitle = "打开";

/// What the file dialogs say: their title and the names of their filters.
struct PickerTexts {
  const char* title;
  const char* textFiles;
  const char* pictures;
  const char* allFiles;
};

/// The dialogs' words in `language` ("en" English, anything else Chinese).
PickerTexts pickerTextsFor(std::string_view language);

/// The interface's language, for every dialog shown from now on. Main thread only.
void setPickerLanguage(std::string_view language);

}  // namespace k4
