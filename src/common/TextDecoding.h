#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace k4::text {

/// True when `bytes` are well-formed UTF-8: shortest forms only, no surrogates, nothing above
/// U+10FFFF. U+0000 is allowed.
bool isValidUtf8(std::string_view bytes);

/// An upper bound of the UTF-8 size of `bytes` read as GB 18030, from their structure alone;
/// nothing when they cannot be GB 18030 (a byte no sequence starts or continues with, a cut-off
/// sequence).
std::optional<std::size_t> gb18030Utf8Bound(std::string_view bytes);

/// Strict GB 18030 to UTF-8: any byte sequence that the encoding does not define, including one
/// cut off at the end, fails instead of being replaced.
std::optional<std::string> gb18030ToUtf8(std::string_view bytes);

/// True for the characters that trimming removes: tab, U+000A to U+000D, U+0085, and every
/// character of the Unicode categories Zs, Zl and Zp.
bool isWhitespaceOrNewline(char32_t c);

/// `utf8` without whitespace and newline characters at either end. Expects valid UTF-8.
std::string_view trimWhitespaceAndNewlines(std::string_view utf8);

/// A user's text file as text: UTF-8 when the bytes are UTF-8, else GB 18030, else the empty text;
/// then one leading byte-order mark and the whitespace and newlines at both ends are removed.
std::string decodeTextFile(std::string bytes);

}  // namespace k4::text
