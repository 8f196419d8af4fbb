#pragma once

#include <filesystem>
#include <optional>
#include <string>

namespace k4 {

/// The whole content of a regular file, read afresh; nothing when it is missing, not a regular
/// file (a folder, a pipe, a device) or cannot be read to the end.
std::optional<std::string> readWholeFile(const std::filesystem::path& file);

/// The name a script should see for `file`: its last path component, as UTF-8 (a name that is not
/// UTF-8 on disk is shown the way the file dialog shows it).
std::string displayName(const std::filesystem::path& file);

}  // namespace k4
