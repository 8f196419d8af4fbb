/*
 * Translates between the page's JSON texts and the host's own types, with functions that keep no
 * state between calls. Inbound, decodeMessage parses a text and shapes it into a Message, whose
 * arguments checkArguments then matches against a method record to give native values. Outbound,
 * each encode function fills a fresh writer and takes its text. Input that does not fit comes back
 * as nullopt, so the caller decides how to answer it.
 */
#include "host/MessageCodec.h"

#include "host/JsonReader.h"
#include "host/JsonWriter.h"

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
    // Only the kind survives: JsonValue keeps no numeric value, and neither case in checkArguments
    // takes a number.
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

// The pointer leads into `object`, so it is good only while that value lives unchanged. A member
// of another kind counts as absent.
const std::string* stringMember(const JsonValue& object, std::string_view key) {
  const JsonValue* member = object.member(key);
  return member && member->kind == JsonValue::Kind::String ? &member->text : nullptr;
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
  // Equal counts are what make record.args[i] a valid index in the loop below.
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

std::string encodeValue(const Value& value) { return JsonWriter().value(value).take(); }

std::string encodeOutcome(const Outcome& outcome) {
  JsonWriter w;
  w.beginObject().key("ok").boolean(outcome.resolved);
  if (outcome.resolved) w.key("v").value(outcome.value);
  else w.key("code").string(outcome.code).key("message").string(outcome.message);
  return w.endObject().take();
}

std::string encodeEvents(const std::vector<QueuedEvent>& events) {
  JsonWriter w;
  // A starting guess of 48 bytes per event plus the outer brackets: 10 events reserve 482 bytes.
  // Longer events still fit, since the buffer grows.
  w.reserve(events.size() * 48 + 2);
  w.beginArray();
  for (const auto& event : events) w.beginArray().string(event.module).string(event.name).map(event.body).endArray();
  return w.endArray().take();
}

}  // namespace k4::host
