#include <gtest/gtest.h>
#include <json-glib/json-glib.h>

#include <stdexcept>
#include <string>

#include "host/JsonWriter.h"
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
      // Big enough for the writer to size its buffer ahead.
      std::string(3000, '\x01') + std::string(3000, '"') + "中文\n\xe2\x80\xa8" + std::string(3000, 'x'),
  };
  for (const auto& text : cases) EXPECT_EQ(roundTrip(text), text);
  // json-glib hands strings out as C strings, so a NUL is checked on the wire instead.
  EXPECT_EQ(encodeValue(Value(std::string("a\0b", 3))), R"("a\u0000b")");
}

TEST(MessageCodec, BrokenUtf8BecomesReplacementCharacters) {
  EXPECT_EQ(roundTrip("ok\xff\xfe!"), "ok\xef\xbf\xbd\xef\xbf\xbd!");
}

TEST(MessageCodec, ScriptStringsComeBackAsTheEscapesTheyWentInAs) {
  // Arguments as JSON.stringify writes them, read into a method's text, then written back in an
  // answer: the page's JSON.parse must get the very same string.
  const char* escaped[] = {
      R"("\u0000")", R"("a\u0000b\u0000")", R"("\ud800")", R"("\udfff")", R"("x\ude00y")",
      R"("\ud83d\ud83d\ude00")", R"("\ude00\ud83d")", R"("\udbff\u0041")",
  };
  for (const char* text : escaped) {
    const std::string message = std::string(R"({"t":"call","m":"M","f":"f","a":[)") + text + "]}";
    auto decoded = decodeMessage(message);
    ASSERT_TRUE(decoded.has_value()) << text;
    std::string back = encodeValue(Value(decoded->args.at(0).text));
    // Our writer uses lower-case hex and writes a valid pair as UTF-8.
    auto again = decodeMessage(std::string(R"({"t":"call","m":"M","f":"f","a":[)") + back + "]}");
    ASSERT_TRUE(again.has_value()) << back;
    EXPECT_EQ(again->args.at(0).text, decoded->args.at(0).text) << text << " -> " << back;
  }
  EXPECT_EQ(encodeValue(Value(std::string("\xed\xa0\xbd" "x"))), R"("\ud83dx")");
  // A cut-off sequence is still no surrogate: it becomes replacement characters, byte by byte.
  EXPECT_EQ(encodeValue(Value(std::string("\xed\xa0"))), "\"\xef\xbf\xbd\xef\xbf\xbd\"");
}

TEST(MessageCodec, MessagesThatNoMethodCanTakeAreRefusedWhileReading) {
  const std::string head = R"({"t":"call","m":"M","f":"f","a":[)";
  EXPECT_TRUE(decodeMessage(head + R"("1","2","3","4","5","6","7","8"]})").has_value());
  EXPECT_FALSE(decodeMessage(head + R"("1","2","3","4","5","6","7","8","9"]})").has_value());
  EXPECT_FALSE(decodeMessage(head + R"(["nested"]]})").has_value());
  EXPECT_FALSE(decodeMessage(head + R"({"a":1}]})").has_value());
  // Millions of items cost no more than the first few.
  std::string huge = head;
  for (int i = 0; i < 2'000'000; ++i) huge += "1,";
  huge += "1]}";
  EXPECT_FALSE(decodeMessage(huge).has_value());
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

TEST(MessageCodec, TheWriterPlacesSeparatorsAtEveryDepth) {
  JsonWriter w;
  w.beginObject().key("a").beginArray().endArray().key("b").beginArray().integer(1).beginObject().endObject();
  w.json(R"({"x":[true]})").null().endArray().key("c").string("\"").endObject();
  EXPECT_EQ(w.take(), R"({"a":[],"b":[1,{},{"x":[true]},null],"c":"\""})");
  EXPECT_EQ(w.beginArray().boolean(false).endArray().take(), "[false]") << "take() starts the writer afresh";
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
