/*
 * Checks the base64 encoder and its strict decoder against fixed vectors, against GLib and against
 * damaged text. Encoded output is fed back through the decoder, so each side also tests the other.
 * The decoder returns an optional: one bad character anywhere makes the whole text fail, with no
 * partial result. Long and wide inputs are there because block-wise code can go wrong at places
 * that short texts never reach.
 */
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
  // Traced for "fo": the bytes 66 6F split into the six-bit values 25, 38 and 60, which are Z, m
  // and 8, and one pad completes "Zm8=".
  for (const auto& [plain, encoded] : cases) {
    EXPECT_EQ(k4::base64::encode(bytesOf(plain)), encoded);
    auto back = k4::base64::decodeStrict(encoded);
    ASSERT_TRUE(back) << encoded;
    EXPECT_EQ(*back, bytesOf(plain));
  }
}

TEST(Base64, MatchesGlibOnEveryLengthAroundTheUnrolledBlocks) {
  // A fixed seed makes a failing length fail again on the next run.
  std::mt19937 rng(7);
  for (std::size_t n = 0; n < 200; ++n) {
    std::vector<std::uint8_t> data(n);
    for (auto& b : data) b = static_cast<std::uint8_t>(rng());
    gchar* reference = g_base64_encode(data.data(), data.size());
    const std::string ours = k4::base64::encode(data);
    // Not an ASSERT, which would return early and leak the string GLib allocated.
    EXPECT_EQ(ours, reference) << n;
    g_free(reference);
    auto back = k4::base64::decodeStrict(ours);
    ASSERT_TRUE(back) << n;
    EXPECT_EQ(*back, data) << n;
  }
}

TEST(Base64, StrictDecoderRejectsAnythingOutsideTheAlphabetAndItsPadding) {
  // The entry with an explicit length keeps its NUL; as a plain literal it would end after three
  // characters and test something else.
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
  // The length is a multiple of four, so no pad is due. Putting a valid letter in the same place
  // afterwards proves that the star alone caused the refusal.
  longText[300001] = '*';
  EXPECT_FALSE(k4::base64::decodeStrict(longText));
  longText[300001] = 'B';
  EXPECT_TRUE(k4::base64::decodeStrict(longText));
}

TEST(Base64, EveryByteValueIsJudgedAloneAtEveryPositionOfAWideBlock) {
  const std::string alphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string valid;
  // 7 and 64 share no factor, so the 128 characters use each letter of the alphabet exactly twice.
  for (int i = 0; i < 128; ++i) valid.push_back(alphabet[(i * 7) % 64]);
  const auto reference = k4::base64::decodeStrict(valid);
  ASSERT_TRUE(reference);
  for (int b = 0; b < 256; ++b) {
    for (std::size_t pos : {0u, 5u, 31u, 32u, 47u, 63u, 100u, 127u}) {
      std::string text = valid;
      text[pos] = static_cast<char>(b);
      // A pad is acceptable in the last place alone. The character before it is then "y", value
      // 50, whose two lowest bits are not zero, so the decoder must tolerate leftover bits.
      const bool inAlphabet = alphabet.find(static_cast<char>(b)) != std::string::npos || (b == 0x3d && pos == 127);
      const auto decoded = k4::base64::decodeStrict(text);
      ASSERT_EQ(decoded.has_value(), inAlphabet) << "byte " << b << " at " << pos;
      if (decoded) {
        gsize size = 0;
        // GLib skips characters it does not know, so it can serve as a reference just for text
        // already accepted.
        guchar* glib = g_base64_decode(text.c_str(), &size);
        EXPECT_EQ(*decoded, std::vector<std::uint8_t>(glib, glib + size)) << "byte " << b << " at " << pos;
        g_free(glib);
      }
    }
  }
}

}  // namespace
