#pragma once

#include <cstddef>
#include <filesystem>
#include <string>
#include <variant>

namespace k4 {

/// Why a file's bytes could not be had.
enum class ReadFailure {
  Unreadable,  ///< missing, vanished, not a regular file (a folder, a pipe, a device), read error
  TooBig,      ///< larger than the limit asked for
};

/// The whole content of a regular file, read afresh, if it holds at most `maxBytes` bytes. Never
/// blocks on a pipe or device: they are refused from the opened descriptor, before any read.
std::variant<std::string, ReadFailure> readWholeFile(const std::filesystem::path& file,
                                                     std::size_t maxBytes = static_cast<std::size_t>(-1));

/// True when `file` is a regular file that can be opened for reading, judged from the opened
/// descriptor (opening never waits for a pipe's writer).
bool isReadableRegularFile(const std::filesystem::path& file);

/// The name a script should see for `file`: its last path component, as UTF-8 (a name that is not
/// UTF-8 on disk is shown the way the file dialog shows it).
std::string displayName(const std::filesystem::path& file);

}  // namespace k4
