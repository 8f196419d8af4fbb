// Generates the benchmark's pictures into a directory: photo-like content (smooth structure, fine
// grain and hard edges), so decoders and filters do real work.
//   bench_pictures DIR
#include <vips/vips.h>

#include <cstdio>
#include <cstdlib>
#include <string>

namespace {

VipsImage* check(int status, VipsImage* image) {
  if (status != 0) {
    std::fprintf(stderr, "bench_pictures: %s\n", vips_error_buffer());
    std::exit(1);
  }
  return image;
}

// Three bands of blurred noise at two scales, plus a few solid shapes for edges.
VipsImage* photo(int width, int height, int seed) {
  VipsImage* bands[3];
  for (int b = 0; b < 3; ++b) {
    VipsImage *coarse, *coarseBlur, *coarseBig, *fine, *fineBlur, *sum;
    check(vips_gaussnoise(&coarse, width / 10, height / 10, "sigma", 45.0, "mean", 128.0, "seed", seed + b, nullptr), nullptr);
    check(vips_gaussblur(coarse, &coarseBlur, 3.0, nullptr), nullptr);
    check(vips_resize(coarseBlur, &coarseBig, 10.0, "kernel", VIPS_KERNEL_CUBIC, nullptr), nullptr);
    check(vips_gaussnoise(&fine, width, height, "sigma", 28.0, "mean", 0.0, "seed", seed + 10 + b, nullptr), nullptr);
    check(vips_gaussblur(fine, &fineBlur, 1.1, nullptr), nullptr);
    check(vips_add(coarseBig, fineBlur, &sum, nullptr), nullptr);
    VipsImage* cropped;
    check(vips_crop(sum, &cropped, 0, 0, width, height, nullptr), nullptr);
    check(vips_cast_uchar(cropped, &bands[b], nullptr), nullptr);
    for (VipsImage* i : {coarse, coarseBlur, coarseBig, fine, fineBlur, sum, cropped}) g_object_unref(i);
  }
  VipsImage* rgb;
  check(vips_bandjoin(bands, &rgb, 3, nullptr), nullptr);
  for (VipsImage* b : bands) g_object_unref(b);
  VipsImage* memory = check(0, vips_image_copy_memory(rgb));
  g_object_unref(rgb);
  double ink[3] = {250, 240, 20};
  for (int i = 0; i < 6; ++i) {
    vips_draw_rect(memory, ink, 3, width * (i + 1) / 8, height / 5, width / 30, height * 3 / 5, "fill", TRUE, nullptr);
    ink[i % 3] = 255 - ink[i % 3];
    vips_draw_circle(memory, ink, 3, width * (2 * i + 1) / 12, height * 4 / 5, height / 12, "fill", TRUE, nullptr);
  }
  return memory;
}

void save(VipsImage* image, const std::string& file) {
  check(vips_image_write_to_file(image, file.c_str(), nullptr), nullptr);
  std::printf("%s\n", file.c_str());
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2 || VIPS_INIT(argv[0]) != 0) return 2;
  const std::string dir = argv[1];

  VipsImage* big = photo(6000, 4000, 1);
  save(big, dir + "/photo-6000x4000.jpg[Q=90]");
  VipsImage* rotated;
  check(vips_copy(big, &rotated, nullptr), nullptr);
  vips_image_set_int(rotated, VIPS_META_ORIENTATION, 6);
  save(rotated, dir + "/photo-rotated-6000x4000.jpg[Q=90]");

  // An 8K wallpaper saved progressive (its decoder holds every coefficient) and a plain TIFF.
  VipsImage* eightK = photo(7680, 4320, 3);
  save(eightK, dir + "/photo-8k-progressive.jpg[Q=90,interlace]");
  VipsImage* tiffPart;
  check(vips_crop(eightK, &tiffPart, 0, 0, 6000, 4000, nullptr), nullptr);
  save(tiffPart, dir + "/photo-6000x4000.tif");

  VipsImage* medium = photo(4000, 3000, 7);
  // Alpha: opaque in the middle, fading out to fully transparent towards the left and right.
  VipsImage *xy, *x, *dist, *alpha, *alphaU8, *rgba;
  check(vips_xyz(&xy, 4000, 3000, nullptr), nullptr);
  check(vips_extract_band(xy, &x, 0, nullptr), nullptr);
  check(vips_linear1(x, &dist, 0.3, -600.0, nullptr), nullptr);
  check(vips_abs(dist, &alpha, nullptr), nullptr);
  VipsImage* inverted;
  check(vips_linear1(alpha, &inverted, -1.0, 500.0, nullptr), nullptr);
  check(vips_cast_uchar(inverted, &alphaU8, nullptr), nullptr);
  check(vips_bandjoin2(medium, alphaU8, &rgba, nullptr), nullptr);
  save(rgba, dir + "/alpha-4000x3000.png");
  save(medium, dir + "/photo-4000x3000.webp[Q=85]");

  VipsImage* small = photo(1600, 1200, 11);
  save(small, dir + "/photo-1600x1200.gif");

  // 30000 x 30000 pixels in about 100 kB.
  VipsImage* black;
  check(vips_black(&black, 30000, 30000, nullptr), nullptr);
  save(black, dir + "/bomb-30000x30000.png[bitdepth=1,compression=9]");
  return 0;
}
