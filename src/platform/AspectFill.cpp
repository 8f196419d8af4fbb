#include "platform/AspectFill.h"

#include <algorithm>
#include <cmath>
#include <numbers>

// The resampling is done here rather than with libvips' resize and affine: the placement must be
// exact to a fraction of a pixel (unrounded origin, scale computed from the reduced size), and
// libvips' own operations each round or shift by half a pixel in their own way. The canvas is only
// 240 x 112, so the filter costs far less than decoding the picture.

namespace k4::wallpaper {
namespace {

constexpr double kLobes = 3.0;

double lanczos3(double x) {
  x = std::fabs(x);
  if (x < 1e-9) return 1.0;
  if (x >= kLobes) return 0.0;
  const double px = std::numbers::pi * x;
  return kLobes * std::sin(px) * std::sin(px / kLobes) / (px * px);
}

// For every output position along one axis: the first source index and the normalised weights.
struct Taps {
  std::vector<int> first;
  std::vector<int> count;
  std::vector<float> weights;
  int width = 0;  // weights per output position (padded)
};

// Output pixel i (centre i + 0.5) sits at canvas coordinate i + 0.5; `origin` and `scale` place the
// reduced picture on the canvas; `toSource` and `offset` take a reduced-picture coordinate to the
// source.
Taps makeTaps(int outputs, int sourceSize, double origin, double scale, double toSource, double offset) {
  const double step = toSource / scale;  // source pixels per output pixel
  const double support = std::max(1.0, step);
  const int width = static_cast<int>(std::ceil(kLobes * support)) * 2 + 2;
  Taps taps;
  taps.width = width;
  taps.first.resize(outputs);
  taps.count.resize(outputs);
  taps.weights.assign(static_cast<std::size_t>(outputs) * width, 0.0f);
  for (int i = 0; i < outputs; ++i) {
    const double centre = (i + 0.5 - origin) / scale * toSource + offset - 0.5;
    const int lo = static_cast<int>(std::ceil(centre - kLobes * support));
    const int hi = std::min(static_cast<int>(std::floor(centre + kLobes * support)), lo + width - 1);
    // Indices outside the picture take the nearest edge pixel; fold their weight onto it.
    const int first = std::clamp(lo, 0, sourceSize - 1);
    const int last = std::clamp(hi, 0, sourceSize - 1);
    float* w = &taps.weights[static_cast<std::size_t>(i) * width];
    double sum = 0;
    for (int j = lo; j <= hi; ++j) {
      const double weight = lanczos3((j - centre) / support);
      w[std::clamp(j, 0, sourceSize - 1) - first] += static_cast<float>(weight);
      sum += weight;
    }
    if (sum != 0)
      for (int k = 0; k <= last - first; ++k) w[k] = static_cast<float>(w[k] / sum);
    taps.first[i] = first;
    taps.count[i] = last - first + 1;
  }
  return taps;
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
  int rowLo = source.height, rowHi = -1;
  for (int y = 0; y < kHeight; ++y) {
    rowLo = std::min(rowLo, down.first[y]);
    rowHi = std::max(rowHi, down.first[y] + down.count[y] - 1);
  }
  const int rows = rowHi - rowLo + 1;
  std::vector<float> horizontal(static_cast<std::size_t>(rows) * kWidth * 4);
  for (int r = 0; r < rows; ++r) {
    const float* line = &source.rgba[static_cast<std::size_t>(rowLo + r) * source.width * 4];
    float* out = &horizontal[static_cast<std::size_t>(r) * kWidth * 4];
    for (int x = 0; x < kWidth; ++x) {
      const float* w = &across.weights[static_cast<std::size_t>(x) * across.width];
      const float* p = line + static_cast<std::size_t>(across.first[x]) * 4;
      float acc[4] = {0, 0, 0, 0};
      for (int k = 0; k < across.count[x]; ++k, p += 4)
        for (int c = 0; c < 4; ++c) acc[c] += w[k] * p[c];
      std::copy(acc, acc + 4, out + x * 4);
    }
  }

  std::vector<std::uint8_t> canvas(kBytes);
  for (int y = 0; y < kHeight; ++y) {
    const float* w = &down.weights[static_cast<std::size_t>(y) * down.width];
    for (int x = 0; x < kWidth; ++x) {
      float acc[4] = {0, 0, 0, 0};
      for (int k = 0; k < down.count[y]; ++k) {
        const float* p = &horizontal[(static_cast<std::size_t>(down.first[y] - rowLo + k) * kWidth + x) * 4];
        for (int c = 0; c < 4; ++c) acc[c] += w[k] * p[c];
      }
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
