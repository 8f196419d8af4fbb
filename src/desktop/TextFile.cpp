/*
 * Lets the user pick a text file and answers with its decoded text and some facts about it. The
 * dialog's callback posts the reading and decoding to a background worker, which settles the
 * promise itself. textFileFacts is the pure part: it takes bytes, touches no shared state and
 * decides whether they are text.
 */
#include "desktop/TextFile.h"

#include <algorithm>
#include <new>
#include <utility>

#include "common/Messages.h"
#include "common/TextDecoding.h"
#include "platform/BackgroundWorker.h"
#include "platform/FileContents.h"
#include "platform/GtkFilePicker.h"

namespace k4::desktop {

namespace {

// The same bound as the platform's text picker: the page holds the whole text.
constexpr std::size_t kMaxTextBytes = std::size_t{512} << 20;

}  // namespace

TextFileFacts textFileFacts(std::string bytes) {
  TextFileFacts facts;
  // Taken first, because the bytes are moved away when decoded.
  facts.size = bytes.size();
  if (bytes.empty()) {
    facts.isText = true;
    return facts;
  }
  if (bytes.find('\0') != std::string::npos) return facts;
  // UTF-8 is tried first, as its bytes may pass as GB 18030 too. The trial conversion only tests
  // validity; decodeTextFile produces the text.
  if (text::isValidUtf8(bytes)) facts.encoding = "UTF-8";
  else if (text::gb18030Utf8Bound(bytes) && text::gb18030ToUtf8(bytes)) facts.encoding = "GB 18030";
  else return facts;
  facts.isText = true;
  facts.text = text::decodeTextFile(std::move(bytes));
  // Newlines plus one: "a\nb" has one newline and counts as 2 lines.
  if (!facts.text.empty()) facts.lines = static_cast<std::size_t>(std::count(facts.text.begin(), facts.text.end(), '\n')) + 1;
  return facts;
}

TextFileFeature::TextFileFeature(DesktopContext&) : worker_(std::make_shared<BackgroundWorker>()) {}

TextFileFeature::~TextFileFeature() = default;

std::vector<MethodRecord> TextFileFeature::methods() {
  // Weak, so an open dialog does not keep the worker alive; once it is gone the promise resolves
  // to null.
  std::weak_ptr<BackgroundWorker> weak = worker_;
  auto open = [weak](const MethodArgs&, Promise promise) {
    gtkPickUrl(PickKind::Text, [weak, promise](std::optional<std::filesystem::path> chosen) {
      auto worker = weak.lock();
      if (!chosen || !worker) return promise.resolve(nullptr);
      worker->post([promise, file = std::move(*chosen)] {
        try {
          auto read = readWholeFile(file, kMaxTextBytes);
          auto* bytes = std::get_if<std::string>(&read);
          if (!bytes) return promise.resolve(nullptr);
          TextFileFacts facts = textFileFacts(std::move(*bytes));
          if (!facts.isText)
            return promise.reject(messageCode(MessageId::TextNotText), messageText(MessageId::TextNotText));
          ValueMap result;
          result.emplace("name", displayName(file));
          result.emplace("text", std::move(facts.text));
          result.emplace("size", static_cast<std::int64_t>(facts.size));
          result.emplace("encoding", facts.encoding);
          result.emplace("lines", static_cast<std::int64_t>(facts.lines));
          promise.resolve(Value(std::move(result)));
        } catch (const std::bad_alloc&) {
          // Running out of memory is answered like an unreadable file, and the exception does not
          // leave the worker's job.
          promise.resolve(nullptr);
        }
      });
    });
  };
  return {{"openTextFile", {}, open, nullptr}};
}

}  // namespace k4::desktop
