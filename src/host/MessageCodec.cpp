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

void addValue(JsonBuilder* builder, const Value& value);

void addMap(JsonBuilder* builder, const ValueMap& map) {
  json_builder_begin_object(builder);
  for (const auto& [key, item] : map) {
    json_builder_set_member_name(builder, key.c_str());
    addValue(builder, item);
  }
  json_builder_end_object(builder);
}

void addValue(JsonBuilder* builder, const Value& value) {
  if (value.isNull()) json_builder_add_null_value(builder);
  else if (value.isBool()) json_builder_add_boolean_value(builder, value.asBool());
  else if (value.isInt()) json_builder_add_int_value(builder, value.asInt());
  else if (value.isString()) json_builder_add_string_value(builder, value.asString().c_str());
  else addMap(builder, value.asMap());
}

std::string generate(JsonBuilder* builder) {
  JsonNode* root = json_builder_get_root(builder);
  auto generator = GObjectPtr<JsonGenerator>::adopt(json_generator_new());
  json_generator_set_root(generator.get(), root);
  gsize length = 0;
  GCharPtr text(json_generator_to_data(generator.get(), &length));
  json_node_unref(root);
  return std::string(text.get(), length);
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
  // The builder needs a container at the top, so a lone value is built inside an array and
  // generated from the array's only element.
  auto builder = GObjectPtr<JsonBuilder>::adopt(json_builder_new_immutable());
  json_builder_begin_array(builder.get());
  addValue(builder.get(), value);
  json_builder_end_array(builder.get());
  JsonNode* root = json_builder_get_root(builder.get());
  auto generator = GObjectPtr<JsonGenerator>::adopt(json_generator_new());
  json_generator_set_root(generator.get(), json_array_get_element(json_node_get_array(root), 0));
  gsize length = 0;
  GCharPtr text(json_generator_to_data(generator.get(), &length));
  json_node_unref(root);
  return std::string(text.get(), length);
}

std::string encodeOutcome(const Outcome& outcome) {
  auto builder = GObjectPtr<JsonBuilder>::adopt(json_builder_new_immutable());
  json_builder_begin_object(builder.get());
  json_builder_set_member_name(builder.get(), "ok");
  json_builder_add_boolean_value(builder.get(), outcome.resolved);
  if (outcome.resolved) {
    json_builder_set_member_name(builder.get(), "v");
    addValue(builder.get(), outcome.value);
  } else {
    json_builder_set_member_name(builder.get(), "code");
    json_builder_add_string_value(builder.get(), outcome.code.c_str());
    json_builder_set_member_name(builder.get(), "message");
    json_builder_add_string_value(builder.get(), outcome.message.c_str());
  }
  json_builder_end_object(builder.get());
  return generate(builder.get());
}

std::string encodeEvents(const std::vector<QueuedEvent>& events) {
  auto builder = GObjectPtr<JsonBuilder>::adopt(json_builder_new_immutable());
  json_builder_begin_array(builder.get());
  for (const auto& event : events) {
    json_builder_begin_array(builder.get());
    json_builder_add_string_value(builder.get(), event.module.c_str());
    json_builder_add_string_value(builder.get(), event.name.c_str());
    addMap(builder.get(), event.body);
    json_builder_end_array(builder.get());
  }
  json_builder_end_array(builder.get());
  return generate(builder.get());
}

}  // namespace k4::host
