/*
 * Hands the page's language to the file picker, but only after checking it, so a refused value
 * never reaches the picker.
 */
#include "desktop/InterfaceLanguage.h"

#include "platform/GtkFilePicker.h"

namespace k4::desktop {

std::vector<MethodRecord> InterfaceLanguageFeature::methods() {
  auto set = [](const MethodArgs& args, Promise promise) {
    const std::string& language = args.text(0);
    if (language != "en" && language != "zh") return promise.reject("LANG_BAD", "未知的界面语言");
    setPickerLanguage(language);
    promise.resolve(nullptr);
  };
  return {{"setInterfaceLanguage", {ArgType::Text}, set, nullptr}};
}

}  // namespace k4::desktop
