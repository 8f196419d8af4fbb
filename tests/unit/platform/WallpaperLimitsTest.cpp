#include <gtest/gtest.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <vips/vips.h>

#include <cstdlib>
#include <functional>
#include <string>
#include <variant>
#include <vector>

#include "platform/AspectFill.h"
#include "platform/FramedPicture.h"
#include "platform/VipsWallpaper.h"
#include "TestSupport.h"

extern char** environ;

namespace {

using k4::VipsWallpaper;
using k4::WallpaperError;
using k4::test::TempDir;
namespace wp = k4::wallpaper;

// A picture of one colour, saved by libvips; the format and its options follow from `target`.
void writeSolid(const std::string& target, int width, int height, std::vector<double> colour) {
  ASSERT_EQ(VIPS_INIT("k4-tests"), 0);
  VipsImage *black = nullptr, *solid = nullptr, *uchar = nullptr, *marked = nullptr;
  ASSERT_EQ(vips_black(&black, width, height, "bands", static_cast<int>(colour.size()), nullptr), 0);
  const std::vector<double> ones(colour.size(), 1.0);
  ASSERT_EQ(vips_linear(black, &solid, const_cast<double*>(ones.data()), colour.data(), static_cast<int>(colour.size()), nullptr), 0);
  ASSERT_EQ(vips_cast_uchar(solid, &uchar, nullptr), 0);
  // vips_black makes a "multiband" image; some savers (HEIF in newer libvips) take only colour
  // they know, so the picture says what it is, as a photograph's file does.
  const VipsInterpretation kind = colour.size() >= 3 ? VIPS_INTERPRETATION_sRGB : VIPS_INTERPRETATION_B_W;
  ASSERT_EQ(vips_copy(uchar, &marked, "interpretation", kind, nullptr), 0);
  ASSERT_EQ(vips_image_write_to_file(marked, target.c_str(), nullptr), 0) << vips_error_buffer();
  for (VipsImage* image : {black, solid, uchar, marked}) g_object_unref(image);
}

// Every picture format that is let through, also under names that libvips would otherwise read as
// load options ("name[options]"), with and without an extension.
TEST(WallpaperFormats, EveryPictureFormatConvertsWhateverItsName) {
  TempDir dir;
  struct Case {
    const char* saveAs;  // what libvips writes
    const char* name;    // what the user picked
  };
  const Case cases[] = {
      {"a.jpg[Q=95]", "wallpaper[hd]"},
      {"b.png", "shot[1]"},
      {"c.png", "holiday [2024].png"},
      {"d.webp[Q=95]", "d.webp"},
      {"e.gif", "e.gif"},
      {"f.tif[tile,compression=jpeg,Q=95]", "f.tif"},
      {"g.heic[compression=hevc,Q=95,effort=0]", "g.heic"},
      {"h.avif[compression=av1,Q=95,effort=0]", "h.avif"},
  };
  for (const auto& c : cases) {
    const std::string saved = (dir.path() / c.saveAs).string();
    writeSolid(saved, 320, 240, {200, 40, 60});
    const auto file = dir.path() / c.name;
    std::filesystem::rename(saved.substr(0, saved.find('[')), file);
    auto result = VipsWallpaper::convert(file);
    ASSERT_TRUE(std::holds_alternative<std::vector<std::uint8_t>>(result)) << c.name;
    const auto& canvas = std::get<std::vector<std::uint8_t>>(result);
    const std::uint8_t* middle = &canvas[(56 * wp::kWidth + 120) * 4];
    EXPECT_NEAR(middle[0], 200, 8) << c.name;
    EXPECT_NEAR(middle[1], 40, 8) << c.name;
    EXPECT_NEAR(middle[2], 60, 8) << c.name;
  }
  // SVG is drawn at the size it needs: a red rectangle over the left half of a blue one.
  const auto svg = dir.write("drawing.svg",
                             "<svg xmlns='http://www.w3.org/2000/svg' width='24000' height='11200'>"
                             "<rect width='24000' height='11200' fill='#0000ff'/>"
                             "<rect width='12000' height='11200' fill='#ff0000'/></svg>");
  auto result = VipsWallpaper::convert(svg);
  ASSERT_TRUE(std::holds_alternative<std::vector<std::uint8_t>>(result));
  const auto& canvas = std::get<std::vector<std::uint8_t>>(result);
  EXPECT_EQ(canvas[(56 * wp::kWidth + 60) * 4 + 0], 255);
  EXPECT_EQ(canvas[(56 * wp::kWidth + 180) * 4 + 2], 255);
}

#if defined(__SANITIZE_ADDRESS__)
constexpr bool kSanitized = true;
#else
constexpr bool kSanitized = false;
#endif

// The large pictures, made by libvips in all black: their decoders hold as much memory as for a
// photograph.
struct BigCase {
  const char* name;  // with libvips' save options
  int width, height, bands;
  bool converts;
};

const BigCase kBigCases[] = {
    // An ordinary 8K wallpaper: its decoder holds 100 MB of coefficients.
    {"8k-progressive.jpg[interlace]", 7680, 4320, 3, true},
    // 12000 x 8000 progressive: 290 MB of coefficients.
    {"12k-progressive.jpg[interlace]", 12000, 8000, 3, false},
    {"6000x4000.tif[compression=deflate]", 6000, 4000, 3, true},
    {"interlaced-6000x5000.png[interlace,bitdepth=1,compression=1]", 6000, 5000, 1, true},
    // 30000 x 30000 pixels in about 100 kB, decoded a few lines at a time.
    {"bomb-30000x30000.png[bitdepth=1,compression=9]", 30000, 30000, 1, true},
};

// Runs this test in a child process with `job` in its environment; returns its exit code and peak
// memory. The parent never starts libvips, so the child's peak is its own (a spawned child's peak
// starts from its parent's).
std::pair<int, long> runChild(const std::string& job) {
  const std::string env = "K4_WALLPAPER_CHILD=" + job;
  std::vector<char*> childEnv;
  for (char** e = environ; *e; ++e) childEnv.push_back(*e);
  childEnv.push_back(const_cast<char*>(env.c_str()));
  childEnv.push_back(nullptr);
  std::string filter = "--gtest_filter=WallpaperLimits.LargePicturesConvertWithinTheMemoryBudgetOrAreRefused";
  char* argv[] = {const_cast<char*>("/proc/self/exe"), filter.data(), nullptr};
  pid_t child = 0;
  if (posix_spawn(&child, "/proc/self/exe", nullptr, nullptr, argv, childEnv.data()) != 0) return {-1, 0};
  int status = 0;
  rusage usage{};
  if (wait4(child, &status, 0, &usage) != child || !WIFEXITED(status)) return {-1, 0};
  return {WEXITSTATUS(status), usage.ru_maxrss};
}

// In the child: "write INDEX FILE" makes the picture, "convert FILE" converts it.
[[noreturn]] void childJob(const std::string& job) {
  if (job.starts_with("convert ")) {
    auto result = VipsWallpaper::convert(std::filesystem::path(job.substr(8)));
    std::_Exit(std::holds_alternative<std::vector<std::uint8_t>>(result) ? 0 : 3);
  }
  if (job.starts_with("frame ")) {
    // Opened for framing, the working copy is held while a zoomed frame is drawn from it.
    auto opened = wp::FramedPicture::open(std::filesystem::path(job.substr(6)));
    auto* picture = std::get_if<std::shared_ptr<const wp::FramedPicture>>(&opened);
    if (!picture) std::_Exit(3);
    wp::Frame frame = (*picture)->geometry().defaultFrame();
    frame.zoom = wp::kMaxZoom;
    if ((*picture)->geometry().clamp(frame)) std::_Exit(5);
    std::_Exit((*picture)->render(frame).size() == wp::kBytes ? 0 : 6);
  }
  const std::size_t space = job.find(' ', 6);
  const BigCase& c = kBigCases[std::stoi(job.substr(6, space - 6))];
  VipsImage* black = nullptr;
  const bool ok = VIPS_INIT("k4-tests") == 0 && vips_black(&black, c.width, c.height, "bands", c.bands, nullptr) == 0 &&
                  vips_image_write_to_file(black, job.substr(space + 1).c_str(), nullptr) == 0;
  std::_Exit(ok ? 0 : 4);
}

// Large pictures are judged from their header: those whose decoder fits in the memory budget
// convert, the others are refused before any pixel is decoded.
TEST(WallpaperLimits, LargePicturesConvertWithinTheMemoryBudgetOrAreRefused) {
  if (const char* job = std::getenv("K4_WALLPAPER_CHILD")) childJob(job);
  TempDir dir;
  for (std::size_t i = 0; i < std::size(kBigCases); ++i) {
    const std::string name = kBigCases[i].name;
    const std::string file = (dir.path() / name.substr(0, name.find('['))).string();
    ASSERT_EQ(runChild("write " + std::to_string(i) + " " + (dir.path() / name).string()).first, 0) << name;
    const auto [code, peakKb] = runChild("convert " + file);
    EXPECT_EQ(code, kBigCases[i].converts ? 0 : 3) << name;
    EXPECT_LT(peakKb, 256 * 1024) << name << ": peak kB";
    const auto [framed, framedPeakKb] = runChild("frame " + file);
    EXPECT_EQ(framed, kBigCases[i].converts ? 0 : 3) << name << " opened for framing";
    // Opening for framing decodes twice (the one-shot conversion, then the working copy). Under
    // AddressSanitizer the first decode's freed blocks stay in its quarantine, so the peak would
    // add both; only a plain build shows what the application holds.
    if (!kSanitized) EXPECT_LT(framedPeakKb, 256 * 1024) << name << ": peak kB with the working copy held";
    std::filesystem::remove(file);
  }
}

}  // namespace
