#include <gtest/gtest.h>
#include <glib.h>

#include <random>
#include <string>
#include <vector>

#include "common/Base64.h"

namespace {

std::vector<std::uint8_t> bytesOf(std::string_view s) { return {s.begin(), s.end()}; }

TEST(Base64, EncodesTheRfcVectorsWithPaddingAndNoLineBreaks) {
  const std::pair<const char*, const char*> cases[] = {
      {"", ""},         {"f", "Zg=="},         {"fo", "Zm8="},         {"foo", "Zm9v"},
      {"foob", "Zm9vYg=="}, {"fooba", "Zm9vYmE="}, {"foobar", "Zm9vYmFy"},
  };
  for (const auto& [plain, encoded] : cases) {
    EXPECT_EQ(k4::base64::encode(bytesOf(plain)), encoded);
    auto back = k4::base64::decodeStrict(encoded);
    ASSERT_TRUE(back) << encoded;
    EXPECT_EQ(*back, bytesOf(plain));
  }
}

TEST(Base64, MatchesGlibOnEveryLengthAroundTheUnrolledBlocks) {
  std::mt19937 rng(7);
  for (std::size_t n = 0; n < 200; ++n) {
    std::vector<std::uint8_t> data(n);
    for (auto& b : data) b = static_cast<std::uint8_t>(rng());
    gchar* reference = g_base64_encode(data.data(), data.size());
    const std::string ours = k4::base64::encode(data);
    EXPECT_EQ(ours, reference) << n;
    g_free(reference);
    auto back = k4::base64::decodeStrict(ours);
    ASSERT_TRUE(back) << n;
    EXPECT_EQ(*back, data) << n;
  }
}

TEST(Base64, StrictDecoderRejectsAnythingOutsideTheAlphabetAndItsPadding) {
  const std::string bad[] = {
      "Zg",            // missing pad
      "Zg=",           // short pad
      "Zm9v\n",        // line break
      "Zm9v Zm9v",     // blank
      " Zm9v",         // leading blank
      "Zm9v\r\nYmFy",  // CRLF inside
      "Zm-v",          // URL-safe alphabet
      "Zm_v",
      "Z===",          // three pads
      "====",
      "Zg==Zg==",      // pad in the middle
      "Zm=v",          // pad before data
      std::string("Zm9\0", 4),
      "Zm9\x80",
  };
  for (const auto& text : bad) EXPECT_FALSE(k4::base64::decodeStrict(text)) << text;
  // A bad character deep inside a long text, past the unrolled blocks' periodic check.
  std::string longText(400000, 'A');
  longText[300001] = '*';
  EXPECT_FALSE(k4::base64::decodeStrict(longText));
  longText[300001] = 'B';
  EXPECT_TRUE(k4::base64::decodeStrict(longText));
}

}  // namespace
