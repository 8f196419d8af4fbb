// Saving the console's lines: what the request must be, one dialog at a time, and which targets
// get written (a regular file, new or replaced) or refused untouched (folders, devices, pipes).
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fstream>
#include <sstream>

#include "TestSupport.h"
#include "desktop/ConsoleExport.h"

namespace k4::desktop {
namespace {

// Reads in binary so that comparisons are byte for byte. A file that cannot be opened gives an
// empty string.
std::string contents(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

TEST(ConsoleExportWrite, WritesRegularFilesAndRefusesEverythingElseUntouched) {
  test::TempDir dir;
  const auto fresh = dir.path() / "new.txt";
  EXPECT_EQ(writeTextFile(fresh, "a\nb\n").outcome, WriteOutcome::Written);
  EXPECT_EQ(contents(fresh), "a\nb\n");
  // A longer file written over keeps nothing of what it held.
  const auto old = dir.write("old.txt", std::string(1000, 'x'));
  // Five bytes over a thousand: without truncation, 995 of the old characters would remain after
  // "short".
  EXPECT_EQ(writeTextFile(old, "short").outcome, WriteOutcome::Written);
  EXPECT_EQ(contents(old), "short");

  const auto fifo = dir.path() / "pipe";
  // Nobody reads from this pipe, so a plain blocking open for writing would hang the test; the
  // refusal has to come without one.
  ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
  std::filesystem::create_directory(dir.path() / "folder");
  for (const std::filesystem::path& target : {dir.path() / "folder", fifo, std::filesystem::path("/dev/null")})
    EXPECT_EQ(writeTextFile(target, "x").outcome, WriteOutcome::NotAFile) << target;

  // A missing parent folder is a failure with a reason, kept apart from `NotAFile`, which is for
  // targets that exist but are of the wrong kind.
  const WriteResult missing = writeTextFile(dir.path() / "no" / "such" / "dir.txt", "x");
  EXPECT_EQ(missing.outcome, WriteOutcome::Failed);
  EXPECT_FALSE(missing.reason.empty());
}

struct Fixture {
  test::ManualMainQueue queue;
  DesktopContext context{queue, {}, {}, [](const std::string&, ValueMap) {}};
  std::string suggested;
  ConsoleExport::Chosen answer;
  int asked = 0;
  ConsoleExport feature{context, [this](const std::string& name, ConsoleExport::Chosen chosen) {
                          ++asked;
                          suggested = name;
                          answer = std::move(chosen);
                        }};

  void call(const std::string& request, test::Recorder& r) { feature.methods().at(0).handler(MethodArgs({Value(request)}), r.promise()); }
};

TEST(ConsoleExportSave, RefusesMalformedRequestsWithoutAsking) {
  Fixture f;
  // In turn: empty input, an array, a bare string, no text, a number as text, a lone surrogate, an
  // object cut short, and an object as text.
  for (const char* bad : {"", "[]", R"("text")", R"({"name":"a.txt"})", R"({"text":5})", R"({"text":"\ud800"})", "{\"text\":\"a\"",
                          R"({"text":{"deep":"x"}})"}) {
    test::Recorder r;
    f.call(bad, r);
    ASSERT_EQ(r.count(), 1u) << bad;
    EXPECT_EQ(r.wait()->code, "SAVE_BAD_REQUEST") << bad;
  }
  EXPECT_EQ(f.asked, 0);
}

TEST(ConsoleExportSave, WritesTheChosenFileOnceAndAnswersWithItsPathAndSize) {
  Fixture f;
  test::TempDir dir;
  test::Recorder r;
  f.call(R"({"text":"12:00:00.000  data  4E 44  \"ND\"\n→ 中文\n","name":"my lines.txt"})", r);
  EXPECT_EQ(f.suggested, "my lines.txt");
  // A second save while the dialog is open is refused; the first goes on.
  test::Recorder second;
  f.call(R"({"text":"x"})", second);
  EXPECT_EQ(second.wait()->code, "SAVE_BUSY");
  // The refused request never reached the dialog, so `answer` still belongs to the first save.
  EXPECT_EQ(f.asked, 1);

  const auto path = dir.path() / "out.txt";
  f.answer(path);
  auto outcome = r.wait();
  ASSERT_TRUE(outcome && outcome->resolved) << (outcome ? outcome->message : "no answer");
  const std::string want = "12:00:00.000  data  4E 44  \"ND\"\n→ 中文\n";
  EXPECT_EQ(contents(path), want);
  // The size counts UTF-8 bytes, not characters: the arrow and the two Chinese characters take
  // three bytes each, so these 37 characters are reported as 43.
  EXPECT_EQ(outcome->value, Value(ValueMap{{"path", path.string()}, {"bytes", static_cast<std::int64_t>(want.size())}}));
}

TEST(ConsoleExportSave, ACancelledDialogAnswersNullAndAnOddNameIsNotOffered) {
  Fixture f;
  test::Recorder r;
  f.call(R"({"text":"x","name":"../../etc/passwd"})", r);
  // A name with path parts does not fail the save; the default name is suggested instead.
  EXPECT_EQ(f.suggested, "k4sync-console.txt");
  // Cancelling is a normal outcome: the promise resolves with null rather than being rejected.
  f.answer(std::nullopt);
  EXPECT_TRUE(r.wait()->resolved);
  EXPECT_EQ(r.wait()->value, Value(nullptr));
  // The dialog is free again.
  test::Recorder next;
  f.call(R"({"text":"x"})", next);
  EXPECT_EQ(f.asked, 2);
}

TEST(ConsoleExportSave, AFolderChosenIsRefusedWithItsReason) {
  Fixture f;
  test::TempDir dir;
  test::Recorder r;
  f.call(R"({"text":"x"})", r);
  // The dialog accepts the folder, so the refusal comes from the write step and reaches the caller
  // as a rejection code.
  f.answer(dir.path());
  EXPECT_EQ(r.wait()->code, "SAVE_NOT_FILE");
}

}  // namespace
}  // namespace k4::desktop
