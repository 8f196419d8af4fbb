#pragma once

#include <cstdint>
#include <filesystem>
#include <span>
#include <string>
#include <variant>
#include <vector>

namespace k4 {

/// Why a picture could not become a wallpaper: the code and the Chinese message for the script.
struct WallpaperError {
  std::string code;
  std::string message;
};

/// Turns a picture into the device's 240 x 112 wallpaper: upright by its orientation metadata,
/// scaled to fill with the overflow cut off equally on both sides, over opaque white, as RGBA bytes
/// top row first (107,520 bytes, every alpha 255). Decoding uses libvips: shrink-on-load where the
/// format has it, sequential reading, so memory stays bounded whatever the file. Thread-safe.
class VipsWallpaper {
 public:
  using Result = std::variant<std::vector<std::uint8_t>, WallpaperError>;

  /// Pictures that decode a few lines at a time (baseline JPEG, non-interlaced PNG) may have up to
  /// this many pixels; larger ones are refused from their header, before any pixel is decoded.
  static constexpr std::uint64_t kMaxPixels = 1ull << 30;
  /// A progressive JPEG's decoder holds every coefficient of the picture: refused beyond this many
  /// pixels (6000 x 4000).
  static constexpr std::uint64_t kMaxProgressivePixels = 24'000'000;
  /// Every other format's decoder holds the whole picture (at its shrunk size where the format can
  /// shrink while decoding), so it is refused beyond this many pixels: about 4900 x 3260.
  static constexpr std::uint64_t kMaxHeldPixels = 16'000'000;

  static Result convert(const std::filesystem::path& file);
  static Result convert(std::span<const std::uint8_t> bytes);

  static WallpaperError decodeError();
  static WallpaperError contextError();
};

}  // namespace k4
