#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace k4::base64 {

/// Standard base64 (RFC 4648 alphabet, '=' padding), no line breaks.
std::string encode(std::span<const std::uint8_t> bytes);

/// Strict decoding: the standard alphabet with correct '=' padding and nothing else. A line break,
/// a blank, a URL-safe character or a missing or misplaced pad makes the whole text undecodable.
std::optional<std::vector<std::uint8_t>> decodeStrict(std::string_view text);

}  // namespace k4::base64
