// Warm, in-process timings of three ways to turn a picture into 240 x 112, in the same process and
// in shuffled order each round: our conversion, libvips' own vips_thumbnail (fill and centre crop,
// upright), and for JPEG the decoding floor, libjpeg-turbo decoding at 1/8 scale.
//   wallpaper_inprocess ROUNDS PICTURE...
// Prints one line per picture and method: "PICTURE METHOD median_wall_ms median_cpu_ms".
// jpeglib.h needs FILE and size_t declared before it.
#include <cstddef>
#include <cstdio>

#include <jpeglib.h>
#include <vips/vips.h>

#include <algorithm>
#include <chrono>
#include <ctime>
#include <functional>
#include <map>
#include <random>
#include <string>
#include <variant>
#include <vector>

#include "platform/VipsWallpaper.h"
#include "VipsThumbnailPeer.h"

namespace {

double cpuMs() {
  timespec t{};
  clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &t);
  return t.tv_sec * 1e3 + t.tv_nsec / 1e6;
}

bool ours(const std::string& file) {
  return std::holds_alternative<std::vector<std::uint8_t>>(k4::VipsWallpaper::convert(std::filesystem::path(file)));
}

// What djpeg -scale 1/8 does, without writing the output anywhere.
bool jpegEighth(const std::string& file) {
  FILE* in = std::fopen(file.c_str(), "rb");
  if (!in) return false;
  jpeg_decompress_struct info{};
  jpeg_error_mgr errors{};
  info.err = jpeg_std_error(&errors);
  jpeg_create_decompress(&info);
  jpeg_stdio_src(&info, in);
  jpeg_read_header(&info, TRUE);
  info.scale_num = 1;
  info.scale_denom = 8;
  info.out_color_space = JCS_RGB;
  jpeg_start_decompress(&info);
  std::vector<unsigned char> row(static_cast<std::size_t>(info.output_width) * info.output_components);
  JSAMPROW rows[] = {row.data()};
  while (info.output_scanline < info.output_height) jpeg_read_scanlines(&info, rows, 1);
  jpeg_finish_decompress(&info);
  jpeg_destroy_decompress(&info);
  std::fclose(in);
  return true;
}

double median(std::vector<double> values) {
  std::sort(values.begin(), values.end());
  return values[values.size() / 2];
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 3 || VIPS_INIT(argv[0]) != 0) {
    std::fprintf(stderr, "usage: %s ROUNDS PICTURE...\n", argv[0]);
    return 2;
  }
  const int rounds = std::stoi(argv[1]);
  struct Job {
    std::string picture, method;
    std::function<bool(const std::string&)> run;
  };
  std::vector<Job> jobs;
  for (int i = 2; i < argc; ++i) {
    const std::string picture = argv[i];
    jobs.push_back({picture, "ours", ours});
    jobs.push_back({picture, "vips_thumbnail", k4::bench::vipsThumbnail});
    if (picture.ends_with(".jpg")) jobs.push_back({picture, "libjpeg_1/8", jpegEighth});
  }
  // Warm: every library loaded, every file in the page cache.
  for (const auto& job : jobs) job.run(job.picture);
  std::map<std::size_t, std::vector<double>> wall, cpu;
  std::mt19937 shuffle(12345);
  for (int round = 0; round < rounds; ++round) {
    std::vector<std::size_t> order(jobs.size());
    for (std::size_t i = 0; i < order.size(); ++i) order[i] = i;
    std::shuffle(order.begin(), order.end(), shuffle);
    for (std::size_t i : order) {
      const auto start = std::chrono::steady_clock::now();
      const double cpuStart = cpuMs();
      if (!jobs[i].run(jobs[i].picture)) std::fprintf(stderr, "failed: %s %s\n", jobs[i].method.c_str(), jobs[i].picture.c_str());
      cpu[i].push_back(cpuMs() - cpuStart);
      wall[i].push_back(std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count());
    }
  }
  for (std::size_t i = 0; i < jobs.size(); ++i)
    std::printf("%s %s %.2f %.2f\n", jobs[i].picture.c_str(), jobs[i].method.c_str(), median(wall[i]), median(cpu[i]));
  return 0;
}
