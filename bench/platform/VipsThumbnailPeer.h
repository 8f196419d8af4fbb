#pragma once

#include <vips/vips.h>

#include <string>

namespace k4::bench {

/// The peer the wallpaper figures are measured against: libvips' own vips_thumbnail to 240 x 112
/// (fill, centre crop, upright), with its pixels made in memory as ours are. False on failure.
inline bool vipsThumbnail(const std::string& file) {
  VipsImage* thumb = nullptr;
  if (vips_thumbnail(file.c_str(), &thumb, 240, "height", 112, "crop", VIPS_INTERESTING_CENTRE, nullptr) != 0)
    return false;
  std::size_t size = 0;
  void* pixels = vips_image_write_to_memory(thumb, &size);
  g_object_unref(thumb);
  g_free(pixels);
  return pixels != nullptr;
}

}  // namespace k4::bench
