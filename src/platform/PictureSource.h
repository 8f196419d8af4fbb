#pragma once

#include <vips/vips.h>

#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <utility>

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

}  // namespace k4::wallpaper
