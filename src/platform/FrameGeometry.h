#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>

#include "platform/AspectFill.h"

namespace k4::wallpaper {

/// The deepest zoom offered, relative to the frame that just fills the wallpaper.
inline constexpr double kMaxZoom = 8.0;

/// What the user chose: how the picture is turned, how far it is zoomed, which point of it sits in
/// the middle of the wallpaper, and whether it may be smaller than the wallpaper (with bars).
struct Frame {
  int turns = 0;       ///< quarter turns clockwise, 0 to 3
  double zoom = 1;     ///< 1 = just fills the wallpaper (today's aspect fill), up to kMaxZoom
  double centreX = 0;  ///< in pixels of the turned picture at its full size
  double centreY = 0;
  bool fit = false;    ///< true: the zoom may go down to where the whole picture shows, with bars
  std::array<std::uint8_t, 3> bar{255, 255, 255};  ///< the bars' colour (and the background) when fitting

  bool operator==(const Frame&) const = default;
};

/// Where a frame puts the turned picture on the 240 x 112 canvas and what of it shows.
struct Placement {
  int turnedWidth = 0, turnedHeight = 0;
  double width = 0, height = 0;  ///< the turned picture's size on the canvas, in canvas pixels
  double x = 0, y = 0;           ///< its unrounded top-left corner on the canvas
  /// The part of the turned picture inside the canvas, in its own pixels.
  double shownX = 0, shownY = 0, shownWidth = 0, shownHeight = 0;
};

/// The framing rules for one upright picture: zoom limits, drag limits, quarter turns, fill or fit.
/// At the default frame (no turn, zoom 1, centred, fill) the placement is exactly today's aspect
/// fill: the scale from the size reduced to at most 1024 pixels, the origin unrounded and centred.
class FrameGeometry {
 public:
  FrameGeometry(int uprightWidth, int uprightHeight);

  int width() const { return width_; }
  int height() const { return height_; }

  /// The frame a picture opens with: centred, filling, no turn.
  Frame defaultFrame() const;
  /// The smallest zoom for `frame`'s turn and mode: 1 when filling, the zoom that shows the whole
  /// turned picture when fitting (never above 1).
  double minZoom(const Frame& frame) const;

  /// Checks a frame and moves its centre inside the drag limits: along an axis where the picture
  /// is larger than the canvas, the canvas may not leave the picture; along one where it is
  /// smaller, the picture stays centred. A frame that does not make sense (a turn other than 0 to
  /// 3, a zoom out of range, a centre outside the picture, numbers that are not finite) is refused
  /// with the reason, and nothing else is.
  std::optional<std::string> clamp(Frame& frame) const;

  /// The placement of a frame that `clamp` accepted.
  Placement place(const Frame& frame) const;

 private:
  int width_, height_;
};

}  // namespace k4::wallpaper
