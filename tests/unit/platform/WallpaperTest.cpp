#include <gtest/gtest.h>
#include <sys/stat.h>
#include <vips/vips.h>

#include <cmath>
#include <functional>
#include <string>
#include <variant>
#include <vector>

#include "common/Base64.h"
#include "platform/AspectFill.h"
#include "platform/VipsWallpaper.h"
#include "PictureFiles.h"
#include "TestSupport.h"

namespace {

using k4::VipsWallpaper;
using k4::WallpaperError;
using k4::test::TempDir;
using k4::test::writePicture;
namespace wp = k4::wallpaper;

std::vector<std::uint8_t> convertOk(const std::filesystem::path& file) {
  auto result = VipsWallpaper::convert(file);
  if (auto* error = std::get_if<WallpaperError>(&result)) {
    ADD_FAILURE() << file << ": " << error->code();
    return std::vector<std::uint8_t>(wp::kBytes);
  }
  return std::get<std::vector<std::uint8_t>>(std::move(result));
}

const std::uint8_t* at(const std::vector<std::uint8_t>& canvas, int x, int y) {
  return &canvas[(static_cast<std::size_t>(y) * wp::kWidth + x) * 4];
}

TEST(WallpaperGeometry, ScalesToFillFromTheReducedSize) {
  struct Case {
    int width, height, reducedWidth, reducedHeight;
    double scale, x, y;
  };
  const Case cases[] = {
      {480, 224, 480, 224, 0.5, 0, 0},
      {1000, 1000, 1000, 1000, 0.24, 0, -64},
      {100, 500, 100, 500, 2.4, 0, -544},
      {3000, 1400, 1024, 478, 0.234375, 0, (112 - 0.234375 * 478) / 2},
      {1024, 1024, 1024, 1024, 0.234375, 0, -64},
      {240, 112, 240, 112, 1, 0, 0},
      {30000, 10, 1024, 1, 112, (240 - 112.0 * 1024) / 2, 0},
  };
  for (const auto& c : cases) {
    const auto g = wp::fillGeometry(c.width, c.height);
    EXPECT_EQ(g.reducedWidth, c.reducedWidth) << c.width << "x" << c.height;
    EXPECT_EQ(g.reducedHeight, c.reducedHeight) << c.width << "x" << c.height;
    EXPECT_DOUBLE_EQ(g.scale, c.scale) << c.width << "x" << c.height;
    EXPECT_DOUBLE_EQ(g.x, c.x) << c.width << "x" << c.height;
    EXPECT_DOUBLE_EQ(g.y, c.y) << c.width << "x" << c.height;
  }
}

// A step edge that lands exactly on a pixel boundary of the canvas gives two neighbouring rows (or
// columns) that mirror each other around mid-grey. Half a pixel off, both would be far from that.
void expectEdgeBetween(const std::vector<std::uint8_t>& canvas, bool vertical, int boundary, int channel,
                       int tolerance, const std::string& what) {
  const int lines = vertical ? wp::kHeight : wp::kWidth;
  for (int i = 0; i < lines; i += 7) {
    const int before = vertical ? at(canvas, boundary - 1, i)[channel] : at(canvas, i, boundary - 1)[channel];
    const int after = vertical ? at(canvas, boundary, i)[channel] : at(canvas, i, boundary)[channel];
    EXPECT_NEAR(before + after, 255, tolerance) << what << " line " << i;
    EXPECT_LT(before, 100) << what << " line " << i;
  }
}

struct PlacementCase {
  const char* file;
  int width, height;
  int edgeX, edgeY;        // source column / row where red / green turn on
  int canvasX, canvasY;    // where that edge must land; -1: not checked
  int tolerance;
};

TEST(WallpaperConversion, PlacesThePictureExactlyForEveryGeometry) {
  TempDir dir;
  const PlacementCase cases[] = {
      {"untouched.png", 480, 224, 240, 112, 120, 56, 2},
      {"square.png", 1000, 1000, 500, 300, 120, 8, 2},         // 64 rows lost at top and bottom
      {"portrait.png", 100, 500, 50, 240, 120, 32, 2},         // enlarged 2.4 times
      {"wide.png", 3000, 1400, 1500, -1, 120, -1, 2},          // through the 1024-pixel reduction
      {"wide.jpg[Q=98]", 3000, 1400, 1500, -1, 120, -1, 8},    // JPEG: shrunk inside the decoder
      {"square.webp[lossless]", 1000, 1000, 500, 300, 120, 8, 2},
      {"square.gif", 1000, 1000, 500, 300, 120, 8, 2},
      {"huge.jpg[Q=98]", 6000, 4000, 3000, 2000, 120, 56, 8},  // decoded at 1/8
  };
  for (const auto& c : cases) {
    const std::string target = (dir.path() / c.file).string();
    writePicture(target, c.width, c.height, 3, [&](int x, int y) {
      return std::vector<std::uint8_t>{std::uint8_t(c.edgeX >= 0 && x >= c.edgeX ? 255 : 0),
                                       std::uint8_t(c.edgeY >= 0 && y >= c.edgeY ? 255 : 0), 128};
    });
    const auto canvas = convertOk(target.substr(0, target.find('[')));
    ASSERT_EQ(canvas.size(), 107520u);
    if (c.canvasX >= 0) expectEdgeBetween(canvas, true, c.canvasX, 0, c.tolerance, c.file);
    if (c.canvasY >= 0) expectEdgeBetween(canvas, false, c.canvasY, 1, c.tolerance, c.file);
  }
}

TEST(WallpaperConversion, TransparencyBecomesWhiteAndEveryAlphaIsOpaque) {
  TempDir dir;
  const auto file = dir.path() / "alpha.png";
  // The transparent half is red underneath: none of that red may show.
  writePicture(file.string(), 200, 100, 4, [](int x, int) {
    return x < 100 ? std::vector<std::uint8_t>{255, 0, 0, 0} : std::vector<std::uint8_t>{0, 0, 255, 255};
  });
  const auto canvas = convertOk(file);
  for (int y = 0; y < wp::kHeight; ++y)
    for (int x = 0; x < wp::kWidth; ++x) {
      const auto* p = at(canvas, x, y);
      ASSERT_EQ(p[3], 255) << x << "," << y;
      ASSERT_NEAR(p[0], p[1], 1) << x << "," << y;
    }
  EXPECT_EQ(at(canvas, 0, 50)[0], 255);
  EXPECT_EQ(at(canvas, 0, 50)[2], 255);
  EXPECT_EQ(at(canvas, 239, 50)[0], 0);
  EXPECT_EQ(at(canvas, 239, 50)[2], 255);
}

TEST(WallpaperConversion, OrientationMetadataTurnsThePhotoUpright) {
  TempDir dir;
  // Stored landscape, left half black; orientation 6 shows it portrait with the black half on top.
  writePicture((dir.path() / "rotated.jpg").string(), 200, 100, 3, [](int x, int) {
    return std::vector<std::uint8_t>(3, x < 100 ? 0 : 255);
  }, 6);
  const auto canvas = convertOk(dir.path() / "rotated.jpg");
  // Upright 100 x 200: scale 2.4, drawn from y = -184, so the edge at row 100 lands on row 56.
  expectEdgeBetween(canvas, false, 56, 0, 10, "rotated");
  EXPECT_LT(at(canvas, 5, 20)[0], 10);
  EXPECT_LT(at(canvas, 235, 20)[0], 10);
  EXPECT_GT(at(canvas, 5, 100)[0], 245);
}

// For every orientation the stored picture, turned upright by libvips beforehand and saved without
// orientation, must give the same wallpaper: shrinking, cropping to the visible middle and turning
// upright all agree on where each pixel goes. The size is a multiple of every shrink factor, so that
// both go through the same pixel grid whichever way the picture is turned.
TEST(WallpaperConversion, EveryOrientationMatchesThePictureTurnedUprightBeforehand) {
  TempDir dir;
  const int width = 3008, height = 1000;
  const k4::test::PixelAt pattern = [](int x, int y) {
    const bool block = ((x / 300) + (y / 200)) % 2 == 0;
    return std::vector<std::uint8_t>{std::uint8_t(x * 255 / 3008), std::uint8_t(y * 255 / 1000),
                                     std::uint8_t(block ? 230 : 20)};
  };
  for (int orientation = 1; orientation <= 8; ++orientation) {
    const auto stored = dir.path() / ("stored-" + std::to_string(orientation) + ".jpg");
    writePicture(stored.string() + "[Q=100]", width, height, 3, pattern, orientation);
    VipsImage *in = nullptr, *upright = nullptr;
    ASSERT_NE(in = vips_image_new_from_file(stored.c_str(), nullptr), nullptr);
    ASSERT_EQ(vips_autorot(in, &upright, nullptr), 0);
    // Saved the same way, so that both go through the same decoder and shrink.
    const auto expectedFile = dir.path() / ("upright-" + std::to_string(orientation) + ".jpg");
    VipsImage* plain = nullptr;
    ASSERT_EQ(vips_copy(upright, &plain, nullptr), 0);
    vips_image_remove(plain, VIPS_META_ORIENTATION);
    ASSERT_EQ(vips_image_write_to_file(plain, (expectedFile.string() + "[Q=100]").c_str(), nullptr), 0);
    g_object_unref(plain);
    g_object_unref(in);
    g_object_unref(upright);

    const auto ours = convertOk(stored);
    const auto expected = convertOk(expectedFile);
    int worst = 0;
    double total = 0;
    for (std::size_t i = 0; i < ours.size(); ++i) {
      const int d = std::abs(int(ours[i]) - int(expected[i]));
      worst = std::max(worst, d);
      total += d;
    }
    EXPECT_LT(worst, 40) << "orientation " << orientation;
    EXPECT_LT(total / ours.size(), 1.5) << "orientation " << orientation;
  }
}

// Text, broken pictures, and formats that libvips could read but that are no pictures (CSV, matrix,
// its own format) or come through loaders kept out (PPM, PDF): all the decode code, none of them
// named in the log.
TEST(WallpaperConversion, WhatIsNotAPictureRejectsWithTheDecodeCode) {
  TempDir dir;
  writePicture((dir.path() / "good.jpg").string(), 400, 300, 3, [](int x, int y) {
    return std::vector<std::uint8_t>{std::uint8_t(x), std::uint8_t(y), std::uint8_t(x ^ y)};
  });
  std::ifstream in(dir.path() / "good.jpg", std::ios::binary);
  const std::string jpeg((std::istreambuf_iterator<char>(in)), {});
  // A 67-byte GIF whose frame claims a 30984 x 25970 canvas, which its decoder would allocate whole.
  const auto gifBomb = k4::base64::decodeStrict(
      "R0lGODlhCABDAQAAACH5BAUAAAAALAAAAAAIeXJlcwIHjI+py+0h+QQFAAAAACwAAAAACAAIAAACB4yPqcvtXQAAOw==");
  ASSERT_TRUE(gifBomb);
  writePicture((dir.path() / "native.v").string(), 40, 30, 3, [](int, int) { return std::vector<std::uint8_t>(3, 9); });
  ASSERT_EQ(mkfifo((dir.path() / "pipe.png").c_str(), 0600), 0);
  const std::filesystem::path cases[] = {
      dir.write("text.png", "just some text, not a picture\n"),
      dir.write("numbers.csv", "1,2,3\n4,5,6\n7,8,9\n"),
      dir.write("kernel.mat", "3 3\n1 2 1\n2 4 2\n1 2 1\n"),
      dir.write("grey.ppm", std::string("P5\n2 2\n255\n") + std::string(4, '\x40')),
      dir.write("page.pdf", "%PDF-1.4\n1 0 obj<</Type/Catalog/Pages 2 0 R>>endobj\n"
                            "2 0 obj<</Type/Pages/Kids[3 0 R]/Count 1>>endobj\n"
                            "3 0 obj<</Type/Page/Parent 2 0 R/MediaBox[0 0 300 200]>>endobj\n"
                            "trailer<</Root 1 0 R>>\n%%EOF\n"),
      dir.path() / "native.v",
      dir.write("bomb.gif", std::string(gifBomb->begin(), gifBomb->end())),
      dir.write("empty.png", ""),
      dir.write("truncated.jpg", jpeg.substr(0, jpeg.size() / 2)),
      dir.path() / "pipe.png",
      dir.path() / "missing.jpg",
      dir.path(),
  };
  testing::internal::CaptureStderr();
  for (const auto& file : cases) {
    auto result = VipsWallpaper::convert(file);
    ASSERT_TRUE(std::holds_alternative<WallpaperError>(result)) << file;
    EXPECT_EQ(std::get<WallpaperError>(result).code(), "IMG_DECODE") << file;
    EXPECT_EQ(std::get<WallpaperError>(result).message(), "图片解码失败") << file;
  }
  const std::string log = testing::internal::GetCapturedStderr();
  EXPECT_EQ(log.find(dir.path().string()), std::string::npos) << log;
  EXPECT_TRUE(std::holds_alternative<std::vector<std::uint8_t>>(VipsWallpaper::convert(dir.path() / "good.jpg")));
}

}  // namespace
