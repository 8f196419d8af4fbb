/*
 * Builds normalised Lanczos-3 weights for one axis, then finds which source rows a set of vertical
 * taps touches. The vertical taps must therefore exist before rowsRead can limit the horizontal
 * pass.
 */
#include "platform/LanczosFilter.h"

#include <algorithm>
#include <cmath>
#include <numbers>

namespace k4::wallpaper {
namespace {

double lanczos3(double x) {
  x = std::fabs(x);
  // The formula below would be 0/0 at the centre; its limit is 1.
  if (x < 1e-9) return 1.0;
  if (x >= kLobes) return 0.0;
  const double px = std::numbers::pi * x;
  return kLobes * std::sin(px) * std::sin(px / kLobes) / (px * px);
}

}  // namespace

Taps lanczosTaps(int outputs, int size, double support, const std::function<double(int)>& centreOf) {
  // Room for the widest kernel: support 2 gives 14 slots, and centre 10 fills 13 (4 to 16).
  const int width = static_cast<int>(std::ceil(kLobes * support)) * 2 + 2;
  Taps taps;
  taps.width = width;
  taps.first.resize(outputs);
  taps.count.resize(outputs);
  taps.weights.assign(static_cast<std::size_t>(outputs) * width, 0.0f);
  for (int i = 0; i < outputs; ++i) {
    const double centre = centreOf(i);
    const int lo = static_cast<int>(std::ceil(centre - kLobes * support));
    const int hi = std::min(static_cast<int>(std::floor(centre + kLobes * support)), lo + width - 1);
    const int first = std::clamp(lo, 0, size - 1);
    const int last = std::clamp(hi, 0, size - 1);
    float* w = &taps.weights[static_cast<std::size_t>(i) * width];
    double sum = 0;
    for (int j = lo; j <= hi; ++j) {
      const double weight = lanczos3((j - centre) / support);
      // Accumulates, since several j can share an edge slot: centre 0.5 with support 1 puts -2, -1
      // and 0 in slot 0.
      w[std::clamp(j, 0, size - 1) - first] += static_cast<float>(weight);
      sum += weight;
    }
    if (sum != 0)
      for (int k = 0; k <= last - first; ++k) w[k] = static_cast<float>(w[k] / sum);
    taps.first[i] = first;
    taps.count[i] = last - first + 1;
  }
  return taps;
}

RowSpan rowsRead(const Taps& down, int outputs, int sourceHeight) {
  int lo = sourceHeight, hi = -1;
  for (int m = 0; m < outputs; ++m) {
    // Rows 4-10 and 6-12 merge into first 4, count 9.
    lo = std::min(lo, down.first[m]);
    hi = std::max(hi, down.first[m] + down.count[m] - 1);
  }
  return {lo, hi - lo + 1};
}

}  // namespace k4::wallpaper
