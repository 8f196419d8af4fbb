#pragma once

#include "desktop/DesktopFeature.h"

namespace k4::desktop {

/// `setInterfaceLanguage(language)`: the page's language ("en" or "zh"), for what the native side
/// shows itself: the file dialogs' title and filter names. Resolves null; rejects LANG_BAD
/// "未知的界面语言" for any other text, and changes nothing then.
class InterfaceLanguageFeature final : public DesktopFeature {
 public:
  explicit InterfaceLanguageFeature(DesktopContext&) {}
  std::vector<MethodRecord> methods() override;
};

}  // namespace k4::desktop
