#pragma once

#include <string>

#include "platform/PavlunePlatformModule.h"

namespace k4 {

/// Shows a GtkFileChooserNative (GTK's own dialog; GTK 3 takes the desktop portal's only in Flatpak
/// or with GTK_USE_PORTAL=1) for one existing file: free-standing, not modal. One dialog is kept and
/// shown again from pick to pick; a pick while it is showing gets a dialog of its own. The filters
/// offered follow `kind`: text files then any file; any file; pictures then any file. Main thread only.
void gtkPickUrl(PickKind kind, std::function<void(std::optional<std::filesystem::path>)> completion);

/// What the file dialogs say: the open dialog's title and the names of its filters, and the
/// titles and filter of the save dialogs (the console's lines, the wallpaper's PNG).
struct PickerTexts {
  std::string title;
  std::string textFiles;
  std::string pictures;
  std::string allFiles;
  std::string saveTitle;
  std::string pngSaveTitle;
  std::string pngFilter;
};

/// The catalogue's texts, which the dialogs show until the page says otherwise.
PickerTexts defaultPickerTexts();

/// The texts of every dialog shown from now on: the interface's language, as the page gives it
/// (the catalogue holds them in Chinese, the page's glosses in English). Main thread only.
void setPickerTexts(PickerTexts texts);
/// The texts in force now. Main thread only.
const PickerTexts& pickerTexts();

}  // namespace k4
