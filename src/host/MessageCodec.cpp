#include "host/MessageCodec.h"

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

// Answers and events are written by hand rather than through JsonBuilder: measured on this
// machine, json-glib needed about 15 us per small event (100,000 events: 1.5 s), which alone
// would cap delivery far below what the link can send; this writer needs well under 1 us.
// Decoding, where input is untrusted, stays with json-glib.
void appendString(std::string& out, const std::string& s) {
  static constexpr char kHex[] = "0123456789abcdef";
  out += '"';
  for (std::size_t i = 0; i < s.size(); ++i) {
    unsigned char c = static_cast<unsigned char>(s[i]);
    if (c >= 0x80) {
      // The page must get valid UTF-8: a broken sequence becomes U+FFFD, byte by byte.
      gunichar u = g_utf8_get_char_validated(s.data() + i, static_cast<gssize>(s.size() - i));
      if (u == static_cast<gunichar>(-1) || u == static_cast<gunichar>(-2)) {
        out += "\xef\xbf\xbd";
        continue;
      }
      std::size_t length = static_cast<std::size_t>(g_utf8_skip[c]);
      // U+2028 and U+2029 end a line in older script grammars; batches are evaluated as script.
      if (u == 0x2028 || u == 0x2029) out += u == 0x2028 ? "\\u2028" : "\\u2029";
      else out.append(s, i, length);
      i += length - 1;
      continue;
    }
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      default:
        if (c < 0x20 || c == 0x7f) {
          out += "\\u00";
          out += kHex[c >> 4];
          out += kHex[c & 0xf];
        } else {
          out += static_cast<char>(c);
        }
    }
  }
  out += '"';
}

void appendValue(std::string& out, const Value& value);

void appendMap(std::string& out, const ValueMap& map) {
  out += '{';
  bool first = true;
  for (const auto& [key, item] : map) {
    if (!first) out += ',';
    first = false;
    appendString(out, key);
    out += ':';
    appendValue(out, item);
  }
  out += '}';
}

void appendValue(std::string& out, const Value& value) {
  if (value.isNull()) out += "null";
  else if (value.isBool()) out += value.asBool() ? "true" : "false";
  else if (value.isInt()) out += std::to_string(value.asInt());
  else if (value.isString()) appendString(out, value.asString());
  else appendMap(out, value.asMap());
}

}  // namespace

std::optional<Message> decodeMessage(std::string_view json) {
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

std::optional<std::vector<Value>> checkArguments(const MethodRecord& record,
                                                 const std::vector<ScriptArg>& args) {
  if (args.size() != record.args.size()) return std::nullopt;
  std::vector<Value> values;
  values.reserve(args.size());
  for (std::size_t i = 0; i < args.size(); ++i) {
    switch (record.args[i]) {
      case ArgType::Text:
        if (args[i].kind != ScriptArg::Kind::Text) return std::nullopt;
        values.emplace_back(args[i].text);
        break;
      case ArgType::Boolean:
        if (args[i].kind != ScriptArg::Kind::Boolean) return std::nullopt;
        values.emplace_back(args[i].boolean);
        break;
    }
  }
  return values;
}

std::string encodeValue(const Value& value) {
  std::string out;
  appendValue(out, value);
  return out;
}

std::string encodeOutcome(const Outcome& outcome) {
  std::string out = outcome.resolved ? "{\"ok\":true,\"v\":" : "{\"ok\":false,\"code\":";
  if (outcome.resolved) {
    appendValue(out, outcome.value);
  } else {
    appendString(out, outcome.code);
    out += ",\"message\":";
    appendString(out, outcome.message);
  }
  out += '}';
  return out;
}

std::string encodeEvents(const std::vector<QueuedEvent>& events) {
  std::string out = "[";
  out.reserve(events.size() * 48 + 2);
  for (std::size_t i = 0; i < events.size(); ++i) {
    if (i) out += ',';
    out += '[';
    appendString(out, events[i].module);
    out += ',';
    appendString(out, events[i].name);
    out += ',';
    appendMap(out, events[i].body);
    out += ']';
  }
  out += ']';
  return out;
}

}  // namespace k4::host
