#pragma once

#include <string>

#include "platform/PavlunePlatformModule.h"

namespace k4 {

/// Shows a GtkFileChooserNative (GTK's own dialog; GTK 3 takes the desktop portal's only in Flatpak
/// or with GTK_USE_PORTAL=1) for one existing file: free-standing, not modal. One dialog is kept and
/// shown again from pick to pick; a pick while it is showing gets a dialog of its own. The filters
/// offered follow `kind`: text files then any file; any file; pictures then any file. Main thread only.
void gtkPickUrl(PickKind kind, std::function<void(std::optional<std::filesystem::path>)> completion);

/// What the file dialogs say: their title and the names of their filters.
struct PickerTexts {
  std::string title;
  std::string textFiles;
  std::string pictures;
  std::string allFiles;
};

/// The catalogue's texts, which the dialogs show until the page says otherwise.
PickerTexts defaultPickerTexts();

/// The texts of every dialog shown from now on: the interface's language, as the page gives it
/// (the catalogue holds them in Chinese, the page's glosses in English). Main thread only.
void setPickerTexts(PickerTexts texts);

}  // namespace k4
