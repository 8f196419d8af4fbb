// The framing methods as the page calls them: a dropped picture opened into a handle, frames drawn
// from it, and every way a call can be wrong answered with a clear rejection.
#include <gtest/gtest.h>
#include <vips/vips.h>

#include <fstream>
#include <thread>

#include "TestSupport.h"
#include "common/Base64.h"
#include "desktop/K4DesktopModule.h"
#include "desktop/WallpaperFraming.h"
#include "platform/VipsWallpaper.h"

namespace k4::desktop {
namespace {

// Member order matters. The module comes last because its builder fills in the framing pointer,
// which a later initialiser would set back to null, and because it must be destroyed before the
// queue, folder and list it uses.
struct Fixture {
  test::ManualMainQueue queue;
  test::TempDir dir;
  WallpaperFraming* framing = nullptr;
  std::vector<ValueMap> drops;
  std::shared_ptr<K4DesktopModule> module = K4DesktopModule::create(queue, {}, {}, [this](DesktopContext& context) {
    std::vector<std::unique_ptr<DesktopFeature>> features;
    auto feature = std::make_unique<WallpaperFraming>(context);
    // A borrowed pointer, kept so that tests can drop files directly. The module owns the feature,
    // so the pointer is good only as long as the module lives.
    framing = feature.get();
    features.push_back(std::move(feature));
    return features;
  });

  // Drops are announced as events, and those pass only while the module is observed. Without the
  // second step the list of drops would stay empty.
  Fixture() {
    module->setEventSink([this](const std::string&, ValueMap body) { drops.push_back(std::move(body)); });
    module->startObserving();
  }

  // Calls go by position, so the name is looked up first. An unknown name marks the test as failed
  // but still returns 0, and the test runs on with the first method.
  std::size_t index(const std::string& name) {
    const auto& methods = module->methods();
    for (std::size_t i = 0; i < methods.size(); ++i)
      if (methods[i].name == name) return i;
    ADD_FAILURE() << "no method " << name;
    return 0;
  }

