// The facts the desktop module hands the page: a file read as text, the radio's adapters, and the
// words of the file dialogs.
#include <gtest/gtest.h>

#include "desktop/RadioFacts.h"
#include "desktop/TextFile.h"
#include "desktop/DialogTexts.h"
#include "platform/GtkFilePicker.h"

namespace k4::desktop {
namespace {

// Each case is checked against all five facts. The size is that of the raw bytes, not of the
// decoded text: the first case is 15 bytes long, yet its text is 11 characters once the three-byte
// mark and the last newline are gone.
TEST(TextFileFactsTest, TellsTheEncodingTheRealSizeAndWhatIsNoText) {
  struct Case {
    const char* what;
    std::string bytes;
    bool isText;
    const char* encoding;
    const char* text;
    std::size_t lines;
  };
  const std::string gb = "\xc4\xe3\xba\xc3\x0a\xca\xc0\xbd\xe7";  // 你好, newline, 世界
  // The binary case gives its length of 10 outright, because a string built from a plain literal
  // would stop at the first NUL. Empty input and blank lines both give no text and 0 lines, but
  // only the blank lines get an encoding name.
  const Case cases[] = {
      {"UTF-8 with a byte-order mark", "\xef\xbb\xbfK4\nline two\n", true, "UTF-8", "K4\nline two", 2},
      {"GB 18030", gb, true, "GB 18030", "你好\n世界", 2},
      {"empty", "", true, "", "", 0},
      {"a NUL makes it binary", std::string("PNG\0\0\0IHDR", 10), false, "", "", 0},
      {"neither encoding", "\xff\xfe\xfd\x80", false, "", "", 0},
      {"blank lines only", "\n\n  \n", true, "UTF-8", "", 0},
  };
  for (const Case& c : cases) {
    TextFileFacts f = textFileFacts(c.bytes);
    EXPECT_EQ(f.isText, c.isText) << c.what;
    EXPECT_EQ(f.encoding, c.encoding) << c.what;
    EXPECT_EQ(f.text, c.text) << c.what;
    EXPECT_EQ(f.size, c.bytes.size()) << c.what;
    EXPECT_EQ(f.lines, c.lines) << c.what;
  }
}

TEST(RadioFactsTest, APoweredAdapterIsTheOneInUse) {
  // The powered adapter stands second on purpose, so taking the first address in the list would
  // fail here.
  RadioFacts f = factsFromAdapters({{"00:00:00:00:00:01", false}, {"00:1A:7D:DA:71:13", true}});
  EXPECT_TRUE(f.powered);
  EXPECT_EQ(f.adapters, 2);
  EXPECT_EQ(f.address, "00:1A:7D:DA:71:13");
  // With no adapter powered, the address still comes from the one that is there.
  RadioFacts off = factsFromAdapters({{"00:00:00:00:00:01", false}});
  EXPECT_FALSE(off.powered);
  EXPECT_EQ(off.address, "00:00:00:00:00:01");
  // An empty list is a valid answer, not an error: no adapters, and access still "granted".
  RadioFacts none = factsFromAdapters({});
  EXPECT_EQ(none.adapters, 0);
  EXPECT_EQ(none.access, "granted");
}

TEST(DialogTextsTest, TakesTheDialogTextsWholeOrNotAtAll) {
  auto en = dialogTextsFrom(R"({"PickerTitle":"Open","PickerTextFiles":"Text files","PickerPictures":"Pictures",)"
                            R"("PickerAllFiles":"All files","SaveTitle":"Save as","PngSaveTitle":"Save","SaveFilterPng":"PNG pictures"})");
  ASSERT_TRUE(en);
  EXPECT_EQ(en->title, "Open");
  EXPECT_EQ(en->textFiles, "Text files");
  EXPECT_EQ(en->pictures, "Pictures");
  EXPECT_EQ(en->allFiles, "All files");
  EXPECT_EQ(en->saveTitle, "Save as");
  EXPECT_EQ(en->pngSaveTitle, "Save");
  EXPECT_EQ(en->pngFilter, "PNG pictures");
  // Absent keys are allowed and take the built-in defaults, so an empty object is accepted.
  auto back = dialogTextsFrom("{}");
  ASSERT_TRUE(back);
  EXPECT_EQ(back->title, defaultPickerTexts().title);
  EXPECT_EQ(back->pngSaveTitle, defaultPickerTexts().pngSaveTitle);
  // One bad entry refuses the whole object: an empty title, a line break, an unknown key, a number
  // for text, a non-object, no input, or an unclosed brace.
  for (const char* bad : {R"({"PickerTitle":""})", R"({"PickerTitle":"a\nb"})", R"({"Other":"x"})", R"({"PickerTitle":1})",
                          "[]", "", R"({"PickerTitle":"Open")"})
    EXPECT_FALSE(dialogTextsFrom(bad)) << bad;
}

}  // namespace
}  // namespace k4::desktop
