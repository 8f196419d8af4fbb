/*
 * Pins down which texts readJson accepts, the exact bytes it gives for strings, and where its
 * limits stop it. The second argument bounds nesting and the optional third bounds the number of
 * items. One test goes through decodeMessage to show how repeated keys reach a finished message.
 */
#include <gtest/gtest.h>

#include "host/JsonReader.h"
#include "host/MessageCodec.h"

namespace k4::host {
namespace {

TEST(JsonReader, AcceptsStandardJsonOnly) {
  const char* accepted[] = {
      "{}", " \t\r\n{ \"a\" : [ 1 , -0.5e+3 , 0 , 10E2 , true , false , null , {} , [] ] } \n",
      R"({"s":"\"\\\/\b\f\n\r\t\u00e9\ud83d\ude00"})", "[]", "\"text\"", "-0", "12.25",
  };
  for (const char* text : accepted) EXPECT_TRUE(readJson(text, 16).has_value()) << text;
  // Besides broken syntax, this covers raw control characters inside strings and bytes that are
  // not valid UTF-8. The last entry is a surrogate written as raw bytes: it is refused here,
  // although the same surrogate written as an escape is accepted further down.
  const char* refused[] = {
      "", "{", "{\"a\":1,}", "[1,]", "{'a':1}", "{a:1}", "01", "1.", ".5", "-", "1e", "+1", "NaN",
      "Infinity", "tru", "nulls", "{} {}", "{}x", "/* c */ {}", "[\"\x01\"]", "[\"a\nb\"]",
      R"(["\x41"])", R"(["\u12G4"])", R"(["\ud800\u12G4"])", R"(["\ud800\"])", "[\"\xff\"]",
      "[\"\xc3\"]", "{\"a\" 1}", "[\"\xed\xa0\x80\"]",
  };
  for (const char* text : refused) EXPECT_FALSE(readJson(text, 16).has_value()) << text;
}

TEST(JsonReader, ReadsTextsExactly) {
  auto value = readJson(R"(["caf\u00e9 中文", "\ud83d\ude00", "a\/b"])", 16);
  ASSERT_TRUE(value.has_value());
  ASSERT_EQ(value->items.size(), 3u);
  EXPECT_EQ(value->items[0].text, "café 中文");
  // The pair d83d, de00 joins to 0x10000 + (0x3d << 10) + 0x200 = 0x1f600, which takes these four
  // bytes in UTF-8.
  EXPECT_EQ(value->items[1].text, "\xf0\x9f\x98\x80");
  EXPECT_EQ(value->items[2].text, "a/b");
}

TEST(JsonReader, ReadsEveryScriptStringLosslessly) {
  // What JSON.stringify writes for strings that are not valid Unicode: NUL and lone surrogates
  // come escaped, and are read to a zero byte and the surrogate's three-byte form.
  const std::pair<const char*, std::string> cases[] = {
      {R"(["\u0000"])", std::string(1, '\0')},
      {R"(["a\u0000b"])", std::string("a\0b", 3)},
      {R"(["\ud800"])", "\xed\xa0\x80"},
      {R"(["\udfff"])", "\xed\xbf\xbf"},
      {R"(["\ude00x"])", "\xed\xb8\x80x"},
      {R"(["\ud800\u0041"])", "\xed\xa0\x80" "A"},
      {R"(["\ud83d\ud83d\ude00"])", "\xed\xa0\xbd\xf0\x9f\x98\x80"},
      {R"(["\ude00\ud83d"])", "\xed\xb8\x80\xed\xa0\xbd"},
  };
  for (const auto& [json, text] : cases) {
    auto value = readJson(json, 16);
    ASSERT_TRUE(value.has_value()) << json;
    EXPECT_EQ(value->items.at(0).text, text) << json;
  }
}

TEST(JsonReader, StopsAtTheItemLimit) {
  // The limit is inclusive: three items pass with a limit of 3 and four do not. Object members
  // count as array elements do.
  EXPECT_TRUE(readJson("[1,2,3]", 4, 3).has_value());
  EXPECT_FALSE(readJson("[1,2,3,4]", 4, 3).has_value());
  EXPECT_FALSE(readJson(R"({"a":1,"b":2,"c":3,"d":4})", 4, 3).has_value());
}

TEST(JsonReader, StopsAtTheDepthLimit) {
  // Sixteen nested arrays just fit a limit of 16, and one more pair of brackets makes seventeen.
  // The million open brackets must be refused without a level of recursion for each, which could
  // exhaust the stack.
  std::string deep(16, '[');
  deep += std::string(16, ']');
  EXPECT_TRUE(readJson(deep, 16).has_value());
  EXPECT_FALSE(readJson("[" + deep + "]", 16).has_value());
  EXPECT_FALSE(readJson(std::string(1000000, '['), 16).has_value());
}

TEST(JsonReader, LaterDuplicateKeysWin) {
  // Both repeated keys change their value, so keeping the first would give A and false.
  auto message = decodeMessage(R"({"t":"observe","m":"A","m":"B","on":false,"on":true})");
  ASSERT_TRUE(message.has_value());
  EXPECT_EQ(message->module, "B");
  EXPECT_TRUE(message->observing);
}

}  // namespace
}  // namespace k4::host
