#pragma once

#include <cstdint>
#include <filesystem>
#include <span>
#include <string>
#include <variant>
#include <vector>

#include "common/Messages.h"

namespace k4 {

/// Why a picture could not become a wallpaper, as a catalogued failure (ImageDecode or
/// ImageContext); the script hears its code and text.
struct WallpaperError {
  MessageId id;

  std::string code() const { return messageCode(id); }
  std::string message() const { return messageText(id); }
};

/// Turns a picture into the device's 240 x 112 wallpaper: upright by its orientation metadata,
/// scaled to fill with the overflow cut off equally on both sides, over opaque white, as RGBA bytes
/// top row first (107,520 bytes, every alpha 255). Decoding uses libvips, for JPEG, PNG, WebP, GIF,
/// TIFF, HEIF/AVIF and SVG only: shrink-on-load where the format has it, sequential reading, so
/// memory stays bounded whatever the file. Thread-safe.
class VipsWallpaper {
 public:
  using Result = std::variant<std::vector<std::uint8_t>, WallpaperError>;

  /// Pictures may have at most this many pixels (SVG: at the size it is rendered at), however
  /// small their decoder's memory: beyond it, decoding takes too long to wait for.
  static constexpr std::uint64_t kMaxPixels = 1ull << 30;
  /// The memory a picture's decoder may hold at once (a progressive JPEG's coefficients, a GIF's
  /// canvas, ...), judged from the header: with libvips and the conversion itself, the peak stays
  /// below 256 MB.
  static constexpr std::uint64_t kMaxDecoderBytes = 192ull << 20;

  static Result convert(const std::filesystem::path& file);
  static Result convert(std::span<const std::uint8_t> bytes);

  static WallpaperError decodeError();
  static WallpaperError contextError();
};

}  // namespace k4
