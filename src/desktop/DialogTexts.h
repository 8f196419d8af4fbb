#pragma once

#include <optional>
#include <string_view>

#include "desktop/DesktopFeature.h"
#include "platform/GtkFilePicker.h"

namespace k4::desktop {

/// The dialog texts in `json`: an object whose members are catalogue ids of the dialogs' texts
/// ("PickerTitle", "PickerTextFiles", "PickerPictures", "PickerAllFiles", "SaveTitle",
/// "PngSaveTitle", "SaveFilterPng") with the text to show,
/// 1 to 120 bytes without control characters; a member left out keeps the catalogue's text.
/// Nothing for anything else (another key, a text that is not one).
std::optional<PickerTexts> dialogTextsFrom(std::string_view json);

/// `setDialogTexts(json)`: what the native side's own dialogs say, in the interface's language
/// (the page calls it once it has chosen the language; "{}" goes back to the catalogue's texts).
/// Resolves null; rejects DIALOG_TEXTS_BAD and changes nothing for input dialogTextsFrom refuses.
class DialogTextsFeature final : public DesktopFeature {
 public:
  explicit DialogTextsFeature(DesktopContext&) {}
  std::vector<MethodRecord> methods() override;
};

}  // namespace k4::desktop
