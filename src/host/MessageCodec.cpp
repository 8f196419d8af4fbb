#include "host/MessageCodec.h"

#include <glib.h>

#include "host/JsonReader.h"

namespace k4::host {

namespace {

ScriptArg toScriptArg(const JsonValue& value) {
  ScriptArg arg;
  switch (value.kind) {
    case JsonValue::Kind::Null: arg.kind = ScriptArg::Kind::Null; break;
    case JsonValue::Kind::Boolean:
      arg.kind = ScriptArg::Kind::Boolean;
      arg.boolean = value.boolean;
      break;
    case JsonValue::Kind::Number: arg.kind = ScriptArg::Kind::Number; break;
    case JsonValue::Kind::String:
      arg.kind = ScriptArg::Kind::Text;
      arg.text = value.text;
      break;
    case JsonValue::Kind::Array:
    case JsonValue::Kind::Object: arg.kind = ScriptArg::Kind::Compound; break;
  }
  return arg;
}

const std::string* stringMember(const JsonValue& object, std::string_view key) {
  const JsonValue* member = object.member(key);
  return member && member->kind == JsonValue::Kind::String ? &member->text : nullptr;
}

// Answers and events are written by hand rather than through JsonBuilder: json-glib's cost per
// small event alone would cap delivery far below what the link can send, and this writer costs
// a small fraction of it (docs/benchmarks.md).
// The three-byte form of a surrogate half, U+D800 to U+DFFF: ED A0..BF 80..BF.
bool isSurrogateAt(const std::string& s, std::size_t i) {
  return i + 2 < s.size() && static_cast<unsigned char>(s[i]) == 0xed &&
         static_cast<unsigned char>(s[i + 1]) >= 0xa0 && static_cast<unsigned char>(s[i + 1]) <= 0xbf &&
         (static_cast<unsigned char>(s[i + 2]) & 0xc0) == 0x80;
}

// The size of `s` written as a JSON string, exact when it is valid UTF-8 (rare invalid bytes,
// surrogates and line separators, which come out longer, grow the buffer as usual).
std::size_t escapedSize(const std::string& s) {
  std::size_t size = s.size() + 2;
  for (char ch : s) {
    const auto c = static_cast<unsigned char>(ch);
    if (c == '"' || c == '\\' || c == '\n' || c == '\r' || c == '\t') size += 1;
    else if (c < 0x20 || c == 0x7f) size += 5;
  }
  return size;
}

void appendString(std::string& out, const std::string& s) {
  static constexpr char kHex[] = "0123456789abcdef";
  // A big text (a picked file) gets its room in one allocation: growing it by doubling would hold
  // two buffers of it at once.
  if (s.size() > 4096) out.reserve(out.size() + escapedSize(s));
  out += '"';
  for (std::size_t i = 0; i < s.size(); ++i) {
    unsigned char c = static_cast<unsigned char>(s[i]);
    if (c >= 0x80) {
      if (isSurrogateAt(s, i)) {
        // A lone surrogate that a script stored (WTF-8): it goes back as the escape it came as.
        const unsigned unit = 0xd000u | (static_cast<unsigned char>(s[i + 1]) & 0x3fu) << 6 |
                              (static_cast<unsigned char>(s[i + 2]) & 0x3fu);
        out += "\\u";
        for (int shift = 12; shift >= 0; shift -= 4) out += kHex[(unit >> shift) & 0xf];
        i += 2;
        continue;
      }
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
  auto root = readJson(json, kMaxMessageDepth, kMaxMessageItems);
  if (!root || root->kind != JsonValue::Kind::Object) return std::nullopt;

  const std::string* type = stringMember(*root, "t");
  const std::string* module = stringMember(*root, "m");
  if (!type || !module) return std::nullopt;

  Message message;
  message.module = *module;
  if (*type == "call") {
    const std::string* method = stringMember(*root, "f");
    const JsonValue* args = root->member("a");
    if (!method || !args || args->kind != JsonValue::Kind::Array) return std::nullopt;
    message.type = Message::Type::Call;
    message.method = *method;
    message.args.reserve(args->items.size());
    for (const auto& item : args->items) message.args.push_back(toScriptArg(item));
    return message;
  }
  if (*type == "observe") {
    const JsonValue* on = root->member("on");
    if (!on || on->kind != JsonValue::Kind::Boolean) return std::nullopt;
    message.type = Message::Type::Observe;
    message.observing = on->boolean;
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
