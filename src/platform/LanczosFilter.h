#pragma once

#include <cstddef>
#include <functional>
#include <vector>

// The separable Lanczos-3 resampling both the one-shot conversion and the framed drawing use. Each
// keeps its own way of placing the picture (and rounds it in its own order, which their results
// depend on to the last bit), so the placement comes in as the centre of every output pixel.

namespace k4::wallpaper {

inline constexpr double kLobes = 3.0;

/// For every output position along one axis: the first source index, how many follow, and their
/// normalised weights (`width` slots per output, padded).
struct Taps {
  std::vector<int> first;
  std::vector<int> count;
  std::vector<float> weights;
  int width = 0;
};

/// The taps for `outputs` positions over a source axis of `size` pixels. `centre(i)` is where
/// output i samples, in source pixels with pixel j's centre at j; `support` widens the kernel when
/// reducing (source pixels per output pixel, at least 1). Indices beyond the source's edge take
/// its edge pixel, their weight folded onto it.
Taps lanczosTaps(int outputs, int size, double support, const std::function<double(int)>& centre);

/// The source rows that some output row reads: only those need the horizontal pass.
struct RowSpan {
  int first = 0;
  int count = 0;
};
RowSpan rowsRead(const Taps& down, int outputs, int sourceHeight);

/// The horizontal pass over `rows` of a premultiplied RGBA source `sourceWidth` pixels wide:
/// `outputs` float RGBA pixels per row, row after row.
template <typename Channel>
std::vector<float> filterRows(const Channel* rgba, int sourceWidth, RowSpan rows, const Taps& across, int outputs) {
  std::vector<float> filtered(static_cast<std::size_t>(rows.count) * outputs * 4);
  for (int r = 0; r < rows.count; ++r) {
    const Channel* line = &rgba[static_cast<std::size_t>(rows.first + r) * sourceWidth * 4];
    float* out = &filtered[static_cast<std::size_t>(r) * outputs * 4];
    for (int k = 0; k < outputs; ++k) {
      const float* w = &across.weights[static_cast<std::size_t>(k) * across.width];
      const Channel* px = line + static_cast<std::size_t>(across.first[k]) * 4;
      float acc[4] = {0, 0, 0, 0};
      for (int j = 0; j < across.count[k]; ++j, px += 4)
        for (int c = 0; c < 4; ++c) acc[c] += w[j] * px[c];
      for (int c = 0; c < 4; ++c) out[k * 4 + c] = acc[c];
    }
  }
  return filtered;
}

/// The vertical pass for output row `m`, column `k` of what filterRows made from `rows`.
inline void filterColumn(const std::vector<float>& filtered, RowSpan rows, const Taps& down, int m, int outputs, int k,
                         float acc[4]) {
  const float* w = &down.weights[static_cast<std::size_t>(m) * down.width];
  for (int c = 0; c < 4; ++c) acc[c] = 0;
  for (int j = 0; j < down.count[m]; ++j) {
    const float* h = &filtered[(static_cast<std::size_t>(down.first[m] - rows.first + j) * outputs + k) * 4];
    for (int c = 0; c < 4; ++c) acc[c] += w[j] * h[c];
  }
}

}  // namespace k4::wallpaper
