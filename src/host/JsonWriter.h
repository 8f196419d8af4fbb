#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "common/Value.h"

namespace k4::host {

/// The host's one JSON writer: answers, event batches, the module description and the runtime's
/// configuration. Values go in order; commas and colons are placed for the caller. Texts come out
/// as valid UTF-8 with U+2028 / U+2029 escaped, lone surrogates (WTF-8) as their escapes and
/// broken sequences as U+FFFD, so the page reads back what a script stored.
class JsonWriter {
 public:
  JsonWriter& beginArray() { return open('['); }
  JsonWriter& endArray() { return close(']'); }
  JsonWriter& beginObject() { return open('{'); }
  JsonWriter& endObject() { return close('}'); }
  /// The next member's name, inside an object.
  JsonWriter& key(std::string_view name);

  JsonWriter& null() { return json("null"); }
  JsonWriter& boolean(bool b) { return json(b ? "true" : "false"); }
  JsonWriter& integer(std::int64_t i) { return json(std::to_string(i)); }
  JsonWriter& string(std::string_view s);
  JsonWriter& value(const Value& v);
  JsonWriter& map(const ValueMap& m);
  /// A value that is JSON text already (another writer's), written as it is.
  JsonWriter& json(std::string_view text);

  void reserve(std::size_t bytes) { out_.reserve(bytes); }
  /// The text written so far; the writer is empty afterwards.
  std::string take();

 private:
  JsonWriter& open(char bracket);
  JsonWriter& close(char bracket);
  void separate();

  std::string out_;
  std::vector<bool> started_;  // per open array or object: has it an element yet
  bool afterKey_ = false;
};

}  // namespace k4::host
