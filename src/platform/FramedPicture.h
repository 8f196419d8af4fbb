#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>
#include <variant>
#include <vector>

#include "platform/FrameGeometry.h"
#include "platform/VipsWallpaper.h"

namespace k4::wallpaper {

/// A picture opened for framing: decoded once into a working copy (upright, sRGB, premultiplied
/// RGBA, large enough for the deepest zoom where memory allows, with halved copies below it), from
/// which any frame is drawn in a few milliseconds, and the default frame's pixels exactly as the
/// one-shot conversion makes them. Immutable once opened, so frames may be drawn on any thread.
class FramedPicture {
 public:
  using Opened = std::variant<std::shared_ptr<const FramedPicture>, WallpaperError>;

  /// At most this many pixels in the working copy (4 bytes each): with the decoder's 192 MiB and
  /// libvips' own needs, opening stays below 256 MB.
  static constexpr std::uint64_t kMaxCopyPixels = 6'000'000;

  /// The same files, the same checks and the same errors as the one-shot conversion.
  static Opened open(const std::filesystem::path& file);

  const FrameGeometry& geometry() const { return geometry_; }
  std::uint64_t fileBytes() const { return fileBytes_; }
  int copyWidth() const { return levels_.front().width; }
  int copyHeight() const { return levels_.front().height; }
  std::size_t copyBytes() const;
  const std::vector<std::uint8_t>& defaultPixels() const { return defaultPixels_; }

  /// The 240 x 112 RGBA wallpaper for a frame that geometry().clamp() accepted: the default frame
  /// gives defaultPixels(), any other is drawn from the working copy.
  std::vector<std::uint8_t> render(const Frame& frame) const;
  /// Draws from the working copy whatever the frame (the default one too).
  std::vector<std::uint8_t> renderFromCopy(const Frame& frame) const;

  /// One level of the working copy: premultiplied RGBA bytes, and how its pixels relate to the
  /// upright picture's (level coordinate = upright coordinate * scale + offset, per axis).
  struct Level {
    int width = 0, height = 0;
    AxisMap across, down;
    std::vector<std::uint8_t> rgba;
  };

  FramedPicture(FrameGeometry geometry, std::vector<Level> levels, std::vector<std::uint8_t> defaultPixels,
                std::uint64_t fileBytes);

 private:
  FrameGeometry geometry_;
  std::vector<Level> levels_;  // finest first, each half the one before
  std::vector<std::uint8_t> defaultPixels_;
  std::uint64_t fileBytes_ = 0;
};

}  // namespace k4::wallpaper
