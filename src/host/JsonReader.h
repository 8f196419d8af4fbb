#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace k4::host {

struct JsonMember;

/// A parsed JSON value: just what the bridge needs to read one message from the page.
struct JsonValue {
  enum class Kind { Null, Boolean, Number, String, Array, Object };
  Kind kind = Kind::Null;
  bool boolean = false;
  std::string text;                                       ///< String
  std::vector<JsonValue> items;                           ///< Array
  std::vector<JsonMember> members;                        ///< Object, in order

  /// The last member with this key (later duplicates win), or null.
  const JsonValue* member(std::string_view key) const;
};

struct JsonMember {
  std::string name;
  JsonValue value;
};

/// Parses one JSON text strictly (RFC 8259: no comments, no trailing commas, no leading zeros,
/// no raw control characters, valid UTF-8), nested at most `maxDepth` deep, with at most
/// `maxItems` items in any array or object. Returns nothing for anything else. Strings come out
/// as UTF-8, except that escaped lone surrogates become their three-byte form (WTF-8) and an
/// escaped NUL a zero byte, so that every string a script can make is read exactly.
std::optional<JsonValue> readJson(std::string_view text, int maxDepth,
                                  std::size_t maxItems = static_cast<std::size_t>(-1));

}  // namespace k4::host
