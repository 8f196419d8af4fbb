// The same message decoding done with json-glib: the reference that the bridge's own reader is
// fuzzed against.
#include "ReferenceDecoder.h"

#include <json-glib/json-glib.h>

#include "common/GlibPtr.h"

namespace k4::host {

namespace {

// A quick scan that measures bracket nesting outside strings, so that deep input never reaches
// json-glib's recursive parser.
bool nestingWithin(std::string_view json, int limit) {
  int depth = 0;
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
    else if (c == '[' || c == '{') {
      if (++depth > limit) return false;
    } else if (c == ']' || c == '}') {
      --depth;
    }
  }
  return true;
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
