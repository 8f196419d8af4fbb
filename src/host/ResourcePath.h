#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace k4::host {

/// Maps the path of a request on the application's scheme to a regular file inside the resource
/// directory, or nothing. The path is percent-decoded once; a NUL, a backslash, a ".." segment or
/// a symbolic link that leads out of the directory yields nothing, as does anything that is not a
/// regular file. `root` must be canonical.
std::optional<std::filesystem::path> resolveResource(const std::filesystem::path& root,
                                                     std::string_view requestPath);

/// The media type announced for a resource file, from its extension.
std::string mediaTypeFor(const std::filesystem::path& file);

/// The directory of resources beside an executable: <exe dir>/../share/k4sync, canonical; empty
/// when it does not exist.
std::filesystem::path resourceDirBeside(const std::filesystem::path& executable);

/// The running executable's own path (from /proc/self/exe).
std::filesystem::path currentExecutable();

}  // namespace k4::host
