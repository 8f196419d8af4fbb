/*
 * Checks the arithmetic that puts a picture on the 240 x 112 canvas from a frame: quarter turns, a
 * zoom relative to filling, a centre and a fit flag. A frame goes through clamp() first, which
 * returns a reason when it refuses and otherwise corrects the frame in place. place() then turns
 * the corrected frame into the drawn rectangle and the part of the picture that shows.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <optional>

#include "platform/AspectFill.h"
#include "platform/FrameGeometry.h"

namespace {

namespace wp = k4::wallpaper;

// The default frame lands on exactly today's aspect-fill rectangle, whatever the picture's shape.
TEST(FrameGeometry, DefaultFrameIsTodaysAspectFill) {
  // Filling takes the larger of 240/width and 112/height, so the shapes cover both outcomes: 100 x
  // 500 gives 2.4 against 0.224, 60000 x 300 gives 0.004 against 0.373.
  const int sizes[][2] = {{480, 224}, {1000, 1000}, {100, 500}, {3000, 1400}, {6000, 4000}, {1, 1}, {60000, 300}};
  for (const auto& size : sizes) {
    const wp::FrameGeometry geometry(size[0], size[1]);
    wp::Frame frame = geometry.defaultFrame();
    ASSERT_FALSE(geometry.clamp(frame)) << size[0] << " x " << size[1];
    EXPECT_EQ(frame, geometry.defaultFrame()) << "clamping moves nothing";
    const wp::Placement p = geometry.place(frame);
    const wp::FillGeometry fill = wp::fillGeometry(size[0], size[1]);
    // Compared exactly, without a tolerance: reordering the floating-point steps on one side can
    // fail these checks even where the formula stays the same.
    EXPECT_EQ(p.x, fill.x) << size[0] << " x " << size[1];
    EXPECT_EQ(p.y, fill.y) << size[0] << " x " << size[1];
    EXPECT_EQ(p.width, fill.scale * fill.reducedWidth);
    EXPECT_EQ(p.height, fill.scale * fill.reducedHeight);
  }
}

struct Case {
  const char* what;
  int width, height;
  wp::Frame frame;
  // After clamping: the centre; then the placement and the part of the turned picture shown.
  double centreX, centreY;
  // The whole turned picture in canvas pixels, so x and y go negative once it overhangs. At zoom
  // 8, 480 x 224 has scale 0.5 * 8 = 4 and x = 120 - 240 * 4 = -840.
  double x, y, w, h;
  // The visible part in pixels of the turned picture: at that scale of 4 it starts at 840 / 4 =
  // 210 and is 240 / 4 = 60 wide.
  double shownX, shownY, shownW, shownH;
};

// The centre is given in pixels of the picture after turning. Nothing is checked here, so the
// refusal table can build impossible frames with it too.
wp::Frame frame(int turns, double zoom, double cx, double cy, bool fit = false) {
  wp::Frame f;
  f.turns = turns;
  f.zoom = zoom;
  f.centreX = cx;
  f.centreY = cy;
  f.fit = fit;
  return f;
}

TEST(FrameGeometry, PlacesZoomedDraggedTurnedAndFittedFrames) {
  const double fitZoom = 0.224 / 2.4;  // 100 x 500: fit scale 112/500 against fill scale 240/100
  // The centre must stay half a visible part away from each edge. At zoom 2 the 480 x 224 picture
  // has scale 1 and shows 240 x 112, so a centre of 0, 0 moves to 120, 56. Where the picture is
  // narrower than the canvas, that axis is centred instead.
  const Case cases[] = {
      {"zoom 2 on the top-left quarter", 480, 224, frame(0, 2, 120, 56), 120, 56, 0, 0, 480, 224, 0, 0, 240, 112},
      {"dragged past the top-left corner stops at it", 480, 224, frame(0, 2, 0, 0), 120, 56, 0, 0, 480, 224, 0, 0, 240, 112},
      {"dragged past the bottom-right corner stops at it", 480, 224, frame(0, 2, 480, 224), 360, 168, -240, -112, 480, 224, 240, 112, 240, 112},
      {"at zoom 1 nothing can move", 480, 224, frame(0, 1, 10, 200), 240, 112, 0, 0, 240, 112, 0, 0, 480, 224},
      {"zoom 8 in the middle", 480, 224, frame(0, 8, 240, 112), 240, 112, -840, -392, 1920, 896, 210, 98, 60, 28},
      {"a square dragged up as far as it goes", 1000, 1000, frame(0, 1, 500, 0), 500, 233.33333333333334, 0, 0, 240, 240, 0, 0, 1000, 466.66666666666669},
      {"a square turned half-way is placed as unturned", 1000, 1000, frame(2, 1, 500, 500), 500, 500, 0, -64, 240, 240, 0, 266.66666666666669, 1000, 466.66666666666663},
      {"a wide picture turned a quarter: 224 x 480", 480, 224, frame(1, 1, 112, 240), 112, 240, 0, -201.14285714285717, 240, 514.28571428571433, 0, 187.73333333333332, 224, 104.53333333333333},
      {"three quarters, dragged to the bottom", 480, 224, frame(3, 1, 112, 480), 112, 427.73333333333335, 0, -402.28571428571433, 240, 514.28571428571433, 0, 375.46666666666664, 224, 104.53333333333336},
      {"a portrait filling", 100, 500, frame(0, 1, 50, 250), 50, 250, 0, -544, 240, 1200, 0, 226.66666666666666, 100, 46.666666666666686},
      {"a portrait fitted whole, bars left and right", 100, 500, frame(0, fitZoom, 50, 250, true), 50, 250, 108.8, 0, 22.4, 112, 0, 0, 100, 500},
      {"fitted and dragged: the picture stays centred", 100, 500, frame(0, fitZoom, 0, 0, true), 50, 250, 108.8, 0, 22.4, 112, 0, 0, 100, 500},
      {"fitted but zoomed in: drags up and down only", 100, 500, frame(0, 0.5, 0, 0, true), 50, 46.666666666666664, 60, 0, 120, 600, 0, 0, 100, 93.333333333333329},
  };
  for (const Case& c : cases) {
    const wp::FrameGeometry geometry(c.width, c.height);
    // A copy, because clamp() writes the corrected centre into its argument and the table is
    // const.
    wp::Frame f = c.frame;
    ASSERT_FALSE(geometry.clamp(f)) << c.what;
    const wp::Placement p = geometry.place(f);
    constexpr double kTolerance = 1e-9;
    EXPECT_NEAR(f.centreX, c.centreX, kTolerance) << c.what;
    EXPECT_NEAR(f.centreY, c.centreY, kTolerance) << c.what;
    EXPECT_NEAR(p.x, c.x, kTolerance) << c.what;
    EXPECT_NEAR(p.y, c.y, kTolerance) << c.what;
    EXPECT_NEAR(p.width, c.w, kTolerance) << c.what;
    EXPECT_NEAR(p.height, c.h, kTolerance) << c.what;
    EXPECT_NEAR(p.shownX, c.shownX, kTolerance) << c.what;
    EXPECT_NEAR(p.shownY, c.shownY, kTolerance) << c.what;
    EXPECT_NEAR(p.shownWidth, c.shownW, kTolerance) << c.what;
    EXPECT_NEAR(p.shownHeight, c.shownH, kTolerance) << c.what;
  }
}

TEST(FrameGeometry, ZoomLimitsFollowTheModeAndTheTurn) {
  const wp::FrameGeometry portrait(100, 500);
  // Filling is the unit of zoom, so without fit the lower limit is 1 whatever the shape.
  EXPECT_EQ(portrait.minZoom(frame(0, 1, 50, 250)), 1.0);
  EXPECT_NEAR(portrait.minZoom(frame(0, 1, 50, 250, true)), 0.224 / 2.4, 1e-12);
  // Turned a quarter, 500 x 100 fits by its width: 240/500 against the fill scale 112/100.
  EXPECT_NEAR(portrait.minZoom(frame(1, 1, 250, 50, true)), 0.48 / 1.12, 1e-12);
  // A picture of the wallpaper's own shape shows whole when it fills: fitting cannot go lower.
  EXPECT_EQ(wp::FrameGeometry(480, 224).minZoom(frame(0, 1, 240, 112, true)), 1.0);
  // Ends of the range, within a rounding hair, are the ends themselves.
  wp::Frame deepest = frame(0, wp::kMaxZoom * (1 + 1e-12), 50, 250);
  // The hair of tolerance is tiny: 8.01 is refused in the next test.
  EXPECT_FALSE(portrait.clamp(deepest));
  EXPECT_EQ(deepest.zoom, wp::kMaxZoom);
}

TEST(FrameGeometry, RefusesFramesThatMakeNoSense) {
  const double nan = std::numeric_limits<double>::quiet_NaN();
  const double inf = std::numeric_limits<double>::infinity();
  // A centre inside the picture but too near an edge is moved, as the placement table shows; one
  // outside the picture is refused.
  const struct {
    const char* what;
    wp::Frame frame;
  } refused[] = {
      {"zoom below fill", frame(0, 0.99, 240, 112)},
      {"zoom below fit", frame(0, 0.05, 50, 250, true)},
      {"zoom beyond the deepest", frame(0, 8.01, 240, 112)},
      {"zoom 0", frame(0, 0, 240, 112)},
      {"zoom NaN", frame(0, nan, 240, 112)},
      {"centre NaN", frame(0, 1, nan, 112)},
      {"centre infinite", frame(0, 1, 240, inf)},
      {"centre left of the picture", frame(0, 2, -1, 112)},
      {"centre below the picture", frame(0, 2, 240, 224.5)},
      {"a turn of four quarters", frame(4, 1, 240, 112)},
      {"a negative turn", frame(-1, 1, 240, 112)},
      // Turned a quarter the picture is 224 x 480: x = 300 is outside it.
      {"centre outside the turned picture", frame(1, 1, 300, 112)},
  };
  const wp::FrameGeometry wide(480, 224);
  const wp::FrameGeometry portrait(100, 500);
  for (const auto& c : refused) {
    wp::Frame f = c.frame;
    // The fit row needs the portrait, whose limit is about 0.093, so 0.05 falls just short. The
    // wide picture's limit is 1 even when fitted.
    const auto reason = (c.frame.fit ? portrait : wide).clamp(f);
    EXPECT_TRUE(reason.has_value()) << c.what;
  }
}

}  // namespace
