// The wallpaper conversion on arbitrary bytes: never crashes; a success is always the full canvas
// with every pixel opaque, a failure always one of the two codes.
#include <cstdint>
#include <cstdlib>
#include <variant>

#include "platform/VipsWallpaper.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  auto result = k4::VipsWallpaper::convert(std::span<const std::uint8_t>(data, size));
  if (auto* pixels = std::get_if<std::vector<std::uint8_t>>(&result)) {
    if (pixels->size() != 107520) std::abort();
    for (std::size_t i = 3; i < pixels->size(); i += 4)
      if ((*pixels)[i] != 255) std::abort();
  } else {
    const auto code = std::get<k4::WallpaperError>(result).code();
    if (code != "IMG_DECODE" && code != "IMG_CTX") std::abort();
  }
  return 0;
}
