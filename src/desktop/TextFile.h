#pragma once

#include <cstddef>
#include <memory>
#include <string>

#include "desktop/DesktopFeature.h"

namespace k4 {
class BackgroundWorker;
}

namespace k4::desktop {

/// A file's bytes read as a text file: which encoding decoded them, or why none did.
struct TextFileFacts {
  bool isText = false;
  std::string encoding;  ///< "UTF-8" or "GB 18030"; "" for an empty file or one that is no text
  std::string text;      ///< decoded, without a byte-order mark and the blank lines at both ends
  std::size_t size = 0;  ///< the file's own size in bytes
  std::size_t lines = 0;  ///< lines of `text` (0 when it is empty)
};

/// Reads `bytes` as the text panel shows them: UTF-8 if they are, else strict GB 18030. Bytes with
/// a NUL in them are no text whichever encoding accepts them (every text editor's files lack it,
/// nearly every binary format has it).
TextFileFacts textFileFacts(std::string bytes);

/// `openTextFile()`: the file dialog for a text file, then the file read off the main thread.
/// Resolves {name, text, size, encoding, lines}, or null when the dialog is cancelled or the file
/// cannot be read; rejects with TextNotText (TEXT_NOT_TEXT) for a file that no encoding decodes.
class TextFileFeature final : public DesktopFeature {
 public:
  explicit TextFileFeature(DesktopContext& context);
  ~TextFileFeature() override;
  std::vector<MethodRecord> methods() override;

 private:
  std::shared_ptr<BackgroundWorker> worker_;
};

}  // namespace k4::desktop
