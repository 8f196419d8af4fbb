#include "platform/PictureSource.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <string_view>

namespace k4::wallpaper {
namespace {

struct Loader {
  PictureFormat format;
  const char* nickname;   // sniffs the content
  const char* className;  // base class of its file, buffer and source variants
};

// In the order they are tried. BMP is missing on purpose: libvips reads it only through
// ImageMagick, whose hundreds of coders are exactly what is kept out here.
constexpr Loader kLoaders[] = {
    {PictureFormat::Jpeg, "jpegload_source", "VipsForeignLoadJpeg"},
    {PictureFormat::Png, "pngload_source", "VipsForeignLoadPng"},
    {PictureFormat::Webp, "webpload_source", "VipsForeignLoadWebp"},
    {PictureFormat::Gif, "gifload_source", "VipsForeignLoadNsgif"},
    {PictureFormat::Tiff, "tiffload_source", "VipsForeignLoadTiff"},
    {PictureFormat::Heif, "heifload_source", "VipsForeignLoadHeif"},
    {PictureFormat::Svg, "svgload_source", "VipsForeignLoadSvg"},
};

// Measured peaks per pixel. HEIF (libheif) decodes the whole picture twice over: the YCbCr planes
// from the codec, then the interleaved RGB(A) that libvips copies lines from (7.5 bytes a pixel for
// 48 Mpx). GIF holds its RGBA canvas, and libvips a copy of the frame for random access (7.1).
// Workers libvips may run at once, at most (see initVips).
constexpr int kMaxVipsWorkers = 4;
constexpr double kHeifBytesPerPixel = 8.0;
constexpr double kGifBytesPerPixel = 8.0;

std::optional<PictureFormat> sniff(VipsSource* source) {
  for (const auto& loader : kLoaders)
    if (vips_foreign_is_a_source(loader.nickname, source)) return loader.format;
  vips_error_clear();
  return std::nullopt;
}

std::uint32_t le32(const unsigned char* p) {
  return p[0] | (p[1] << 8) | (p[2] << 16) | (static_cast<std::uint32_t>(p[3]) << 24);
}

// The bytes per pixel of the original size that libwebp holds: a lossy, still picture is decoded a
// row of macroblocks at a time (its alpha, if any, is a whole plane of one byte a pixel), while
// lossless and animated ones are held whole as RGBA. Only the start of the file is looked at; what
// is not found there counts as held whole.
double webpHeldBytesPerPixel(VipsSource* source) {
  constexpr double kWhole = 4;
  unsigned char* data = nullptr;
  const gint64 length = vips_source_sniff_at_most(source, &data, 4096);
  if (length < 20 || !data) return kWhole;
  double alpha = 0;
  std::size_t at = 12;  // after "RIFF", the size and "WEBP"
  while (at + 8 <= static_cast<std::size_t>(length)) {
    const std::string_view fourcc(reinterpret_cast<const char*>(data + at), 4);
    if (fourcc == "VP8 ") return alpha;
    if (fourcc == "VP8L" || fourcc == "ANMF") return kWhole;
    if (fourcc == "VP8X") {
      if (at + 9 > static_cast<std::size_t>(length) || (data[at + 8] & 0x02)) return kWhole;  // animated
      if (data[at + 8] & 0x10) alpha = 1;
    }
    const std::uint64_t size = le32(data + at + 4);
    at += 8 + size + (size & 1);
  }
  return kWhole;
}

std::optional<PictureSource> fromSource(VipsSource* opened, std::uint64_t fileBytes) {
  PictureSource picture;
  picture.source = GObjectPtr<VipsSource>::adopt(opened);
  if (!picture.source) {
    vips_error_clear();
    return std::nullopt;
  }
  const auto format = sniff(picture.source.get());
  if (!format) return std::nullopt;
  picture.format = *format;
  picture.fileBytes = fileBytes;
  if (*format == PictureFormat::Webp) picture.webpHeldBytesPerPixel = webpHeldBytesPerPixel(picture.source.get());
  return picture;
}

}  // namespace

bool initVips() {
  static const bool ok = [] {
    if (VIPS_INIT("k4sync") != 0) return false;
    // Every conversion is a one-off: caching operations would only hold memory.
    vips_cache_set_max(0);
    // libvips starts a worker per core, and each holds its own buffers of the picture's lines: on
    // a machine with many cores a very wide picture took more than the memory budget (a 30000 px
    // wide PNG opened for framing went past 256 MB with 15 workers; with 4 it holds less than
    // half of that). The budget must not depend on the machine, and a 240 x 112 result gains
    // little from more workers.
    vips_concurrency_set(std::min(vips_concurrency_get(), kMaxVipsWorkers));
    // Also blocked by name, so that no other code path in this process reaches those loaders.
    vips_operation_block_set("VipsForeignLoad", TRUE);
    for (const auto& loader : kLoaders) vips_operation_block_set(loader.className, FALSE);
    return true;
  }();
  return ok;
}

std::optional<PictureSource> PictureSource::open(const std::filesystem::path& file) {
  // Without O_NONBLOCK, opening a FIFO would wait for a writer.
  const int fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK);
  if (fd < 0) return std::nullopt;
  struct stat info {};
  VipsSource* source = nullptr;
  if (fstat(fd, &info) == 0 && S_ISREG(info.st_mode)) source = vips_source_new_from_descriptor(fd);
  ::close(fd);  // the source holds its own duplicate
  if (!source) return std::nullopt;
  return fromSource(source, static_cast<std::uint64_t>(info.st_size));
}

