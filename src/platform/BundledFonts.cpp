/*
 * Finds a bundled font by trying two fixed places under the resource directory, after checking
 * that the name is a single path component.
 */
#include "platform/BundledFonts.h"

#include "platform/FileContents.h"

namespace k4 {

bool isPlainFileName(std::string_view name) {
  // An embedded NUL would end the path early in the system call, losing the ".fnt1" suffix.
  return !name.empty() && name != "." && name != ".." && name.find('/') == std::string_view::npos &&
         name.find('\0') == std::string_view::npos;
}

std::optional<std::string> readBundledFontFile(const std::filesystem::path& resourceDir, std::string_view name) {
  if (!isPlainFileName(name)) return std::nullopt;
  const std::string fileName = std::string(name) + ".fnt1";
  for (const auto& candidate : {resourceDir / "Fonts" / fileName, resourceDir / fileName}) {
    // The link itself is examined, not its target, so a dangling link in "Fonts" still ends the
    // search with nothing.
    std::error_code ec;
    // The first location that holds the name decides, even if reading it then fails.
    if (!std::filesystem::exists(std::filesystem::symlink_status(candidate, ec))) continue;
    auto read = readWholeFile(candidate);
    if (auto* bytes = std::get_if<std::string>(&read)) return std::move(*bytes);
    return std::nullopt;
  }
  return std::nullopt;
}

}  // namespace k4
