#include <gtest/gtest.h>
#include <json-glib/json-glib.h>

#include <stdexcept>
#include <string>

#include "host/MessageCodec.h"

namespace k4::host {
namespace {

// What json-glib reads back from our writer, for the strings the page will see.
std::string roundTrip(const std::string& text) {
  std::string json = encodeValue(Value(text));
  JsonParser* parser = json_parser_new();
  EXPECT_TRUE(json_parser_load_from_data(parser, json.c_str(), -1, nullptr)) << json;
  std::string back = json_node_get_string(json_parser_get_root(parser));
  g_object_unref(parser);
  return back;
}

TEST(MessageCodec, TextsSurviveTheWriterExactly) {
  const std::string cases[] = {
      "", "plain", "quote \" and backslash \\", "line\nbreak\ttab\rreturn",
      "\x01\x1f\x7f", "中文 😀", "sep\xe2\x80\xa8para\xe2\x80\xa9", "</script>",
  };
  for (const auto& text : cases) EXPECT_EQ(roundTrip(text), text);
  // json-glib hands strings out as C strings, so a NUL is checked on the wire instead.
  EXPECT_EQ(encodeValue(Value(std::string("a\0b", 3))), R"("a\u0000b")");
}

TEST(MessageCodec, BrokenUtf8BecomesReplacementCharacters) {
  EXPECT_EQ(roundTrip("ok\xff\xfe!"), "ok\xef\xbf\xbd\xef\xbf\xbd!");
}

TEST(MessageCodec, LineSeparatorsAreEscapedBecauseBatchesAreEvaluatedAsScript) {
  std::string json = encodeValue(Value("a\xe2\x80\xa8" "b"));
  EXPECT_EQ(json, R"("a\u2028b")");
}

TEST(MessageCodec, OutcomesAndEventsHaveTheirWireShape) {
  EXPECT_EQ(encodeOutcome(Outcome{true, ValueMap{{"b", true}, {"a", -5}, {"n", nullptr}}, {}, {}}),
            R"({"ok":true,"v":{"b":true,"a":-5,"n":null}})");
  EXPECT_EQ(encodeOutcome(Outcome{false, nullptr, "BLE_OFF", "蓝牙未开启，请先打开系统蓝牙"}),
            R"({"ok":false,"code":"BLE_OFF","message":"蓝牙未开启，请先打开系统蓝牙"})");
  EXPECT_EQ(encodeEvents({}), "[]");
  EXPECT_EQ(encodeEvents({{"M", "onLog", {{"message", "x"}}}, {"M", "onNotify", {}}}),
            R"([["M","onLog",{"message":"x"}],["M","onNotify",{}]])");
}

TEST(MessageCodec, MapKeysKeepTheOrderInWhichTheyWereFirstInserted) {
  // Scripts see key order (Object.keys, logged objects), so it is the order the map was built in.
  ValueMap body{{"channel", "rxtx"}, {"base64", "AQID"}, {"channel", "ignored"}};
  EXPECT_EQ(encodeValue(body), R"({"channel":"rxtx","base64":"AQID"})");
  body["channel"] = "ota";
  body["z"] = 1;
  body.emplace("a", 2);
  body.emplace("base64", "ignored");
  EXPECT_EQ(encodeValue(body), R"({"channel":"ota","base64":"AQID","z":1,"a":2})");
  EXPECT_EQ(body.at("a"), Value(2));
  EXPECT_THROW(body.at("missing"), std::out_of_range);
  EXPECT_FALSE(Value(ValueMap{{"a", 1}, {"b", 2}}) == Value(ValueMap{{"b", 2}, {"a", 1}}));
}

}  // namespace
}  // namespace k4::host
