#include "platform/VipsWallpaper.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <optional>
#include <utility>

#include "platform/AspectFill.h"
#include "platform/LanczosFilter.h"
#include "platform/PictureSource.h"

namespace k4 {
namespace {

namespace wp = wallpaper;
using wp::Image;
using wp::PictureFormat;
using wp::toSrgbWithAlpha;

bool swapsAxes(int orientation) { return orientation >= 5 && orientation <= 8; }

// Whether the upright picture's x (or y) axis runs against the stored axis it comes from, for the
// eight orientations of the EXIF tag (2 mirrors, 3 turns half-way, 6 and 8 turn a quarter, ...).
bool flipsUprightX(int orientation) { return orientation == 2 || orientation == 3 || orientation == 6 || orientation == 7; }
bool flipsUprightY(int orientation) { return orientation == 3 || orientation == 4 || orientation == 7 || orientation == 8; }

// libvips' messages may quote the file, and the user's file names are not ours to log.
WallpaperError decodeFailure() {
  vips_error_clear();
  return VipsWallpaper::decodeError();
}

// What the header says about the picture, and the decoding that follows from it.
struct Plan {
  int storedWidth = 0, storedHeight = 0;
  int orientation = 1;
  bool swapped = false;
  int width = 0, height = 0;  // upright
  wp::FillGeometry geometry;
  wp::LoadOptions load;
  int boxShrink = 1;
  std::uint64_t decodedPixels = 0;
  std::uint64_t decoderBytes = 0;
};

Plan makePlan(VipsImage* header, const wp::PictureSource& picture) {
  Plan plan;
  plan.storedWidth = header->Xsize;
  plan.storedHeight = header->Ysize;
  plan.orientation = vips_image_get_orientation(header);
  plan.swapped = swapsAxes(plan.orientation);
  plan.width = plan.swapped ? plan.storedHeight : plan.storedWidth;
  plan.height = plan.swapped ? plan.storedWidth : plan.storedHeight;
  plan.geometry = wp::fillGeometry(plan.width, plan.height);

  // Original pixels per canvas pixel. The picture is first reduced by a whole factor that keeps at
  // least two source pixels per canvas pixel, so the final Lanczos filter still sees the detail it
  // needs; JPEG does most of that reduction inside its decoder, WebP and SVG all of it.
  const double perCanvasPixel = std::min(static_cast<double>(plan.width) / plan.geometry.reducedWidth,
                                         static_cast<double>(plan.height) / plan.geometry.reducedHeight) /
                                plan.geometry.scale;
  const int reduction = std::max(1, static_cast<int>(std::floor(perCanvasPixel / 2)));
  const PictureFormat format = picture.format;
  const bool scales = format == PictureFormat::Webp || format == PictureFormat::Svg;
  auto& load = plan.load;
  while (format == PictureFormat::Jpeg && load.jpegShrink < 8 && load.jpegShrink * 2 <= reduction) load.jpegShrink *= 2;
  load.scale = scales ? 1.0 / reduction : 1.0;
  plan.boxShrink = scales ? 1 : reduction / load.jpegShrink;

  // Memory stays bounded whatever the file claims: the decoder's share is judged here. GIF is read
  // at random: read sequentially, it decodes the whole frame again for every strip.
  plan.decoderBytes = wp::decoderBytes(picture, header, load);
  load.sequential = format != PictureFormat::Gif;
  const double decoded = static_cast<double>(plan.storedWidth) * plan.storedHeight;
  plan.decodedPixels = static_cast<std::uint64_t>(format == PictureFormat::Svg ? decoded * load.scale * load.scale : decoded);
  return plan;
}

// sRGB, premultiplied when there is alpha (so transparent pixels lend no colour to their
// neighbours), reduced by the plan's whole factor. Still lazy: nothing is decoded yet.
Image reduceForCanvas(Image image, const Plan& plan, bool& hasAlpha) {
  image = toSrgbWithAlpha(std::move(image));
  if (!image) return image;
  hasAlpha = image.get()->Bands == 4;
  if (hasAlpha) {
    Image premultiplied;
    if (vips_premultiply(image.get(), premultiplied.out(), nullptr) != 0) return Image();
    image = std::move(premultiplied);
  }
  if (plan.boxShrink > 1) {
    Image shrunk;
    if (vips_shrink(image.get(), shrunk.out(), plan.boxShrink, plan.boxShrink, nullptr) != 0) return Image();
    image = std::move(shrunk);
  }
  return image;
}

// The part of the reduced (not yet upright) picture that reaches the canvas, with the filter's
// reach around it, per stored axis: [start, end).
struct Window {
  int start[2];
  int end[2];
};

Window visibleWindow(const Plan& plan, int loadedWidth, int loadedHeight, const double toLoaded[2]) {
  const double stored[2] = {static_cast<double>(plan.storedWidth), static_cast<double>(plan.storedHeight)};
  const int size[2] = {loadedWidth, loadedHeight};
  // Upright original pixels from the centre to the canvas edge, along upright x and y. The picture
  // is centred, so the window is the middle of each axis whichever way the picture is turned.
  const double halfUpright[2] = {
      wp::kWidth / 2.0 / plan.geometry.scale * plan.width / plan.geometry.reducedWidth,
      wp::kHeight / 2.0 / plan.geometry.scale * plan.height / plan.geometry.reducedHeight};
  Window window{};
  for (int axis = 0; axis < 2; ++axis) {
    const bool alongUprightX = axis == (plan.swapped ? 1 : 0);
    const double half = halfUpright[alongUprightX ? 0 : 1] * toLoaded[axis];
    const double centre = stored[axis] * toLoaded[axis] / 2;
    const double perCanvas = half / (alongUprightX ? wp::kWidth / 2.0 : wp::kHeight / 2.0);
    const double reach = wp::kLobes * std::max(1.0, perCanvas) + 2;
    window.start[axis] = std::clamp(static_cast<int>(std::floor(centre - half - reach)), 0, size[axis] - 1);
    window.end[axis] = std::clamp(static_cast<int>(std::ceil(centre + half + reach)), window.start[axis] + 1, size[axis]);
  }
  return window;
}

// Decodes the window, turns it upright and hands it over as premultiplied RGBA floats.
bool decodeUpright(Image image, const Window& window, int orientation, bool hasAlpha,
                   wp::PremultipliedImage& source) {
  const int width = window.end[0] - window.start[0], height = window.end[1] - window.start[1];
  if (width < image.get()->Xsize || height < image.get()->Ysize) {
    Image cropped;
    if (vips_crop(image.get(), cropped.out(), window.start[0], window.start[1], width, height, nullptr) != 0)
      return false;
    image = std::move(cropped);
  }
  // Turning the picture upright needs all of it; by now it is small.
  Image pixels = Image::adopt(vips_image_copy_memory(image.get()));
  if (!pixels) return false;
  image = Image();
  if (orientation > 1) {
    Image upright;
    if (vips_autorot(pixels.get(), upright.out(), nullptr) != 0) return false;
    pixels = Image::adopt(vips_image_copy_memory(upright.get()));
    if (!pixels) return false;
  }
  return wp::packRgba(pixels.get(), hasAlpha, source.width, source.height, source.rgba);
}

// The header alone gives the size and orientation, so the geometry, the shrink factors and the
// memory the decoder will hold are known before a single pixel is decoded.
std::optional<Plan> planFromHeader(const wp::PictureSource& picture) {
  Plan plan;
  {
    Image header = wp::loadPicture(picture, wp::LoadOptions{});
    if (!header) return std::nullopt;
    plan = makePlan(header.get(), picture);
  }
  if (plan.decoderBytes > VipsWallpaper::kMaxDecoderBytes || plan.decodedPixels > VipsWallpaper::kMaxPixels) {
    std::fprintf(stderr, "k4sync: wallpaper: %d x %d pixels is too large to decode\n", plan.storedWidth,
                 plan.storedHeight);
    return std::nullopt;
  }
  return plan;
}

// How loaded pixels relate to stored ones: JPEG scales by exact powers of two (the last block may be
// partial), other loaders by their rounded output size.
VipsWallpaper::Result convertLoaded(Image image, const Plan& plan) {
  const bool jpeg = plan.load.jpegShrink > 1;
  const double toLoaded[2] = {
      (jpeg ? 1.0 / plan.load.jpegShrink : static_cast<double>(image.get()->Xsize) / plan.storedWidth) / plan.boxShrink,
      (jpeg ? 1.0 / plan.load.jpegShrink : static_cast<double>(image.get()->Ysize) / plan.storedHeight) / plan.boxShrink};
  bool hasAlpha = false;
  image = reduceForCanvas(std::move(image), plan, hasAlpha);
  if (!image) return decodeFailure();
  // Only the middle of the picture reaches the canvas when it overflows: keep that part, so even a
  // 60000 x 300 strip leaves a small picture to turn upright.
  const Window window = visibleWindow(plan, image.get()->Xsize, image.get()->Ysize, toLoaded);
  wp::PremultipliedImage source;
  if (!decodeUpright(std::move(image), window, plan.orientation, hasAlpha, source)) return decodeFailure();

  // Upright source coordinate = upright original coordinate * scale + offset. Along a flipped axis
  // the window's far end becomes the near one.
  const double stored[2] = {static_cast<double>(plan.storedWidth), static_cast<double>(plan.storedHeight)};
  auto axisMap = [&](int storedAxis, bool flipped) {
    const double scale = toLoaded[storedAxis];
    const double offset = flipped ? window.end[storedAxis] - stored[storedAxis] * scale : -window.start[storedAxis];
    return wp::AxisMap{scale, offset};
  };
  const wp::AxisMap across = axisMap(plan.swapped ? 1 : 0, flipsUprightX(plan.orientation));
  const wp::AxisMap down = axisMap(plan.swapped ? 0 : 1, flipsUprightY(plan.orientation));
  return wp::drawOverWhite(source, across, down, plan.geometry, plan.width, plan.height);
}


VipsWallpaper::Result convertPicture(const std::optional<wp::PictureSource>& picture) {
  if (!picture) return decodeFailure();
  const auto plan = planFromHeader(*picture);
  if (!plan) return decodeFailure();
  Image image = wp::loadPicture(*picture, plan->load);
  if (!image) return decodeFailure();
  return convertLoaded(std::move(image), *plan);
}

}  // namespace

WallpaperError VipsWallpaper::decodeError() { return {MessageId::ImageDecode}; }
WallpaperError VipsWallpaper::contextError() { return {MessageId::ImageContext}; }

VipsWallpaper::Result VipsWallpaper::convert(const std::filesystem::path& file) {
  if (!wp::initVips()) return contextError();
  return convertPicture(wp::PictureSource::open(file));
}

VipsWallpaper::Result VipsWallpaper::convert(std::span<const std::uint8_t> bytes) {
  if (bytes.empty()) return decodeError();
  if (!wp::initVips()) return contextError();
  return convertPicture(wp::PictureSource::open(bytes));
}

}  // namespace k4
