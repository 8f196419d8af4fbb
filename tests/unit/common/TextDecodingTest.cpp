/*
 * Checks how the bytes of a text file become trimmed UTF-8. decodeTextFile tries UTF-8, then GB
 * 18030, and returns an empty string when neither fits; a leading byte-order mark and whitespace
 * at both ends are removed. The helpers behind it are tested on their own as well: the size bound
 * and conversion for GB 18030, the whitespace set and the UTF-8 validator, the last two against
 * GLib.
 */
#include <gtest/gtest.h>
#include <glib.h>

#include <string>

#include "common/TextDecoding.h"

namespace {

using k4::text::decodeTextFile;

// Both texts are std::string rather than char pointers, so that cases can hold NUL bytes.
struct DecodeCase {
  const char* what;
  std::string bytes;
  std::string text;
};

TEST(TextDecoding, DecodesUtf8ThenGb18030ThenGivesUp) {
  // Failure is all or nothing: D6 D0 CE begins with a complete character, but the lone lead byte
  // at the end empties the whole result. An undecodable file therefore looks the same as an empty
  // one.
  const DecodeCase cases[] = {
      {"ASCII", "hello world", "hello world"},
      {"UTF-8 Chinese", "\xE4\xB8\xAD\xE6\x96\x87", "中文"},
      // "中文" saved in GBK (a subset of GB 18030): not valid UTF-8.
      {"GBK Chinese", "\xD6\xD0\xCE\xC4", "中文"},
      // A four-byte GB 18030 sequence (U+00A5 would be 0x81 0x30 0x84 0x36).
      {"GB 18030 four-byte", "\x81\x30\x84\x36", "\xC2\xA5"},
      // Valid UTF-8 wins even where the same bytes also read as GB 18030.
      {"UTF-8 that is also GB", "\xC3\xA9t\xC3\xA9", "été"},
      {"neither", "\xFF\xFE\xFF", ""},
      {"GB cut off at the end", "\xD6\xD0\xCE", ""},
      {"overlong UTF-8 and not GB", "\xC0\xAF\xFF", ""},
      {"UTF-8 surrogate bytes, not GB", "\xED\xA0\x80\xFF", ""},
      {"empty", "", ""},
      {"UTF-8 byte-order mark dropped", "\xEF\xBB\xBFhi", "hi"},
      {"GB 18030 byte-order mark dropped", "\x84\x31\x95\x33\xD6\xD0", "中"},
      {"NUL kept inside", std::string("a\0b", 3), std::string("a\0b", 3)},
  };
  for (const auto& c : cases) EXPECT_EQ(decodeTextFile(c.bytes), c.text) << c.what;
}

TEST(TextDecoding, GbStructureBoundsTheConversionOrRulesItOut) {
  // Every sequence that converts fits the bound; bytes that cannot be GB 18030 are ruled out
  // before any conversion is sized for them.
  const std::string convertible[] = {"abc", "\xD6\xD0\xCE\xC4", "\x81\x30\x84\x36", "\x84\x31\x95\x33x",
                                     "\xA1\xA1\xA1\xA4", "\x95\x32\x82\x36"};
  for (const auto& bytes : convertible) {
    const auto bound = k4::text::gb18030Utf8Bound(bytes);
    const auto utf8 = k4::text::gb18030ToUtf8(bytes);
    ASSERT_TRUE(bound && utf8) << bytes;
    // The bound need not be exact, but it must allow for growth: the four bytes D6 D0 CE C4 become
    // six in UTF-8.
    EXPECT_LE(utf8->size(), *bound) << bytes;
  }
  // These cover stray bytes, sequences cut short and wrong bytes in second or third place. In the
  // last entry the bad byte sits between NULs, so the scan must not stop at the first one.
  const std::string impossible[] = {"\x80", "\xFF", "\xD6", "\x81\x30", "\x81\x30\x81", "\x81\x7F",
                                    "\x81\x30\x20\x30", std::string("\x00\xFF\x00", 3)};
  for (const auto& bytes : impossible) EXPECT_FALSE(k4::text::gb18030Utf8Bound(bytes)) << bytes;
}

TEST(TextDecoding, TrimsEveryKindOfWhitespaceAtTheEndsOnly) {
  const DecodeCase cases[] = {
      {"blank lines and spaces", "\n\n  line one\n\n  line two  \n\n", "line one\n\n  line two"},
      {"tab, VT, FF, CR", "\t\v\f\r\nx\t\v\f\r\n", "x"},
      {"NEL U+0085", "\xC2\x85x\xC2\x85", "x"},
      {"NBSP U+00A0", "\xC2\xA0x\xC2\xA0", "x"},
      {"ogham space U+1680", "\xE1\x9A\x80x", "x"},
      {"en quad .. hair space", "\xE2\x80\x80\xE2\x80\x8Ax\xE2\x80\x85", "x"},
      {"line and paragraph separators", "\xE2\x80\xA8x\xE2\x80\xA9", "x"},
      {"narrow NBSP, math space", "\xE2\x80\xAFx\xE2\x81\x9F", "x"},
      {"ideographic space", "\xE3\x80\x80中文\xE3\x80\x80", "中文"},
      {"zero-width space stays (Cf)", "\xE2\x80\x8Bx\xE2\x80\x8B", "\xE2\x80\x8Bx\xE2\x80\x8B"},
      {"BOM inside stays", "x\xEF\xBB\xBF", "x\xEF\xBB\xBF"},
      {"NUL is not whitespace", std::string("\0x\0", 3), std::string("\0x\0", 3)},
      {"only whitespace", " \n\t\xE3\x80\x80", ""},
      {"GB text with ideographic spaces", "\xA1\xA1\xD6\xD0\xA1\xA1", "中"},
  };
  for (const auto& c : cases) EXPECT_EQ(decodeTextFile(c.bytes), c.text) << c.what;
}

TEST(TextDecoding, TrimSetIsExactlyTheControlsAndSeparatorCategories) {
  // Walks the whole code space, surrogates included, so the predicate must give an answer for
  // values that are not characters.
  for (gunichar c = 0; c <= 0x10ffff; ++c) {
    const GUnicodeType type = g_unichar_type(c);
    // The controls are listed by number because GLib files them under control characters, not
    // separators. Others in that category, such as U+0000, must not be trimmed.
    const bool expected = c == 0x09 || (c >= 0x0a && c <= 0x0d) || c == 0x85 ||
                          type == G_UNICODE_SPACE_SEPARATOR || type == G_UNICODE_LINE_SEPARATOR ||
                          type == G_UNICODE_PARAGRAPH_SEPARATOR;
    // Stops at the first mismatch; going on could print a failure for each of over a million code
    // points.
    ASSERT_EQ(k4::text::isWhitespaceOrNewline(c), expected) << std::hex << c;
  }
}

// GLib refuses U+0000, which is well-formed UTF-8 and kept (see the NUL case above).
TEST(TextDecoding, Utf8ValidationAgreesWithGlib) {
  // Several samples sit on either side of a limit: F4 8F BF BF is U+10FFFF, the last code point,
  // and F4 90 80 80 lies just past it; ED 9F BF is U+D7FF and ED A0 80 the first surrogate.
  const std::string samples[] = {
      "plain ascii text that is long enough for the wide path",
      "\xF0\x9F\x98\x80 emoji", "\xF4\x8F\xBF\xBF", "\xF4\x90\x80\x80", "\xE0\x80\x80",
      "\xED\x9F\xBF", "\xED\xA0\x80", "\xC2", "abcdefgh\xC2", "\x80",
  };
  for (const auto& s : samples)
    EXPECT_EQ(k4::text::isValidUtf8(s), g_utf8_validate_len(s.data(), s.size(), nullptr) == TRUE)
        << s;
}

}  // namespace
