#pragma once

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
/// no raw control characters, valid UTF-8, no lone surrogate escapes, no escaped NUL), nested at
/// most `maxDepth` deep. Returns nothing for anything else.
std::optional<JsonValue> readJson(std::string_view text, int maxDepth);

}  // namespace k4::host
