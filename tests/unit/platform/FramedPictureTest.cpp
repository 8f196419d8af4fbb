#include <gtest/gtest.h>
#include <sys/stat.h>
#include <vips/vips.h>

#include <cmath>
#include <functional>
#include <random>
#include <string>
#include <variant>
#include <vector>

#include "platform/FramedPicture.h"
#include "platform/VipsWallpaper.h"
#include "PictureFiles.h"
#include "TestSupport.h"

namespace {

namespace wp = k4::wallpaper;
using k4::test::TempDir;
using k4::test::writePicture;
using Rgb = std::array<int, 3>;

std::shared_ptr<const wp::FramedPicture> openOk(const std::filesystem::path& file) {
  auto opened = wp::FramedPicture::open(file);
  if (auto* error = std::get_if<k4::WallpaperError>(&opened)) {
    ADD_FAILURE() << file << ": " << error->code();
    return nullptr;
  }
  return std::get<std::shared_ptr<const wp::FramedPicture>>(opened);
}

double psnr(const std::vector<std::uint8_t>& a, const std::vector<std::uint8_t>& b) {
  double sum = 0;
  for (std::size_t i = 0; i < a.size(); ++i) sum += (a[i] - b[i]) * (a[i] - b[i]);
  return sum == 0 ? 99 : 10 * std::log10(255.0 * 255.0 / (sum / a.size()));
}

Rgb at(const std::vector<std::uint8_t>& canvas, int x, int y) {
  const std::uint8_t* p = &canvas[(static_cast<std::size_t>(y) * wp::kWidth + x) * 4];
  return {p[0], p[1], p[2]};
}

std::vector<std::uint8_t> smooth(int x, int y) {
  // Gradients with detail in both directions: a wrong placement, turn or scale shows at once.
  return {static_cast<std::uint8_t>((x * 7 + y) % 256), static_cast<std::uint8_t>((y * 5) % 256),
          static_cast<std::uint8_t>(128 + 100 * std::sin(x / 23.0) * std::cos(y / 17.0))};
}

// The default frame is today's conversion, byte for byte; drawn from the working copy instead it
// comes close, which shows that the copy lies where the conversion places the picture (orientation,
// shrink-on-load, alpha, the format's own scaling).
TEST(FramedPicture, DefaultFrameIsTodaysConversionAndTheCopyAgrees) {
  TempDir dir;
  const struct {
    const char* name;
    int width, height, bands, orientation;
  } pictures[] = {
      {"wide.jpg", 6000, 4000, 3, 1}, {"square.png", 1000, 1000, 4, 1}, {"portrait.webp", 100, 500, 3, 1},
      {"turned.jpg", 3000, 1400, 3, 6}, {"small.gif", 480, 224, 3, 1}, {"mirrored.png", 640, 480, 3, 7},
  };
  for (const auto& p : pictures) {
    const auto file = dir.path() / p.name;
    writePicture(file, p.width, p.height, p.bands, [&](int x, int y) {
      auto px = smooth(x, y);
      if (p.bands == 4) px.push_back(static_cast<std::uint8_t>(x < p.width / 3 ? 0 : 200));
      return px;
    }, p.orientation);
    const auto picture = openOk(file);
    ASSERT_TRUE(picture) << p.name;
    const auto today = std::get<std::vector<std::uint8_t>>(k4::VipsWallpaper::convert(file));
    const wp::Frame frame = picture->geometry().defaultFrame();
    EXPECT_EQ(picture->render(frame), today) << p.name;
    EXPECT_GT(psnr(picture->renderFromCopy(frame), today), 36.0) << p.name;
  }
}

// A 480 x 224 picture in four coloured quarters: where each quarter lands tells the frame apart.
class Quarters : public ::testing::Test {
 protected:
  static constexpr Rgb kRed{255, 0, 0}, kGreen{0, 255, 0}, kBlue{0, 0, 255}, kYellow{255, 255, 0};
  void SetUp() override {
    writePicture(dir.path() / "quarters.png", 480, 224, 3, [](int x, int y) {
      const Rgb& c = y < 112 ? (x < 240 ? kRed : kGreen) : (x < 240 ? kBlue : kYellow);
      return std::vector<std::uint8_t>{static_cast<std::uint8_t>(c[0]), static_cast<std::uint8_t>(c[1]),
                                       static_cast<std::uint8_t>(c[2])};
    });
    picture = openOk(dir.path() / "quarters.png");
    ASSERT_TRUE(picture);
  }
  std::vector<std::uint8_t> draw(int turns, double zoom, double cx, double cy) {
    wp::Frame frame;
    frame.turns = turns;
    frame.zoom = zoom;
    frame.centreX = cx;
    frame.centreY = cy;
    EXPECT_FALSE(picture->geometry().clamp(frame));
    return picture->render(frame);
  }
  TempDir dir;
  std::shared_ptr<const wp::FramedPicture> picture;
};

void expectColour(const std::vector<std::uint8_t>& canvas, int x, int y, Rgb want, const char* what) {
  const Rgb got = at(canvas, x, y);
  for (int c = 0; c < 3; ++c) EXPECT_NEAR(got[c], want[c], 2) << what << " at " << x << "," << y;
}

TEST_F(Quarters, ZoomAndDragShowTheChosenPart) {
  const auto topLeft = draw(0, 2, 120, 56);
  for (const auto [x, y] : {std::pair{20, 20}, {200, 90}, {120, 56}}) expectColour(topLeft, x, y, kRed, "top-left quarter");
  const auto bottomRight = draw(0, 2, 360, 168);
  expectColour(bottomRight, 120, 56, kYellow, "bottom-right quarter");
  // Zoom 4 around the middle: the four quarters meet at the canvas centre, each 120 x 56.
  const auto middle = draw(0, 4, 240, 112);
  expectColour(middle, 60, 28, kRed, "zoom 4");
  expectColour(middle, 180, 28, kGreen, "zoom 4");
  expectColour(middle, 60, 84, kBlue, "zoom 4");
  expectColour(middle, 180, 84, kYellow, "zoom 4");
}

TEST_F(Quarters, QuarterTurnsMoveTheQuartersRound) {
  const struct {
    int turns;
    double cx, cy;
    Rgb topLeft, topRight, bottomLeft, bottomRight;
  } turns[] = {
      // Turned clockwise, the left column becomes the top row: the bottom-left quarter goes to
      // the top left. Quarter turns show the middle band of the 224 x 480 picture.
      {1, 112, 240, kBlue, kRed, kYellow, kGreen},
      {2, 240, 112, kYellow, kBlue, kGreen, kRed},
      {3, 112, 240, kGreen, kYellow, kRed, kBlue},
  };
  for (const auto& t : turns) {
    const auto canvas = draw(t.turns, 1, t.cx, t.cy);
    expectColour(canvas, 60, 20, t.topLeft, "top left");
    expectColour(canvas, 180, 20, t.topRight, "top right");
    expectColour(canvas, 60, 90, t.bottomLeft, "bottom left");
    expectColour(canvas, 180, 90, t.bottomRight, "bottom right");
  }
}

TEST(FramedPicture, FittingShowsTheWholePictureBetweenBarsOfTheChosenColour) {
  TempDir dir;
  // A red portrait whose lower half is fully transparent: the bars' colour shows there too.
  writePicture(dir.path() / "portrait.png", 100, 500, 4, [](int, int y) {
    return std::vector<std::uint8_t>{255, 0, 0, static_cast<std::uint8_t>(y < 250 ? 255 : 0)};
  });
  const auto picture = openOk(dir.path() / "portrait.png");
  ASSERT_TRUE(picture);
  wp::Frame frame = picture->geometry().defaultFrame();
  frame.fit = true;
  frame.zoom = picture->geometry().minZoom(frame);
  frame.bar = {0, 0, 255};
  ASSERT_FALSE(picture->geometry().clamp(frame));
  const auto canvas = picture->render(frame);
  // The picture is 22.4 pixels wide from x = 108.8: bars on both sides, the picture between.
  for (int y : {5, 50}) {
    expectColour(canvas, 0, y, {0, 0, 255}, "left bar");
    expectColour(canvas, 107, y, {0, 0, 255}, "left bar");
    expectColour(canvas, 120, y, {255, 0, 0}, "picture");
    expectColour(canvas, 132, y, {0, 0, 255}, "right bar");
    expectColour(canvas, 239, y, {0, 0, 255}, "right bar");
  }
  expectColour(canvas, 120, 100, {0, 0, 255}, "through the transparent half");
  for (std::size_t i = 3; i < canvas.size(); i += 4) ASSERT_EQ(canvas[i], 255);
}

TEST(FramedPicture, RefusesWhatTheConversionRefuses) {
  TempDir dir;
  const auto text = dir.path() / "notes.png";
  std::ofstream(text) << "not a picture";
  const auto fifo = dir.path() / "pipe.jpg";
  ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
  for (const auto& file : {text, fifo, dir.path(), dir.path() / "missing.png"}) {
    auto opened = wp::FramedPicture::open(file);
    ASSERT_TRUE(std::holds_alternative<k4::WallpaperError>(opened)) << file;
    EXPECT_EQ(std::get<k4::WallpaperError>(opened).code(), "IMG_DECODE") << file;
  }
}

}  // namespace