  // Calls a method and waits for its outcome, running the main queue meanwhile as the host does.
  Outcome call(const std::string& name, std::vector<Value> args) {
    test::Recorder recorder;
    module->invoke(index(name), std::move(args), recorder.promise());
    // The queue runs only when told to, so work posted to it would never finish if the test merely
    // waited. The loop gives up after 6000 rounds of 5 ms, about 30 seconds.
    for (int i = 0; i < 6000 && recorder.count() == 0; ++i) {
      queue.runAll();
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    auto outcome = recorder.wait();
    // With no outcome in hand, an empty one is returned so that the caller's own checks report the
    // failure.
    return outcome ? *outcome : Outcome{};
  }

  // A missing key or a value of another type reads as an empty string, so a wrong answer fails a
  // comparison instead of throwing.
  std::string text(const Outcome& outcome, const std::string& key) {
    if (!outcome.value.isMap()) return "";
    const auto it = outcome.value.asMap().find(key);
    return it != outcome.value.asMap().end() && it->second.isString() ? it->second.asString() : "";
  }

  // Drops `file` and opens the drop; returns the opened picture.
  Outcome dropAndOpen(const std::filesystem::path& file) {
    // Dropping a file only announces it, with a token under "drop". The picture is opened by
    // handing that token back, as the page would.
    framing->fileDropped(file);
    EXPECT_FALSE(drops.empty());
    const std::string drop = drops.back().find("drop")->second.asString();
    return call("openDroppedPicture", {Value(drop)});
  }

  // Builds a picture whose two bands hold each pixel's x and y, so different parts of it differ.
  // The cast to bytes clips values above 255, and the suffix of the name picks the file format.
  std::filesystem::path picture(const std::string& name, int width, int height) {
    EXPECT_EQ(VIPS_INIT("k4-tests"), 0);
    VipsImage* image = nullptr;
    EXPECT_EQ(vips_xyz(&image, width, height, nullptr), 0);
    VipsImage* bytes = nullptr;
    EXPECT_EQ(vips_cast_uchar(image, &bytes, nullptr), 0);
    const auto file = dir.path() / name;
    // libvips computes pixels on demand, so both images have to stay alive until the file is
    // written.
    EXPECT_EQ(vips_image_write_to_file(bytes, file.c_str(), nullptr), 0);
    g_object_unref(bytes);
    g_object_unref(image);
    return file;
  }
};

TEST(WallpaperFraming, OpensADroppedPictureAndDrawsItsFrames) {
  Fixture f;
  const auto file = f.picture("wide.png", 960, 448);
  const Outcome opened = f.dropAndOpen(file);
  ASSERT_TRUE(opened.resolved) << opened.code;
  EXPECT_EQ(f.drops.back().find("name")->second.asString(), "wide.png");
  EXPECT_EQ(f.text(opened, "name"), "wide.png");
  EXPECT_EQ(opened.value.asMap().find("width")->second.asInt(), 960);
  // The default frame's pixels are the one-shot conversion's.
  const auto today = std::get<std::vector<std::uint8_t>>(VipsWallpaper::convert(file));
  // Opening already returns the first frame, so the page needs no second call to show something.
  EXPECT_EQ(f.text(opened, "base64Rgba"), base64::encode(today));

  const std::string handle = f.text(opened, "handle");
  // Past the corner: drawn at the drag limit, which the answer reports.
  const Outcome framed = f.call("renderWallpaperFrame",
      {Value(handle), Value(R"({"turns":0,"zoom":2,"centreX":0,"centreY":0,"fit":false,"bar":"#ffffff"})")});
  ASSERT_TRUE(framed.resolved) << framed.code;
  // 143360 base64 characters carry 107520 bytes, which is 26880 pixels of four bytes each.
  EXPECT_EQ(f.text(framed, "base64Rgba").size(), 143360u);
  // At zoom 2 the 960 by 448 picture shows 480 by 224 of itself. The centre can come no nearer to
  // a corner than half of that, so 0,0 becomes 240,112.
  EXPECT_EQ(f.text(framed, "frame"), R"({"turns":0,"zoom":2,"centreX":240,"centreY":112,"fit":false,"bar":"#ffffff"})");
  EXPECT_EQ(framed.value.asMap().find("shownWidth")->second.asInt(), 480);
  EXPECT_EQ(framed.value.asMap().find("shownHeight")->second.asInt(), 224);
}

TEST(WallpaperFraming, EveryWrongCallIsRejectedClearly) {
  Fixture f;
  const Outcome opened = f.dropAndOpen(f.picture("wide.png", 960, 448));
  ASSERT_TRUE(opened.resolved);
  const std::string handle = f.text(opened, "handle");
  // The handle is good in each of these calls, so only the frame text can cause the rejection.
  // Besides values out of range and of the wrong type, the list has a missing key, an extra key, a
  // key given twice, a number too large for a double, and text after the closing brace.
  const struct {
    const char* frame;
    const char* code;
  } frames[] = {
      {R"({"turns":0,"zoom":8.5,"centreX":480,"centreY":224,"fit":false,"bar":"#ffffff"})", "FRAME_BAD"},
      {R"({"turns":0,"zoom":0.5,"centreX":480,"centreY":224,"fit":false,"bar":"#ffffff"})", "FRAME_BAD"},
      {R"({"turns":0,"zoom":1,"centreX":-3,"centreY":224,"fit":false,"bar":"#ffffff"})", "FRAME_BAD"},
      {R"({"turns":5,"zoom":1,"centreX":480,"centreY":224,"fit":false,"bar":"#ffffff"})", "FRAME_BAD"},
      {R"({"turns":0.5,"zoom":1,"centreX":480,"centreY":224,"fit":false,"bar":"#ffffff"})", "FRAME_BAD"},
      {R"({"turns":0,"zoom":1,"centreX":480,"centreY":224,"fit":false,"bar":"white"})", "FRAME_BAD"},
      {R"({"turns":0,"zoom":1,"centreX":480,"centreY":224,"fit":false})", "FRAME_BAD"},
      {R"({"turns":0,"zoom":1,"centreX":480,"centreY":224,"fit":false,"bar":"#ffffff","extra":1})", "FRAME_BAD"},
      {R"({"turns":0,"zoom":1,"zoom":2,"centreX":480,"centreY":224,"fit":false,"bar":"#ffffff"})", "FRAME_BAD"},
      {R"({"turns":0,"zoom":1e999,"centreX":480,"centreY":224,"fit":false,"bar":"#ffffff"})", "FRAME_BAD"},
      {R"({"turns":0,"zoom":"1","centreX":480,"centreY":224,"fit":false,"bar":"#ffffff"})", "FRAME_BAD"},
      {R"({"turns":0,"zoom":1,"centreX":480,"centreY":224,"fit":0,"bar":"#ffffff"})", "FRAME_BAD"},
      {R"({"turns":0,"zoom":1,"centreX":480,"centreY":224,"fit":false,"bar":"#ffffff"} x)", "FRAME_BAD"},
      {"", "FRAME_BAD"},
      {"[]", "FRAME_BAD"},
  };
  for (const auto& c : frames) {
    const Outcome o = f.call("renderWallpaperFrame", {Value(handle), Value(c.frame)});
    EXPECT_FALSE(o.resolved) << c.frame;
    EXPECT_EQ(o.code, c.code) << c.frame;
  }
  // A well-formed frame, so that the rejections below come from the handle alone. One turn makes
  // the picture 448 wide and 960 high, which puts its middle at 224,480.
  const std::string valid = R"({"turns":1,"zoom":1,"centreX":224,"centreY":480,"fit":true,"bar":"#102030"})";
  EXPECT_EQ(f.call("renderWallpaperFrame", {Value("picture-999"), Value(valid)}).code, "FRAME_STALE");
  EXPECT_EQ(f.call("openDroppedPicture", {Value("drop-999")}).code, "DROP_UNKNOWN");
  // The text is valid base64 but decodes to three bytes, less than a single RGBA pixel.
  EXPECT_EQ(f.call("saveWallpaperPng", {Value("AAAA"), Value("x.png")}).code, "FRAME_BAD");

  // A dropped file that is not a picture fails as a pick of it does, and lets the open one go.
  const auto notes = f.dir.path() / "notes.png";
  // The temporary stream closes at the end of this statement, so the text is on disk before the
  // file is dropped.
  std::ofstream(notes) << "not a picture";
  const Outcome refused = f.dropAndOpen(notes);
  EXPECT_EQ(refused.code, "IMG_DECODE");
  EXPECT_EQ(refused.message, "图片解码失败");
  EXPECT_EQ(f.call("renderWallpaperFrame", {Value(handle), Value(valid)}).code, "FRAME_STALE");

  // Another picture replaces the first; released, it is gone too.
  const Outcome second = f.dropAndOpen(f.picture("square.png", 300, 300));
  ASSERT_TRUE(second.resolved);
  const std::string other = f.text(second, "handle");
  // Handles must differ between pictures, or a call meant for the replaced one would quietly draw
  // the new one.
  EXPECT_NE(other, handle);
  // After the release the same handle gives the same code as one that was replaced or never
  // existed.
  EXPECT_TRUE(f.call("releaseWallpaperPicture", {Value(other)}).resolved);
  EXPECT_EQ(f.call("renderWallpaperFrame", {Value(other), Value(valid)}).code, "FRAME_STALE");
}

}  // namespace
}  // namespace k4::desktop
