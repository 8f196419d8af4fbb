/*
 * Calls the platform module by method index, with a hand-run main queue, scripted file dialogs and
 * temporary directories around it. Arguments go in through invoke, and the result comes back
 * through a promise that a Recorder stores. Work the module posts to the main queue runs only
 * inside runAll, so a test must run the queue before it can find a dialog request or a settled
 * screen call. A picked file is delivered by calling the stored completion; the reading then
 * happens on another thread, and waiting on the Recorder joins the two. The last test leaves the
 * module out and checks how its worker shuts down.
 */
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <thread>
#include <vector>

#include "common/Base64.h"
#include "platform/BackgroundWorker.h"
#include "platform/PavlunePlatformModule.h"
#include "TestSupport.h"

namespace {

using k4::ArgType;
using k4::Outcome;
using k4::PavlunePlatformModule;
using k4::PickKind;
using k4::Value;
using k4::ValueMap;
using k4::test::ManualMainQueue;
using k4::test::Recorder;
using k4::test::TempDir;

using Completion = std::function<void(std::optional<std::filesystem::path>)>;

// Stands in for the user at the file dialog: remembers each request, answers when told.
struct ScriptedDialogs {
  struct Request {
    PickKind kind;
    Completion completion;
    std::thread::id thread;
  };
  std::vector<Request> requests;
  // The returned function keeps this object's address, so the object must not move and must
  // outlive whatever may still open a dialog.
  k4::PickUrl pickUrl() {
    return [this](PickKind kind, Completion completion) {
      requests.push_back({kind, std::move(completion), std::this_thread::get_id()});
    };
  }
};

// Members are built in order and destroyed in reverse: the directories, queue and dialogs exist
// before the module is created from them, and the fixture lets go of the module first.
struct Fixture {
  TempDir resources, config, files;
  ManualMainQueue mainQueue;
  ScriptedDialogs dialogs;
  std::shared_ptr<PavlunePlatformModule> module =
      PavlunePlatformModule::create(mainQueue, resources.path(), config.path(), dialogs.pickUrl());

