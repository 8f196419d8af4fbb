#pragma once

#include <cstdint>
#include <vector>

namespace k4::wallpaper {

inline constexpr int kWidth = 240;
inline constexpr int kHeight = 112;
inline constexpr int kBytes = kWidth * kHeight * 4;
/// Pictures are reduced to at most this many pixels in width and height before they are placed.
inline constexpr int kMaxDecodeSize = 1024;

/// Where a picture lands on the 240 x 112 canvas: the size it has after the reduction to at most
/// 1024 pixels (never enlarged), the aspect-fill scale s = max(240 / w, 112 / h) from that size,
/// and the unrounded top-left corner of the scaled picture, centred so that the overflow is cut
/// off equally on both sides.
struct FillGeometry {
  int reducedWidth = 0;
  int reducedHeight = 0;
  double scale = 0;
  double x = 0;
  double y = 0;
};

/// The geometry for an upright picture of `width` x `height` pixels.
FillGeometry fillGeometry(int width, int height);

/// A picture in premultiplied RGBA, floats in 0..255, top row first.
struct PremultipliedImage {
  int width = 0;
  int height = 0;
  std::vector<float> rgba;
};

/// How one axis of the source relates to the same axis of the upright original: source coordinate
/// = original coordinate * scale + offset (both edges of pixel i are at i and i + 1).
struct AxisMap {
  double scale = 1;
  double offset = 0;
};

/// Draws `source` onto an opaque white 240 x 112 canvas as `geometry` places the upright original
/// of `originalWidth` x `originalHeight` pixels, and returns the canvas as straight RGBA bytes.
/// `source` may be a reduced, cropped copy of that original, related to it by `across` and `down`.
/// Resampling is a separable Lanczos-3 whose kernel widens with the reduction, so large reductions
/// do not alias.
std::vector<std::uint8_t> drawOverWhite(const PremultipliedImage& source, AxisMap across, AxisMap down,
                                        const FillGeometry& geometry, int originalWidth,
                                        int originalHeight);

}  // namespace k4::wallpaper
