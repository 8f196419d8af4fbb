#include "platform/AspectFill.h"

#include <algorithm>
#include <cmath>

#include "platform/LanczosFilter.h"

// The resampling is done here rather than with libvips' resize and affine: the placement must be
// exact to a fraction of a pixel (unrounded origin, scale computed from the reduced size), and
// libvips' own operations each round or shift by half a pixel in their own way. The canvas is only
// 240 x 112, so the filter costs far less than decoding the picture.

namespace k4::wallpaper {
namespace {

// Output pixel i (centre i + 0.5) sits at canvas coordinate i + 0.5; `origin` and `scale` place the
// reduced picture on the canvas; `toSource` and `offset` take a reduced-picture coordinate to the
// source.
Taps makeTaps(int outputs, int sourceSize, double origin, double scale, double toSource, double offset) {
  const double step = toSource / scale;  // source pixels per output pixel
  return lanczosTaps(outputs, sourceSize, std::max(1.0, step), [&](int i) {
    return (i + 0.5 - origin) / scale * toSource + offset - 0.5;
  });
}

}  // namespace

FillGeometry fillGeometry(int width, int height) {
  FillGeometry g;
  g.reducedWidth = width;
  g.reducedHeight = height;
  const int longest = std::max(width, height);
  if (longest > kMaxDecodeSize) {
    const double factor = static_cast<double>(kMaxDecodeSize) / longest;
    g.reducedWidth = std::max(1, static_cast<int>(std::lround(width * factor)));
    g.reducedHeight = std::max(1, static_cast<int>(std::lround(height * factor)));
  }
  g.scale = std::max(static_cast<double>(kWidth) / g.reducedWidth, static_cast<double>(kHeight) / g.reducedHeight);
  g.x = (kWidth - g.scale * g.reducedWidth) / 2;
  g.y = (kHeight - g.scale * g.reducedHeight) / 2;
  return g;
}

std::vector<std::uint8_t> drawOverWhite(const PremultipliedImage& source, AxisMap acrossMap, AxisMap downMap,
                                        const FillGeometry& geometry, int originalWidth,
                                        int originalHeight) {
  const Taps across = makeTaps(kWidth, source.width, geometry.x, geometry.scale,
                               acrossMap.scale * originalWidth / geometry.reducedWidth, acrossMap.offset);
  const Taps down = makeTaps(kHeight, source.height, geometry.y, geometry.scale,
                             downMap.scale * originalHeight / geometry.reducedHeight, downMap.offset);

  // Only the source rows that some output row reads are filtered horizontally.
  const RowSpan rows = rowsRead(down, kHeight, source.height);
  const std::vector<float> horizontal = filterRows(source.rgba.data(), source.width, rows, across, kWidth);

  std::vector<std::uint8_t> canvas(kBytes);
  for (int y = 0; y < kHeight; ++y) {
    for (int x = 0; x < kWidth; ++x) {
      float acc[4];
      filterColumn(horizontal, rows, down, y, kWidth, x, acc);
      // Over opaque white: premultiplied colour plus white where the picture lets it through.
      const float alpha = std::clamp(acc[3], 0.0f, 255.0f);
      std::uint8_t* px = &canvas[(static_cast<std::size_t>(y) * kWidth + x) * 4];
      for (int c = 0; c < 3; ++c)
        px[c] = static_cast<std::uint8_t>(std::lround(std::clamp(acc[c] + (255.0f - alpha), 0.0f, 255.0f)));
      px[3] = 255;
    }
  }
  return canvas;
}

}  // namespace k4::wallpaper
