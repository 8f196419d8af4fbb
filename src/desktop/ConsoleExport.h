#pragma once

#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "desktop/DesktopFeature.h"
#include "platform/BackgroundWorker.h"

namespace k4::desktop {

/// How writing the console's lines to a file went.
enum class WriteOutcome { Written, NotAFile, Failed };
struct WriteResult {
  WriteOutcome outcome = WriteOutcome::Failed;
  std::string reason;  ///< the system's words for a failure
};

/// Writes `text` to `path`, replacing what the file held. Only a regular file (new or existing) is
/// written: a folder, a device or a pipe is refused before anything is written to it (a pipe is
/// opened without waiting for a reader, and what was opened is checked, not the name beforehand).
WriteResult writeTextFile(const std::filesystem::path& path, std::string_view text);

/// `saveConsoleText(request)`: `request` is JSON {"text": the lines, "name": a suggested file name
/// (optional)}. Shows the save dialog (overwriting asks first) and writes the text, UTF-8 as it
/// came, to the file chosen, off the main thread. Resolves {"path", "bytes"} once written, or null
/// when the dialog was cancelled; rejects SAVE_BAD_REQUEST, SAVE_BUSY (a dialog is already open),
/// SAVE_NOT_FILE or SAVE_FAILED (with the system's reason).
class ConsoleExport final : public DesktopFeature {
 public:
  using Chosen = std::function<void(std::optional<std::filesystem::path>)>;
  /// Asks the user where to save, suggesting `name`; answers once, on the main thread.
  using AskPath = std::function<void(const std::string& name, Chosen chosen)>;

  explicit ConsoleExport(DesktopContext& context);
  /// With another way of asking (the tests' own).
  ConsoleExport(DesktopContext& context, AskPath ask);
  ~ConsoleExport() override;

  std::vector<MethodRecord> methods() override;

 private:
  void save(const std::string& request, Promise promise);

  AskPath ask_;
  bool asking_ = false;
  // Answers of a dialog that outlives the feature (the window closed under it) go nowhere.
  std::shared_ptr<ConsoleExport*> self_;
  std::unique_ptr<BackgroundWorker> worker_;
};

}  // namespace k4::desktop
