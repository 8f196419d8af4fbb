#include "platform/FramedPicture.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <utility>

#include "platform/HeapRelease.h"
#include "platform/LanczosFilter.h"
#include "platform/PictureSource.h"

namespace k4::wallpaper {
namespace {

// Below this many level pixels per canvas pixel a finer level is used; at or above twice it, a
// coarser one would do as well. The one-shot conversion keeps the same two.
constexpr double kMinPerCanvasPixel = 2.0;

// One axis of the drawing: level coordinate = alpha * (output index + 0.5) + beta.
struct Line {
  double alpha = 1, beta = 0;
};

// Lanczos-3, widened when reducing; indices beyond the level's edge take its edge pixel.
Taps makeTaps(int outputs, int size, Line line) {
  return lanczosTaps(outputs, size, std::max(1.0, std::fabs(line.alpha)),
                     [&](int i) { return line.alpha * (i + 0.5) + line.beta - 0.5; });
}

// How much of canvas pixel i (along one axis) the picture covers: 1 inside, 0 in a bar.
std::vector<float> coverage(int outputs, double start, double length) {
  std::vector<float> c(outputs);
  for (int i = 0; i < outputs; ++i)
    c[i] = static_cast<float>(std::clamp(std::min(i + 1.0, start + length) - std::max(static_cast<double>(i), start), 0.0, 1.0));
  return c;
}

// An upright axis of `size` pixels, drawn along a canvas axis where the turned picture starts at
// `origin` with `perPixel` canvas pixels per picture pixel; `reversed` when the turn runs it
// backwards. Returns the level coordinate as a function of the canvas index.
Line lineFor(const AxisMap& map, double size, double origin, double perPixel, bool reversed) {
  if (!reversed) return {map.scale / perPixel, -origin / perPixel * map.scale + map.offset};
  return {-map.scale / perPixel, (size + origin / perPixel) * map.scale + map.offset};
}

FramedPicture::Level halve(const FramedPicture::Level& from) {
  FramedPicture::Level level;
  level.width = from.width / 2;
  level.height = from.height / 2;
  level.across = {from.across.scale / 2, from.across.offset / 2};
  level.down = {from.down.scale / 2, from.down.offset / 2};
  level.rgba.resize(static_cast<std::size_t>(level.width) * level.height * 4);
  const std::size_t stride = static_cast<std::size_t>(from.width) * 4;
  for (int y = 0; y < level.height; ++y) {
    const std::uint8_t* a = &from.rgba[2 * y * stride];
    const std::uint8_t* b = a + stride;
    std::uint8_t* out = &level.rgba[static_cast<std::size_t>(y) * level.width * 4];
    for (int x = 0; x < level.width; ++x)
      for (int c = 0; c < 4; ++c) {
        const int i = x * 8 + c;
        out[x * 4 + c] = static_cast<std::uint8_t>((a[i] + a[i + 4] + b[i] + b[i + 4] + 2) / 4);
      }
  }
  return level;
}

bool swapsAxes(int orientation) { return orientation >= 5 && orientation <= 8; }
bool flipsUprightX(int orientation) { return orientation == 2 || orientation == 3 || orientation == 6 || orientation == 7; }
bool flipsUprightY(int orientation) { return orientation == 3 || orientation == 4 || orientation == 7 || orientation == 8; }

struct CopyPlan {
  LoadOptions load;
  int boxShrink = 1;
};

// The whole factor by which the copy is smaller than the picture: as small as the deepest zoom
// allows (a canvas pixel still gets one copy pixel at kMaxZoom, whichever way the picture is
// turned), then larger until the copy and the decoder fit their budgets.
std::optional<CopyPlan> planCopy(const PictureSource& picture, VipsImage* header, int width, int height) {
  const FrameGeometry geometry(width, height);
  double perCanvas = 1e300;
  for (int turns = 0; turns < 2; ++turns) {
    Frame frame = geometry.defaultFrame();
    frame.turns = turns;
    const Placement p = geometry.place(frame);
    perCanvas = std::min({perCanvas, p.turnedWidth / p.width, p.turnedHeight / p.height});
  }
  const PictureFormat format = picture.format;
  const bool scales = format == PictureFormat::Webp || format == PictureFormat::Svg;
  const double stored = static_cast<double>(header->Xsize) * header->Ysize;
  for (int factor = std::max(1, static_cast<int>(std::floor(perCanvas / kMaxZoom))); factor <= 4096; ++factor) {
    CopyPlan plan;
    while (format == PictureFormat::Jpeg && plan.load.jpegShrink < 8 && plan.load.jpegShrink * 2 <= factor)
      plan.load.jpegShrink *= 2;
    plan.load.scale = scales ? 1.0 / factor : 1.0;
    plan.boxShrink = scales ? 1 : (factor + plan.load.jpegShrink - 1) / plan.load.jpegShrink;
    const double reduction = scales ? factor : static_cast<double>(plan.load.jpegShrink) * plan.boxShrink;
    if (stored / (reduction * reduction) > static_cast<double>(FramedPicture::kMaxCopyPixels)) continue;
    if (decoderBytes(picture, header, plan.load) > VipsWallpaper::kMaxDecoderBytes) continue;
    plan.load.sequential = format != PictureFormat::Gif;
    return plan;
  }
  return std::nullopt;
}

// Decodes the working copy: sRGB, premultiplied, reduced by the plan, turned upright.
std::optional<FramedPicture::Level> decodeCopy(const PictureSource& picture, const CopyPlan& plan, int orientation,
                                               int storedWidth, int storedHeight) {
  Image image = loadPicture(picture, plan.load);
  if (!image) return std::nullopt;
  const bool jpeg = plan.load.jpegShrink > 1;
  const double toCopy[2] = {
      (jpeg ? 1.0 / plan.load.jpegShrink : static_cast<double>(image.get()->Xsize) / storedWidth) / plan.boxShrink,
      (jpeg ? 1.0 / plan.load.jpegShrink : static_cast<double>(image.get()->Ysize) / storedHeight) / plan.boxShrink};
  image = toSrgbWithAlpha(std::move(image));
  if (!image) return std::nullopt;
  const bool hasAlpha = image.get()->Bands == 4;
  if (hasAlpha) {
    Image premultiplied;
    if (vips_premultiply(image.get(), premultiplied.out(), nullptr) != 0) return std::nullopt;
    image = std::move(premultiplied);
  }
  if (plan.boxShrink > 1) {
    Image shrunk;
    if (vips_shrink(image.get(), shrunk.out(), plan.boxShrink, plan.boxShrink, nullptr) != 0) return std::nullopt;
    image = std::move(shrunk);
  }
  Image pixels = Image::adopt(vips_image_copy_memory(image.get()));
  if (!pixels) return std::nullopt;
  image = Image();
  const int copySize[2] = {pixels.get()->Xsize, pixels.get()->Ysize};
  if (orientation > 1) {
    Image upright;
    if (vips_autorot(pixels.get(), upright.out(), nullptr) != 0) return std::nullopt;
    pixels = Image::adopt(vips_image_copy_memory(upright.get()));
    if (!pixels) return std::nullopt;
  }
  FramedPicture::Level level;
  if (!packRgba(pixels.get(), hasAlpha, level.width, level.height, level.rgba)) return std::nullopt;
  // Along a flipped axis the copy's far edge is the upright picture's near one.
  const double stored[2] = {static_cast<double>(storedWidth), static_cast<double>(storedHeight)};
  auto axisMap = [&](int storedAxis, bool flipped) {
    const double scale = toCopy[storedAxis];
    return AxisMap{scale, flipped ? copySize[storedAxis] - stored[storedAxis] * scale : 0.0};
  };
  const bool swapped = swapsAxes(orientation);
  level.across = axisMap(swapped ? 1 : 0, flipsUprightX(orientation));
  level.down = axisMap(swapped ? 0 : 1, flipsUprightY(orientation));
  return level;
}

}  // namespace

FramedPicture::FramedPicture(FrameGeometry geometry, std::vector<Level> levels, std::vector<std::uint8_t> defaultPixels,
                             std::uint64_t fileBytes)
    : geometry_(geometry), levels_(std::move(levels)), defaultPixels_(std::move(defaultPixels)), fileBytes_(fileBytes) {}

std::size_t FramedPicture::copyBytes() const {
  std::size_t bytes = 0;
  for (const auto& level : levels_) bytes += level.rgba.size();
  return bytes;
}

FramedPicture::Opened FramedPicture::open(const std::filesystem::path& file) {
  // The default frame is today's conversion itself, so it is byte for byte the same; it also
  // applies every check (regular file, format, size) before the larger decode below.
  auto converted = VipsWallpaper::convert(file);
  if (auto* error = std::get_if<WallpaperError>(&converted)) return *error;
  // What that decoder held goes back before the next one starts, so the two peaks never add up.
  releaseFreeHeap();
  auto picture = PictureSource::open(file);
  if (!picture) return VipsWallpaper::decodeError();
  int storedWidth = 0, storedHeight = 0, orientation = 1;
  std::optional<CopyPlan> plan;
  {
    Image header = loadPicture(*picture, LoadOptions{});
    if (!header) {
      vips_error_clear();
      return VipsWallpaper::decodeError();
    }
    storedWidth = header.get()->Xsize;
    storedHeight = header.get()->Ysize;
    orientation = vips_image_get_orientation(header.get());
    const bool swapped = swapsAxes(orientation);
    plan = planCopy(*picture, header.get(), swapped ? storedHeight : storedWidth, swapped ? storedWidth : storedHeight);
  }
  if (!plan) return VipsWallpaper::decodeError();
  auto copy = decodeCopy(*picture, *plan, orientation, storedWidth, storedHeight);
  if (!copy) {
    vips_error_clear();
    return VipsWallpaper::decodeError();
  }
  const bool swapped = swapsAxes(orientation);
  FrameGeometry geometry(swapped ? storedHeight : storedWidth, swapped ? storedWidth : storedHeight);
  std::vector<Level> levels;
  levels.push_back(std::move(*copy));
  // Halved copies for the lower zooms, so a frame never filters through many more pixels than it
  // needs: down to about the canvas' own size.
  while (levels.back().width / 2 >= 64 && levels.back().height / 2 >= 64)
    levels.push_back(halve(levels.back()));
  return std::make_shared<const FramedPicture>(geometry, std::move(levels),
                                               std::get<std::vector<std::uint8_t>>(std::move(converted)),
                                               picture->fileBytes);
}

std::vector<std::uint8_t> FramedPicture::render(const Frame& frame) const {
  Frame plain = frame;
  plain.bar = geometry_.defaultFrame().bar;
  if (!frame.fit && plain == geometry_.defaultFrame()) return defaultPixels_;
  return renderFromCopy(frame);
}

std::vector<std::uint8_t> FramedPicture::renderFromCopy(const Frame& frame) const {
  const Placement p = geometry_.place(frame);
  const double perX = p.width / p.turnedWidth, perY = p.height / p.turnedHeight;  // canvas px per picture px
  const double uprightW = geometry_.width(), uprightH = geometry_.height();
  const bool across = frame.turns % 2 != 0;

  // The coarsest level that still gives every canvas pixel two of its own.
  const Level* level = &levels_.front();
  for (const Level& candidate : levels_) {
    const double perCanvas = std::min(candidate.across.scale / (across ? perY : perX),
                                      candidate.down.scale / (across ? perX : perY));
    if (perCanvas >= kMinPerCanvasPixel) level = &candidate;
  }

  // Which canvas axis drives each level axis, and in which direction, for the four turns (the
  // turned picture's x is upright x for no turn, upright y reversed for a quarter turn, ...).
  Line lx, ly;
  switch (frame.turns) {
    case 0:
      lx = lineFor(level->across, uprightW, p.x, perX, false);
      ly = lineFor(level->down, uprightH, p.y, perY, false);
      break;
    case 1:
      lx = lineFor(level->across, uprightW, p.y, perY, false);
      ly = lineFor(level->down, uprightH, p.x, perX, true);
      break;
    case 2:
      lx = lineFor(level->across, uprightW, p.x, perX, true);
      ly = lineFor(level->down, uprightH, p.y, perY, true);
      break;
    default:
      lx = lineFor(level->across, uprightW, p.y, perY, true);
      ly = lineFor(level->down, uprightH, p.x, perX, false);
      break;
  }
  const int nx = across ? kHeight : kWidth;  // outputs along the canvas axis that level x drives
  const int ny = across ? kWidth : kHeight;
  const Taps tx = makeTaps(nx, level->width, lx);
  const Taps ty = makeTaps(ny, level->height, ly);

  const RowSpan rows = rowsRead(ty, ny, level->height);
  const std::vector<float> horizontal = filterRows(level->rgba.data(), level->width, rows, tx, nx);

  const std::vector<float> coverX = coverage(kWidth, p.x, p.width);
  const std::vector<float> coverY = coverage(kHeight, p.y, p.height);
  const std::array<std::uint8_t, 3> background = frame.fit ? frame.bar : std::array<std::uint8_t, 3>{255, 255, 255};
  std::vector<std::uint8_t> canvas(kBytes);
  for (int m = 0; m < ny; ++m) {
    for (int k = 0; k < nx; ++k) {
      float acc[4];
      filterColumn(horizontal, rows, ty, m, nx, k, acc);
      const int u = across ? m : k, v = across ? k : m;
      // Over the background: premultiplied colour plus the background where the picture (or a
      // canvas pixel only partly covered by it) lets it through.
      const float cover = coverX[u] * coverY[v];
      const float alpha = std::clamp(acc[3], 0.0f, 255.0f) * cover;
      std::uint8_t* out = &canvas[(static_cast<std::size_t>(v) * kWidth + u) * 4];
      for (int c = 0; c < 3; ++c)
        out[c] = static_cast<std::uint8_t>(std::lround(
            std::clamp(acc[c] * cover + background[c] * (1.0f - alpha / 255.0f), 0.0f, 255.0f)));
      out[3] = 255;
    }
  }
  return canvas;
}

}  // namespace k4::wallpaper
