#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace k4 {

/// True when `name` names a file inside one directory: not empty, no path separator, no NUL, and
/// not "." or "..".
bool isPlainFileName(std::string_view name);

/// The bytes of the bundled font `name`: "Fonts/<name>.fnt1" in `resourceDir`, else "<name>.fnt1"
/// at its top level, read afresh. Nothing when neither exists, the one found cannot be read, or
/// `name` could reach outside `resourceDir`.
std::optional<std::string> readBundledFontFile(const std::filesystem::path& resourceDir, std::string_view name);

}  // namespace k4
