// The same message decoding done with json-glib: the reference that the bridge's own reader is
// fuzzed against.
#include "ReferenceDecoder.h"

#include <json-glib/json-glib.h>

#include <cctype>

#include "common/GlibPtr.h"

namespace k4::host {

namespace {

// Calls `visit` with each character outside string literals and with the opening quote of each
// string (its contents and closing quote are skipped): enough to follow the brackets without
// parsing. Stops, and answers false, as soon as `visit` does.
template <typename Visit>
bool scanOutsideStrings(std::string_view json, Visit visit) {
  bool inString = false;
  bool escaped = false;
  for (char c : json) {
    if (inString) {
      if (escaped) escaped = false;
      else if (c == '\\') escaped = true;
      else if (c == '"') inString = false;
      continue;
    }
    if (c == '"') inString = true;
    if (!visit(c)) return false;
  }
  return true;
}

// Bracket nesting within `limit`, so that deep input never reaches json-glib's recursive parser.
bool nestingWithin(std::string_view json, int limit) {
  int depth = 0;
  return scanOutsideStrings(json, [&](char c) {
    if (c == '[' || c == '{') return ++depth <= limit;
    if (c == ']' || c == '}') --depth;
    return true;
  });
}

// An array or object after another top-level value ("1[1]", "{}{}", "1]["), or a bracket closed
// that was never opened. json-glib 1.6 refuses such input but may leak the later value's nodes
// doing so; it is no JSON text, so it is refused here without asking json-glib.
bool hasSecondTopLevelCompound(std::string_view json) {
  int depth = 0;
  bool seen = false;
  return !scanOutsideStrings(json, [&](char c) {
    if (c == '[' || c == '{') {
      if (depth++ == 0 && seen) return false;
    } else if (c == ']' || c == '}') {
      if (--depth < 0) return false;
    } else if (std::isspace(static_cast<unsigned char>(c))) {
      return true;
    }
    if (depth <= 0) seen = true;
    return true;
  });
}

// The code unit of the \uXXXX escape at `at`, or -1 when its four hex digits are not all there.
long escapedUnit(std::string_view json, std::size_t at) {
  if (json.substr(at, 2) != "\\u" || at + 6 > json.size()) return -1;
  long unit = 0;
  for (char c : json.substr(at + 2, 4)) {
    if (!std::isxdigit(static_cast<unsigned char>(c))) return -1;
    unit = unit * 16 + (std::isdigit(static_cast<unsigned char>(c)) ? c - '0' : std::tolower(c) - 'a' + 10);
  }
  return unit;
}

// A \u escape that json-glib 1.6 misreads: an escaped NUL (its strings end there, so "\u0000ab"
// reads as ""), a surrogate half without its partner, or fewer than four hex digits. It drops the
// character after a lone half ("\ud83dx" reads as the half alone); where another escape follows a
// high half ("\ud83d\u0041") or a short escape ("\udf\"\u0041") it refuses the input but leaks its
// string buffer doing so. None of these is a reference to compare with, so such input is refused
// here without asking json-glib. The harness lets the bridge's reader accept escaped NULs and
// surrogate halves; a short escape it must refuse on its own.
bool hasEscapeJsonGlibMisreads(std::string_view json) {
  for (std::size_t at = json.find('\\'); at != std::string_view::npos; at = json.find('\\', at)) {
    const long unit = escapedUnit(json, at);
    if (unit < 0 && json.substr(at, 2) == "\\u") return true;
    if (unit == 0 || (unit >= 0xDC00 && unit <= 0xDFFF)) return true;
    if (unit >= 0xD800 && unit <= 0xDBFF) {
      const long low = escapedUnit(json, at + 6);
      if (low < 0xDC00 || low > 0xDFFF) return true;
      at += 6;
    }
    at += 2;  // past this escape's backslash and letter, so that "\\" never starts another one
  }
  return false;
}

ScriptArg toScriptArg(JsonNode* node) {
  ScriptArg arg;
  switch (json_node_get_node_type(node)) {
    case JSON_NODE_NULL:
      arg.kind = ScriptArg::Kind::Null;
      break;
    case JSON_NODE_OBJECT:
    case JSON_NODE_ARRAY:
      arg.kind = ScriptArg::Kind::Compound;
      break;
    case JSON_NODE_VALUE: {
      GType type = json_node_get_value_type(node);
      if (type == G_TYPE_BOOLEAN) {
        arg.kind = ScriptArg::Kind::Boolean;
        arg.boolean = json_node_get_boolean(node);
      } else if (type == G_TYPE_STRING) {
        arg.kind = ScriptArg::Kind::Text;
        arg.text = json_node_get_string(node);
      } else {
        arg.kind = ScriptArg::Kind::Number;
      }
      break;
    }
  }
  return arg;
}

// Reads a string member; nullopt when absent or not a string.
std::optional<std::string> stringMember(JsonObject* object, const char* name) {
  JsonNode* node = json_object_get_member(object, name);
  if (!node || !JSON_NODE_HOLDS_VALUE(node) || json_node_get_value_type(node) != G_TYPE_STRING)
    return std::nullopt;
  return std::string(json_node_get_string(node));
}

}  // namespace

std::optional<Message> decodeWithJsonGlib(std::string_view json) {
  if (json.empty() || json.size() > kMaxMessageBytes) return std::nullopt;
  // json-glib stops at an embedded NUL; such input is not ours, so refuse it whole.
  if (json.find('\0') != std::string_view::npos) return std::nullopt;
  if (!nestingWithin(json, kMaxMessageDepth)) return std::nullopt;
  if (hasEscapeJsonGlibMisreads(json) || hasSecondTopLevelCompound(json)) return std::nullopt;

  auto parser = GObjectPtr<JsonParser>::adopt(json_parser_new_immutable());
  if (!json_parser_load_from_data(parser.get(), json.data(), static_cast<gssize>(json.size()), nullptr))
    return std::nullopt;
  JsonNode* root = json_parser_get_root(parser.get());
  if (!root || !JSON_NODE_HOLDS_OBJECT(root)) return std::nullopt;
  JsonObject* object = json_node_get_object(root);

  auto type = stringMember(object, "t");
  auto module = stringMember(object, "m");
  if (!type || !module) return std::nullopt;

  Message message;
  message.module = std::move(*module);
  if (*type == "call") {
    auto method = stringMember(object, "f");
    JsonNode* args = json_object_get_member(object, "a");
    if (!method || !args || !JSON_NODE_HOLDS_ARRAY(args)) return std::nullopt;
    message.type = Message::Type::Call;
    message.method = std::move(*method);
    JsonArray* array = json_node_get_array(args);
    guint count = json_array_get_length(array);
    message.args.reserve(count);
    for (guint i = 0; i < count; ++i) message.args.push_back(toScriptArg(json_array_get_element(array, i)));
    return message;
  }
  if (*type == "observe") {
    JsonNode* on = json_object_get_member(object, "on");
    if (!on || !JSON_NODE_HOLDS_VALUE(on) || json_node_get_value_type(on) != G_TYPE_BOOLEAN)
      return std::nullopt;
    message.type = Message::Type::Observe;
    message.observing = json_node_get_boolean(on);
    return message;
  }
  return std::nullopt;
}

}  // namespace k4::host
