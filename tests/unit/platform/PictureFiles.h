#pragma once

#include <gtest/gtest.h>
#include <vips/vips.h>

#include <algorithm>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

namespace k4::test {

/// A pixel's bands, 8 bits each, from its position.
using PixelAt = std::function<std::vector<std::uint8_t>(int x, int y)>;

/// Writes a generated picture: `pixel` gives each pixel's bands; the format follows the name's
/// suffix, options may follow in []; `orientation` is stored as the EXIF tag when it is not 1.
inline void writePicture(const std::string& target, int width, int height, int bands, const PixelAt& pixel,
                         int orientation = 1) {
  ASSERT_EQ(VIPS_INIT("k4-tests"), 0);
  std::vector<std::uint8_t> data(static_cast<std::size_t>(width) * height * bands);
  for (int y = 0; y < height; ++y)
    for (int x = 0; x < width; ++x) {
      const auto p = pixel(x, y);
      std::copy(p.begin(), p.end(), &data[(static_cast<std::size_t>(y) * width + x) * bands]);
    }
  VipsImage* image = vips_image_new_from_memory_copy(data.data(), data.size(), width, height, bands, VIPS_FORMAT_UCHAR);
  ASSERT_NE(image, nullptr);
  if (orientation != 1) vips_image_set_int(image, VIPS_META_ORIENTATION, orientation);
  ASSERT_EQ(vips_image_write_to_file(image, target.c_str(), nullptr), 0) << vips_error_buffer();
  g_object_unref(image);
}

}  // namespace k4::test
