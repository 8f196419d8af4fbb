/*
 * Turns a JSON object from the page into a full set of dialog texts and installs it for the native
 * dialogs. Parsing fills a local copy, and the handler installs it only when every member has
 * passed, so a refused request leaves the current texts alone.
 */
#include "desktop/DialogTexts.h"

#include <string>

#include "common/Messages.h"
#include "host/JsonReader.h"

namespace k4::desktop {

namespace {

constexpr std::size_t kMaxTextBytes = 120;

bool plainText(const std::string& text) {
  if (text.empty() || text.size() > kMaxTextBytes) return false;
  // Unsigned matters: a UTF-8 byte such as 0xE4 would be negative in a signed char and be refused
  // as below 0x20.
  for (unsigned char c : text)
    if (c < 0x20 || c == 0x7f) return false;
  return true;
}

}  // namespace

std::optional<PickerTexts> dialogTextsFrom(std::string_view json) {
  auto value = host::readJson(json, 2, 16);
  if (!value || value->kind != host::JsonValue::Kind::Object) return std::nullopt;
  // Starts from the defaults, not the texts now set, so a member left out undoes an earlier
  // choice.
  PickerTexts texts = defaultPickerTexts();
  for (const host::JsonMember& m : value->members) {
    if (m.value.kind != host::JsonValue::Kind::String || !plainText(m.value.text)) return std::nullopt;
    if (m.name == "PickerTitle") texts.title = m.value.text;
    else if (m.name == "PickerTextFiles") texts.textFiles = m.value.text;
    else if (m.name == "PickerPictures") texts.pictures = m.value.text;
    else if (m.name == "PickerAllFiles") texts.allFiles = m.value.text;
    else if (m.name == "SaveTitle") texts.saveTitle = m.value.text;
    else if (m.name == "PngSaveTitle") texts.pngSaveTitle = m.value.text;
    else if (m.name == "SaveFilterPng") texts.pngFilter = m.value.text;
    else return std::nullopt;
  }
  return texts;
}

std::vector<MethodRecord> DialogTextsFeature::methods() {
  auto set = [](const MethodArgs& args, Promise promise) {
    auto texts = dialogTextsFrom(args.text(0));
    if (!texts) return promise.reject(messageCode(MessageId::DialogTextsBad), messageText(MessageId::DialogTextsBad));
    setPickerTexts(std::move(*texts));
    promise.resolve(nullptr);
  };
  return {{"setDialogTexts", {ArgType::Text}, set, nullptr}};
}

}  // namespace k4::desktop
