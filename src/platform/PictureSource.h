#pragma once

#include <vips/vips.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <type_traits>
#include <utility>
#include <vector>

#include "common/GlibPtr.h"

namespace k4::wallpaper {

/// libvips images and sources are GObjects: one owned reference each.
using Image = GObjectPtr<VipsImage>;

/// The picture formats a wallpaper may come from. Everything else libvips could read (CSV, matrix,
/// PDF, FITS, OpenSlide, ImageMagick, ...) is refused before any of its code runs.
enum class PictureFormat { Jpeg, Png, Webp, Gif, Tiff, Heif, Svg };

/// Starts libvips once per process and blocks every loader but the picture formats' ones.
bool initVips();

/// A picture opened by its bytes, never through its name: libvips would read a name ending in
/// "[...]" as load options. The format is sniffed from the content, not from the name.
struct PictureSource {
  GObjectPtr<VipsSource> source;
  PictureFormat format = PictureFormat::Jpeg;
  std::uint64_t fileBytes = 0;  // size of the file (0 for bytes already in memory)
  double webpHeldBytesPerPixel = 0;  // what libwebp holds per pixel of the original size

  /// A regular file only: a pipe or a device would block or never end.
  static std::optional<PictureSource> open(const std::filesystem::path& file);
  static std::optional<PictureSource> open(std::span<const std::uint8_t> bytes);
};

/// How the decoder is asked for the pixels.
struct LoadOptions {
  bool sequential = true;
  int jpegShrink = 1;  // 1, 2, 4 or 8: JPEG decodes at that fraction of its size
  double scale = 1;    // WebP and SVG decode (render) at this scale
};

/// Opens the picture lazily: only its header is read until pixels are asked for. A cut-off picture
/// fails instead of being padded with grey.
Image loadPicture(const PictureSource& picture, const LoadOptions& options);

/// The picture in sRGB (through its embedded profile when it has one), 8 bits, three bands and
/// maybe alpha. Still lazy; an empty image when libvips cannot convert it.
Image toSrgbWithAlpha(Image in);

/// The memory the format's decoder holds at once for this picture, judged from its header alone
/// (0 for decoders that work a few lines at a time): the coefficients of a progressive JPEG, the
/// whole picture for interlaced PNG, GIF, TIFF, HEIF and lossless WebP, and the file itself for
/// decoders that read it whole.
std::uint64_t decoderBytes(const PictureSource& picture, VipsImage* header, const LoadOptions& options);

/// Straight from decoded pixels in memory (8-bit or float, three bands, or four with `hasAlpha`)
/// to packed RGBA of `Channel` (bytes, or floats in 0..255), opaque where there is no alpha: one
/// pass, where libvips' cast and band join would each copy the picture once more. False for any
/// other layout.
template <typename Channel>
bool packRgba(VipsImage* image, bool hasAlpha, int& width, int& height, std::vector<Channel>& rgba) {
  const int bands = image->Bands;
  const bool uchar = image->BandFmt == VIPS_FORMAT_UCHAR;
  if (bands != (hasAlpha ? 4 : 3) || (!uchar && image->BandFmt != VIPS_FORMAT_FLOAT)) return false;
  width = image->Xsize;
  height = image->Ysize;
  rgba.resize(static_cast<std::size_t>(width) * height * 4);
  Channel* out = rgba.data();
  for (int y = 0; y < height; ++y) {
    const VipsPel* line = VIPS_IMAGE_ADDR(image, 0, y);
    const auto* floats = reinterpret_cast<const float*>(line);
    for (int x = 0; x < width; ++x, out += 4) {
      for (int c = 0; c < bands; ++c) {
        if (uchar) out[c] = line[x * bands + c];
        else if constexpr (std::is_same_v<Channel, float>) out[c] = floats[x * bands + c];
        else out[c] = static_cast<Channel>(std::lround(std::clamp(floats[x * bands + c], 0.0f, 255.0f)));
      }
      if (!hasAlpha) out[3] = 255;
    }
  }
  return true;
}

}  // namespace k4::wallpaper