namespace {

// Any frame the geometry accepts draws, whatever the picture's shape: tiny, a long strip, odd
// sizes, turned and fitted, at the ends of the zoom range and the drag limits (under the
// sanitizers this is where a tap or a row outside the copy would show).
TEST(FramedPicture, EveryAcceptedFrameDrawsOnEveryShape) {
  TempDir dir;
  const int shapes[][2] = {{1, 1}, {3, 2}, {240, 112}, {4000, 30}, {25, 2000}, {641, 479}};
  std::mt19937 rng(33);
  std::uniform_real_distribution<double> unit(0, 1);
  for (const auto& shape : shapes) {
    const auto file = dir.path() / ("shape-" + std::to_string(shape[0]) + "x" + std::to_string(shape[1]) + ".png");
    writePicture(file, shape[0], shape[1], 3, smooth);
    const auto picture = openOk(file);
    ASSERT_TRUE(picture) << file;
    const auto& geometry = picture->geometry();
    for (int i = 0; i < 40; ++i) {
      wp::Frame frame = geometry.defaultFrame();
      frame.turns = i % 4;
      frame.fit = i % 3 == 0;
      const double least = geometry.minZoom(frame);
      // Both ends of the range now and then, anything between otherwise.
      frame.zoom = i % 5 == 0 ? least : i % 5 == 1 ? wp::kMaxZoom : least * std::pow(wp::kMaxZoom / least, unit(rng));
      const bool across = frame.turns % 2;
      frame.centreX = (i % 7 == 0 ? 0 : unit(rng)) * (across ? geometry.height() : geometry.width());
      frame.centreY = (i % 7 == 1 ? 1 : unit(rng)) * (across ? geometry.width() : geometry.height());
      ASSERT_FALSE(geometry.clamp(frame)) << file << " frame " << i;
      const auto canvas = picture->render(frame);
      ASSERT_EQ(canvas.size(), static_cast<std::size_t>(wp::kBytes));
      for (std::size_t a = 3; a < canvas.size(); a += 4) ASSERT_EQ(canvas[a], 255);
    }
  }
}

}  // namespace