  // Fits methods that settle by themselves or from a main-queue task. A picker would not settle
  // here, because nobody answers its dialog: the wait would run out after 60 seconds, the
  // expectation would fail and an empty Outcome would come back.
  Outcome call(std::size_t method, std::vector<Value> args = {}) {
    Recorder recorder;
    module->invoke(method, std::move(args), recorder.promise());
    mainQueue.runAll();
    auto outcome = recorder.wait();
    EXPECT_TRUE(outcome);
    return outcome.value_or(Outcome{});
  }
};

// Positions in the module's method table, passed to invoke as they are. The order must follow the
// table checked in the next test: kPickText is 4, and entry 4 there is "pickTextFile".
enum Method { kStorageGet, kStorageSet, kReadBundledFont, kSetKeepScreenOn, kPickText, kPickBinary, kPickWallpaper };

TEST(PlatformModule, DeclaresItsSevenMethodsInOrderOnAWorkerQueue) {
  Fixture f;
  EXPECT_EQ(f.module->moduleName(), "PavlunePlatform");
  EXPECT_EQ(f.module->methodQueue(), k4::MethodQueue::Worker);
  const std::vector<std::pair<std::string, std::vector<ArgType>>> expected = {
      {"storageGet", {ArgType::Text}},      {"storageSet", {ArgType::Text, ArgType::Text}},
      {"readBundledFont", {ArgType::Text}}, {"setKeepScreenOn", {ArgType::Boolean}},
      {"pickTextFile", {}},                 {"pickBinaryFile", {}},
      {"pickWallpaperRgba240x112", {}},
  };
  // Stops the test on a length mismatch, since the loop below indexes both lists by the same
  // counter.
  ASSERT_EQ(f.module->methods().size(), expected.size());
  for (std::size_t i = 0; i < expected.size(); ++i) {
    EXPECT_EQ(f.module->methods()[i].name, expected[i].first);
    EXPECT_EQ(f.module->methods()[i].args, expected[i].second);
  }
}

TEST(PlatformModule, KeepScreenOnSettlesOnlyFromTheMainQueueInCallOrder) {
  Fixture f;
  std::vector<int> order;
  std::vector<k4::Promise> promises;
  for (int i = 0; i < 4; ++i)
    promises.emplace_back([&order, i](Outcome o) {
      EXPECT_TRUE(o.resolved && o.value.isNull());
      order.push_back(i);
    });
  for (int i = 0; i < 4; ++i) f.module->invoke(kSetKeepScreenOn, {Value(i % 2 == 0)}, promises[i]);
  // The four invocations have returned, yet nothing may have settled: each one has only queued a
  // task, which is why runAll then counts exactly 4.
  EXPECT_TRUE(order.empty());
  EXPECT_EQ(f.mainQueue.runAll(), 4);
  EXPECT_EQ(order, (std::vector<int>{0, 1, 2, 3}));
}

TEST(PlatformModule, StorageRoundTripsThroughTheModuleAndANewInstance) {
  Fixture f;
  EXPECT_TRUE(f.call(kStorageGet, {"theme"}).value.isNull());
  EXPECT_TRUE(f.call(kStorageSet, {"theme", ""}).value.isNull());
  EXPECT_EQ(f.call(kStorageGet, {"theme"}).value, Value(""));
  f.call(kStorageSet, {"theme", "暗色"});
  // Dropped before the new instance is created; the assignment alone would build the new one while
  // the old was still alive. What is read next has to come from the config directory.
  f.module.reset();
  f.module = PavlunePlatformModule::create(f.mainQueue, f.resources.path(), f.config.path(), f.dialogs.pickUrl());
  EXPECT_EQ(f.call(kStorageGet, {"theme"}).value, Value("暗色"));
}

TEST(PlatformModule, BundledFontsPreferTheFontsFolderAndAreReadAfresh) {
  Fixture f;
  f.resources.write("Fonts/both.fnt1", "from Fonts");
  f.resources.write("both.fnt1", "from top");
  f.resources.write("top.fnt1", "only at the top");
  f.resources.write("Fonts/empty.fnt1", "");
  std::filesystem::create_directories(f.resources.path() / "Fonts" / "folder.fnt1");
  // Names are passed without an extension; the module finds "both" as both.fnt1.
  auto font = [&](const std::string& name) { return f.call(kReadBundledFont, {Value(name)}).value; };
  auto b64 = [](std::string_view s) {
    return Value(k4::base64::encode({reinterpret_cast<const std::uint8_t*>(s.data()), s.size()}));
  };
  EXPECT_EQ(font("both"), b64("from Fonts"));
  EXPECT_EQ(font("top"), b64("only at the top"));
  // An empty font file is still a font that was found, so it gives empty text, while a missing one
  // and a folder of that name give null.
  EXPECT_EQ(font("empty"), Value(""));
  EXPECT_TRUE(font("missing").isNull());
  EXPECT_TRUE(font("folder").isNull());
  f.resources.write("Fonts/both.fnt1", "replaced");
  EXPECT_EQ(font("both"), b64("replaced"));
}

TEST(PlatformModule, FontNamesThatCouldLeaveTheResourcesResolveNull) {
  Fixture f;
  // These files really exist, so a null for the names that point at them means the name was
  // refused, not that nothing was there.
  f.resources.write("Fonts/x.fnt1", "font");
  f.resources.write("sub/inner.fnt1", "inner");
  f.files.write("secret.fnt1", "outside");
  // Temporary directories are siblings, so one step up from the resources and down into this
  // folder reaches the real secret.fnt1.
  const std::string outside = "../" + f.files.path().filename().string() + "/secret";
  // The last name holds a NUL byte, hence the explicit length 3. Cut off at the NUL it would read
  // "x", and Fonts/x.fnt1 exists, so a lookup through a C string would wrongly succeed.
  const std::string names[] = {"", "..", ".", "Fonts/x", "sub/inner", outside,
                               f.files.path().string() + "/secret", std::string("x\0y", 3)};
  for (const auto& name : names) EXPECT_TRUE(f.call(kReadBundledFont, {Value(name)}).value.isNull()) << name;
}

TEST(PlatformModule, PickersAskOnTheMainThreadAndReadOffIt) {
  Fixture f;
  // GBK bytes: D6D0 CEC4 is 中文 and A1A1 is the full-width space. The expected text is just 中文, so
  // decoding must come with trimming of blank lines, plain spaces and full-width ones.
  const auto gbk = f.files.write("Notes 2024.TXT", "\n\n  \xD6\xD0\xCE\xC4  \n\xA1\xA1\n");
  const auto binary = f.files.write("fw.bin", std::string("\x00\xff\x10", 3));
  std::thread::id settledOn;
  Recorder text, bin, cancelled, unreadable;
  auto tap = [&](Recorder& r) {
    auto inner = r.promise();
    return k4::Promise([inner, &settledOn](Outcome o) {
      // Noted before the inner promise settles. The Recorder's lock then orders this write before
      // the test's read, which comes after text.wait().
      settledOn = std::this_thread::get_id();
      o.resolved ? inner.resolve(o.value) : inner.reject(o.code, o.message);
    });
  };
  f.module->invoke(kPickText, {}, tap(text));
  f.module->invoke(kPickBinary, {}, bin.promise());
  f.module->invoke(kPickText, {}, cancelled.promise());
  f.module->invoke(kPickBinary, {}, unreadable.promise());
  EXPECT_TRUE(f.dialogs.requests.empty()) << "dialogs open from the main queue only";
  f.mainQueue.runAll();
  ASSERT_EQ(f.dialogs.requests.size(), 4u);
  EXPECT_EQ(f.dialogs.requests[0].kind, PickKind::Text);
  EXPECT_EQ(f.dialogs.requests[1].kind, PickKind::Binary);
  EXPECT_EQ(f.dialogs.requests[0].thread, std::this_thread::get_id());

  // Answered out of order: each settles only its own promise.
  f.dialogs.requests[2].completion(std::nullopt);
  // Counted without waiting: a cancelled dialog settles inside the completion call itself, as
  // there is no file to read.
  EXPECT_EQ(cancelled.count(), 1u);
  EXPECT_EQ(text.count() + bin.count(), 0u);
  f.dialogs.requests[3].completion(f.files.path() / "gone.bin");
  f.dialogs.requests[1].completion(binary);
  f.dialogs.requests[0].completion(gbk);

  EXPECT_TRUE(cancelled.wait()->value.isNull());
  EXPECT_TRUE(unreadable.wait()->value.isNull());
  // Bytes 00 FF 10 split into the six-bit groups 0, 15, 60 and 16, which are A, P, 8 and Q.
  EXPECT_EQ(bin.wait()->value, Value(ValueMap{{"name", "fw.bin"}, {"base64", "AP8Q"}}));
  EXPECT_EQ(text.wait()->value, Value(ValueMap{{"name", "Notes 2024.TXT"}, {"text", "中文"}}));
  EXPECT_NE(settledOn, std::this_thread::get_id());
}

TEST(PlatformModule, EmptyFilesGiveEmptyTextNotNull) {
  Fixture f;
  const auto empty = f.files.write("empty.txt", "");
  for (Method m : {kPickText, kPickBinary}) {
    Recorder r;
    f.module->invoke(m, {}, r.promise());
    f.mainQueue.runAll();
    // Requests pile up over the loop's two rounds, so the newest one belongs to the call just
    // made.
    f.dialogs.requests.back().completion(empty);
    const auto value = r.wait()->value;
    ASSERT_TRUE(value.isMap());
    EXPECT_EQ(value.asMap().at(m == kPickText ? "text" : "base64"), Value(""));
  }
}

TEST(PlatformModule, WallpaperPickerResolvesPixelsOrRejectsWithACode) {
  Fixture f;
  // A 2 x 2 grey PNG.
  const auto png = k4::base64::decodeStrict(
      "iVBORw0KGgoAAAANSUhEUgAAAAIAAAACCAIAAAD91JpzAAAADklEQVR4nGNwAAMGCAUAFQ4DAdSUe+sAAAAASUVORK5CYII=");
  ASSERT_TRUE(png);
  const auto picture = f.files.write("tiny photo.png", std::string(png->begin(), png->end()));
  const auto notPicture = f.files.write("fake.png", "plain text");
  Recorder ok, bad, cancelled;
  for (Recorder* r : {&ok, &bad, &cancelled}) f.module->invoke(kPickWallpaper, {}, r->promise());
  f.mainQueue.runAll();
  ASSERT_EQ(f.dialogs.requests.size(), 3u);
  EXPECT_EQ(f.dialogs.requests[0].kind, PickKind::Image);
  f.dialogs.requests[0].completion(picture);
  f.dialogs.requests[1].completion(notPicture);
  f.dialogs.requests[2].completion(std::nullopt);

  const auto good = ok.wait();
  ASSERT_TRUE(good && good->resolved);
  const auto& map = good->value.asMap();
  EXPECT_EQ(map.size(), 2u);
  EXPECT_EQ(map.at("name"), Value("tiny photo.png"));
  const auto& text = map.at("base64Rgba").asString();
  // 240 x 112 pixels of 4 bytes are 107520 bytes; that divides by 3, so base64 gives 107520 / 3 *
  // 4 = 143360 characters without padding.
  EXPECT_EQ(text.size(), 143360u);
  const auto pixels = k4::base64::decodeStrict(text);
  ASSERT_TRUE(pixels);
  ASSERT_EQ(pixels->size(), 107520u);
  EXPECT_EQ((*pixels)[0], 0x40);
  EXPECT_EQ((*pixels)[3], 255);

  // A file that cannot be decoded rejects with a code, whereas closing the dialog resolves null,
  // so a caller can tell the two apart.
  const auto rejected = bad.wait();
  ASSERT_TRUE(rejected);
  EXPECT_FALSE(rejected->resolved);
  EXPECT_EQ(rejected->code, "IMG_DECODE");
  EXPECT_EQ(rejected->message, "图片解码失败");
  EXPECT_TRUE(cancelled.wait()->value.isNull());
}

TEST(PlatformModule, PickersReadOnlyRegularFilesWithinTheLimit) {
  Fixture f;
  const auto folder = f.files.path() / "folder.txt";
  std::filesystem::create_directories(folder);
  const auto pipe = f.files.path() / "pipe.txt";
  // Opening a pipe for reading normally blocks until a writer appears, and none does here. A
  // picker that simply opened it would hang until the Recorder gives up.
  ASSERT_EQ(mkfifo(pipe.c_str(), 0600), 0);
  const auto big = f.files.path() / "big.bin";
  // Sparse: the size is what counts, and it costs no disk.
  ASSERT_EQ(truncate(f.files.write("big.bin", "").c_str(), static_cast<off_t>(k4::kMaxPickedFileBytes) + 1), 0);
  struct Case {
    const char* what;
    std::filesystem::path file;
    bool picture;  // also tried as a wallpaper
  };
  const Case cases[] = {
      {"folder", folder, true},
      {"pipe without a writer", pipe, true},
      {"device", "/dev/zero", true},
      {"vanished", f.files.path() / "gone.txt", true},
      {"over the size limit", big, false},
  };
  for (const auto& c : cases) {
    for (Method m : {kPickText, kPickBinary, kPickWallpaper}) {
      if (m == kPickWallpaper && !c.picture) continue;
      Recorder r;
      f.module->invoke(m, {}, r.promise());
      f.mainQueue.runAll();
      f.dialogs.requests.back().completion(c.file);
      const auto outcome = r.wait();
      ASSERT_TRUE(outcome) << c.what;
      // The same bad file ends differently by method: the wallpaper picker rejects, the text and
      // binary pickers resolve null.
      if (m == kPickWallpaper) {
        EXPECT_EQ(outcome->code, "IMG_DECODE") << c.what;
      } else {
        EXPECT_TRUE(outcome->resolved && outcome->value.isNull()) << c.what << " method " << m;
      }
    }
  }
}

TEST(BackgroundWorker, QuittingDropsWhatWaitsAndDoesNotWaitForTheRunningTask) {
  // These live outside the block because the running task outlasts the worker and goes on using
  // them.
  std::atomic<bool> release{false};
  std::atomic<bool> firstDone{false};
  std::atomic<int> laterRan{0};
  {
    k4::BackgroundWorker worker;
    // Can live inside the block: the task touches it once, at its start, and the block does not
    // end before that is seen.
    std::atomic<bool> started{false};
    worker.post([&] {
      started = true;
      while (!release) std::this_thread::sleep_for(std::chrono::milliseconds(5));
      firstDone = true;
    });
    // Queued behind a task that cannot finish until released, so these are still waiting when the
    // worker is destroyed.
    for (int i = 0; i < 3; ++i) worker.post([&] { ++laterRan; });
    while (!started) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  // The destructor has returned while the first task still runs: it did not wait for it.
  EXPECT_FALSE(firstDone);
  release = true;
  while (!firstDone) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  // Gives a task that was wrongly kept time to run and show up in the count.
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  EXPECT_EQ(laterRan, 0);
}

}  // namespace
