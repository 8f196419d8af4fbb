// Reframing, warm and in one process: each picture is opened once for framing, then frames (zoom,
// drag, turn, fit) are drawn from its working copy, each timed from the frame to its pixels as the
// page receives them (checked, drawn, base64); beside it, in the same process and rounds, libvips'
// vips_thumbnail makes a fresh 240 x 112 of the same picture.
//   framing_bench ROUNDS OUT_DIR PICTURE...   one line per picture:
//     "PICTURE open_ms reframe_median_ms reframe_p95_ms thumbnail_median_ms frames"
//   and OUT_DIR/<n>-<turns>.rgba, framed results for the quality check, each with its frame:
//     "FRAME PICTURE OUT turns centreX centreY scaleX scaleY" (centre and scales in the turned picture).
//   framing_bench --hold PICTURE   opens it and draws one deep frame, for the peak memory.
#include <vips/vips.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <random>
#include <string>
#include <tuple>
#include <variant>
#include <vector>

#include "common/Base64.h"
#include "platform/FramedPicture.h"
#include "platform/HeapRelease.h"
#include "VipsThumbnailPeer.h"

namespace wp = k4::wallpaper;

namespace {

double nowMs() {
  return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

std::shared_ptr<const wp::FramedPicture> open(const std::string& file) {
  auto opened = wp::FramedPicture::open(file);
  auto* picture = std::get_if<std::shared_ptr<const wp::FramedPicture>>(&opened);
  return picture ? *picture : nullptr;
}

// A frame as a user makes them: any turn, zoom from the mode's least to the deepest, anywhere.
wp::Frame randomFrame(const wp::FrameGeometry& geometry, std::mt19937& rng) {
  std::uniform_real_distribution<double> unit(0, 1);
  wp::Frame frame = geometry.defaultFrame();
  frame.turns = static_cast<int>(rng() % 4);
  frame.fit = rng() % 4 == 0;
  const double least = geometry.minZoom(frame);
  frame.zoom = least * std::pow(wp::kMaxZoom / least, unit(rng));
  const bool across = frame.turns % 2;
  frame.centreX = unit(rng) * (across ? geometry.height() : geometry.width());
  frame.centreY = unit(rng) * (across ? geometry.width() : geometry.height());
  geometry.clamp(frame);
  return frame;
}

double percentile(std::vector<double> v, double p) {
  std::sort(v.begin(), v.end());
  return v[std::min(v.size() - 1, static_cast<std::size_t>(p * (v.size() - 1) + 0.5))];
}

}  // namespace

int main(int argc, char** argv) {
  // As the application's main does: freed decoder buffers go back to the system at once.
  k4::configureHeap();
  if (VIPS_INIT(argv[0]) != 0) return 2;
  vips_cache_set_max(0);
  if (argc == 3 && std::string(argv[1]) == "--hold") {
    const auto picture = open(argv[2]);
    if (!picture) return 3;
    wp::Frame frame = picture->geometry().defaultFrame();
    frame.zoom = wp::kMaxZoom;
    picture->geometry().clamp(frame);
    return picture->render(frame).size() == wp::kBytes ? 0 : 4;
  }
  if (argc < 4) return 2;
  const int rounds = std::max(1, std::atoi(argv[1]));
  const std::string outDir = argv[2];
  constexpr int kFramesPerRound = 40;
  std::mt19937 rng(2027);
  for (int i = 3; i < argc; ++i) {
    const std::string file = argv[i];
    const double start = nowMs();
    const auto picture = open(file);
    const double openMs = nowMs() - start;
    if (!picture) {
      std::printf("%s failed\n", file.c_str());
      continue;
    }
    std::vector<double> frames, thumbnails;
    for (int round = 0; round < rounds; ++round) {
      // Alternating, so that neither method has the machine to itself.
      const double t0 = nowMs();
      k4::bench::vipsThumbnail(file);
      thumbnails.push_back(nowMs() - t0);
      for (int f = 0; f < kFramesPerRound; ++f) {
        wp::Frame frame = randomFrame(picture->geometry(), rng);
        const double t1 = nowMs();
        if (picture->geometry().clamp(frame)) return 5;
        const std::string text = k4::base64::encode(picture->render(frame));
        frames.push_back(nowMs() - t1);
        if (text.size() != 143360) return 6;
      }
    }
    std::printf("%s %.2f %.2f %.2f %.2f %zu\n", file.c_str(), openMs, percentile(frames, 0.5), percentile(frames, 0.95),
                percentile(thumbnails, 0.5), frames.size());
    // Framed results for the quality check: zoomed 2.5x off-centre, and turned a quarter at 1.6x.
    for (const auto [turns, zoom, x, y] : {std::tuple{0, 2.5, 0.35, 0.6}, std::tuple{1, 1.6, 0.55, 0.3}}) {
      wp::Frame frame = picture->geometry().defaultFrame();
      frame.turns = turns;
      frame.zoom = zoom;
      const bool across = turns % 2;
      frame.centreX = (across ? picture->geometry().height() : picture->geometry().width()) * x;
      frame.centreY = (across ? picture->geometry().width() : picture->geometry().height()) * y;
      picture->geometry().clamp(frame);
      const wp::Placement p = picture->geometry().place(frame);
      const std::string out = outDir + "/" + std::to_string(i) + "-" + std::to_string(turns) + ".rgba";
      const auto pixels = picture->render(frame);
      std::ofstream(out, std::ios::binary).write(reinterpret_cast<const char*>(pixels.data()), pixels.size());
      std::printf("FRAME %s %s %d %.17g %.17g %.17g %.17g\n", file.c_str(), out.c_str(), turns, frame.centreX,
                  frame.centreY, p.width / p.turnedWidth, p.height / p.turnedHeight);
    }
  }
  return 0;
}