std::optional<PictureSource> PictureSource::open(std::span<const std::uint8_t> bytes) {
  return fromSource(vips_source_new_from_memory(bytes.data(), bytes.size()), 0);
}

Image loadPicture(const PictureSource& picture, const LoadOptions& options) {
  const char* loader = nullptr;
  for (const auto& candidate : kLoaders)
    if (candidate.format == picture.format) loader = candidate.nickname;
  VipsSource* source = picture.source.get();
  const auto access = options.sequential ? VIPS_ACCESS_SEQUENTIAL : VIPS_ACCESS_RANDOM;
  const auto failOn = VIPS_FAIL_ON_TRUNCATED;
  Image image;
  int status = -1;
  if (picture.format == PictureFormat::Jpeg)
    status = vips_call(loader, source, image.out(), "access", access, "fail_on", failOn, "shrink", options.jpegShrink, nullptr);
  else if (picture.format == PictureFormat::Webp || picture.format == PictureFormat::Svg)
    status = vips_call(loader, source, image.out(), "access", access, "fail_on", failOn, "scale", options.scale, nullptr);
  else
    status = vips_call(loader, source, image.out(), "access", access, "fail_on", failOn, nullptr);
  return status == 0 ? std::move(image) : Image();
}

// sRGB (through the embedded profile when there is one), 8 bits, three bands and maybe alpha.
Image toSrgbWithAlpha(Image in) {
  Image out;
  if (vips_image_get_typeof(in.get(), VIPS_META_ICC_NAME) &&
      vips_icc_transform(in.get(), out.out(), "srgb", "embedded", TRUE, "intent", VIPS_INTENT_PERCEPTUAL, nullptr) == 0) {
    in = std::move(out);
  } else {
    vips_error_clear();
    out = Image();
    if (vips_colourspace_issupported(in.get()) &&
        vips_colourspace(in.get(), out.out(), VIPS_INTERPRETATION_sRGB, nullptr) == 0)
      in = std::move(out);
    else
      vips_error_clear();
  }
  VipsImage* image = in.get();
  if (image->Bands < 3) {
    // Grey (and grey with alpha) whose interpretation libvips could not convert.
    Image grey;
    VipsImage* parts[] = {image, image, image};
    if (vips_bandjoin(parts, grey.out(), 3, nullptr) != 0) return Image();
    if (image->Bands == 2) {
      Image g3, a, rgb;
      if (vips_extract_band(image, g3.out(), 0, "n", 1, nullptr) || vips_extract_band(image, a.out(), 1, nullptr))
        return Image();
      VipsImage* four[] = {g3.get(), g3.get(), g3.get(), a.get()};
      if (vips_bandjoin(four, rgb.out(), 4, nullptr) != 0) return Image();
      grey = std::move(rgb);
    }
    in = std::move(grey);
  }
  image = in.get();
  if (image->Bands > 4) {
    Image four;
    if (vips_extract_band(image, four.out(), 0, "n", 4, nullptr) != 0) return Image();
    in = std::move(four);
  }
  if (in.get()->BandFmt != VIPS_FORMAT_UCHAR) {
    Image cast;
    if (vips_cast_uchar(in.get(), cast.out(), nullptr) != 0) return Image();
    in = std::move(cast);
  }
  return in;
}

std::uint64_t decoderBytes(const PictureSource& picture, VipsImage* header, const LoadOptions& options) {
  const double pixels = static_cast<double>(header->Xsize) * header->Ysize;
  const double bands = header->Bands;
  const double sampleBytes = static_cast<double>(vips_format_sizeof(header->BandFmt));
  int interlaced = 0;
  if (vips_image_get_typeof(header, "interlaced")) vips_image_get_int(header, "interlaced", &interlaced);
  double bytes = 0;
  switch (picture.format) {
    case PictureFormat::Jpeg: {
      if (!interlaced) break;
      // A progressive JPEG keeps every DCT coefficient (two bytes) of every component's samples.
      const char* subsampling = nullptr;
      double samples = bands;
      if (bands == 3 && vips_image_get_typeof(header, "jpeg-chroma-subsample") &&
          vips_image_get_string(header, "jpeg-chroma-subsample", &subsampling) == 0 && subsampling) {
        if (std::strcmp(subsampling, "4:2:0") == 0) samples = 1.5;
        else if (std::strcmp(subsampling, "4:2:2") == 0) samples = 2;
      }
      bytes = pixels * samples * 2;
      break;
    }
    case PictureFormat::Png:
      bytes = interlaced ? pixels * bands * sampleBytes : 0;
      break;
    case PictureFormat::Webp:
      // The file is read whole; the output is RGBA at its decode scale.
      bytes = static_cast<double>(picture.fileBytes) +
              pixels * (picture.webpHeldBytesPerPixel + 4 * options.scale * options.scale);
      break;
    case PictureFormat::Gif:
      bytes = static_cast<double>(picture.fileBytes) + pixels * kGifBytesPerPixel;
      break;
    case PictureFormat::Tiff:
      // Strips and tiles could be read a few at a time, but the header does not say how large
      // they are: a single strip is the whole picture.
      bytes = pixels * bands * sampleBytes;
      break;
    case PictureFormat::Heif:
      bytes = static_cast<double>(picture.fileBytes) + pixels * kHeifBytesPerPixel;
      break;
    case PictureFormat::Svg:
      bytes = static_cast<double>(picture.fileBytes);
      break;
  }
  return static_cast<std::uint64_t>(bytes);
}

}  // namespace k4::wallpaper
