#include "platform/FrameGeometry.h"

#include <algorithm>
#include <cmath>

namespace k4::wallpaper {
namespace {

// Zooms that arrive as text may have lost a last bit on the way: a hair outside the range is the
// range's own end.
constexpr double kZoomSlack = 1e-9;

struct Turned {
  int width, height;
  FillGeometry fill;
};

Turned turned(int width, int height, int turns) {
  const bool across = turns % 2 != 0;
  const int w = across ? height : width, h = across ? width : height;
  return {w, h, fillGeometry(w, h)};
}

// Where the canvas may look along one axis: the centre inside [half, size - half] when the picture
// is larger than the canvas there, the picture's middle otherwise.
double clampAxis(double centre, double size, double scaled, double canvas) {
  if (scaled <= canvas) return size / 2;
  const double half = canvas / 2 * size / scaled;
  return std::clamp(centre, half, size - half);
}

}  // namespace

FrameGeometry::FrameGeometry(int uprightWidth, int uprightHeight)
    : width_(std::max(1, uprightWidth)), height_(std::max(1, uprightHeight)) {}

Frame FrameGeometry::defaultFrame() const {
  Frame frame;
  frame.centreX = width_ / 2.0;
  frame.centreY = height_ / 2.0;
  return frame;
}

double FrameGeometry::minZoom(const Frame& frame) const {
  if (!frame.fit) return 1;
  const Turned t = turned(width_, height_, frame.turns);
  const double fitScale = std::min(static_cast<double>(kWidth) / t.fill.reducedWidth,
                                   static_cast<double>(kHeight) / t.fill.reducedHeight);
  return std::min(1.0, fitScale / t.fill.scale);
}

std::optional<std::string> FrameGeometry::clamp(Frame& frame) const {
  if (frame.turns < 0 || frame.turns > 3) return "the turn must be 0, 1, 2 or 3 quarter turns";
  if (!std::isfinite(frame.zoom) || !std::isfinite(frame.centreX) || !std::isfinite(frame.centreY))
    return "the frame's numbers must be finite";
  const double lowest = minZoom(frame);
  if (frame.zoom < lowest * (1 - kZoomSlack) || frame.zoom > kMaxZoom * (1 + kZoomSlack))
    return "the zoom is out of range";
  frame.zoom = std::clamp(frame.zoom, lowest, kMaxZoom);
  const Turned t = turned(width_, height_, frame.turns);
  if (frame.centreX < 0 || frame.centreX > t.width || frame.centreY < 0 || frame.centreY > t.height)
    return "the frame's centre is outside the picture";
  const Placement p = place(frame);
  frame.centreX = clampAxis(frame.centreX, t.width, p.width, kWidth);
  frame.centreY = clampAxis(frame.centreY, t.height, p.height, kHeight);
  return std::nullopt;
}

Placement FrameGeometry::place(const Frame& frame) const {
  const Turned t = turned(width_, height_, frame.turns);
  Placement p;
  p.turnedWidth = t.width;
  p.turnedHeight = t.height;
  // The scaled size comes from the reduced size, as in today's aspect fill, so that the default
  // frame lands on exactly the same unrounded rectangle.
  p.width = frame.zoom * t.fill.scale * t.fill.reducedWidth;
  p.height = frame.zoom * t.fill.scale * t.fill.reducedHeight;
  p.x = (kWidth - p.width) / 2 - (frame.centreX - t.width / 2.0) * (p.width / t.width);
  p.y = (kHeight - p.height) / 2 - (frame.centreY - t.height / 2.0) * (p.height / t.height);
  const double left = std::clamp(-p.x * t.width / p.width, 0.0, static_cast<double>(t.width));
  const double right = std::clamp((kWidth - p.x) * t.width / p.width, 0.0, static_cast<double>(t.width));
  const double top = std::clamp(-p.y * t.height / p.height, 0.0, static_cast<double>(t.height));
  const double bottom = std::clamp((kHeight - p.y) * t.height / p.height, 0.0, static_cast<double>(t.height));
  p.shownX = left;
  p.shownY = top;
  p.shownWidth = right - left;
  p.shownHeight = bottom - top;
  return p;
}

}  // namespace k4::wallpaper
