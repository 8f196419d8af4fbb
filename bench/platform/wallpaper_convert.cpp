// Converts pictures to 240 x 112 wallpapers in-process and reports time and peak memory:
//   wallpaper_convert [--repeat N] [--out FILE.rgba] PICTURE
#include <sys/resource.h>

#include <algorithm>
#include <chrono>
#include <ctime>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <string>
#include <variant>

#include "platform/VipsWallpaper.h"

static double cpuMs() {
  timespec t{};
  clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &t);
  return t.tv_sec * 1e3 + t.tv_nsec / 1e6;
}

int main(int argc, char** argv) {
  int repeat = 1;
  const char* out = nullptr;
  const char* in = nullptr;
  for (int i = 1; i < argc; ++i) {
    if (!std::strcmp(argv[i], "--repeat") && i + 1 < argc) repeat = std::stoi(argv[++i]);
    else if (!std::strcmp(argv[i], "--out") && i + 1 < argc) out = argv[++i];
    else in = argv[i];
  }
  if (!in) {
    std::fprintf(stderr, "usage: %s [--repeat N] [--out FILE.rgba] PICTURE\n", argv[0]);
    return 2;
  }
  // Wall time and CPU time (all threads) of the fastest conversion; the first one also pays for
  // starting libvips, as the application's first conversion does.
  double best = 1e9, bestCpu = 1e9;
  k4::VipsWallpaper::Result result;
  for (int i = 0; i < repeat; ++i) {
    const auto start = std::chrono::steady_clock::now();
    const double cpuStart = cpuMs();
    result = k4::VipsWallpaper::convert(std::filesystem::path(in));
    const double ms = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
    best = std::min(best, ms);
    bestCpu = std::min(bestCpu, cpuMs() - cpuStart);
  }
  if (auto* error = std::get_if<k4::WallpaperError>(&result)) {
    std::printf("error %s %s\n", error->code().c_str(), error->message().c_str());
    return 1;
  }
  const auto& bytes = std::get<std::vector<std::uint8_t>>(result);
  if (out) std::ofstream(out, std::ios::binary).write(reinterpret_cast<const char*>(bytes.data()), bytes.size());
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  std::printf("ms %.2f cpu_ms %.2f maxrss_kb %ld\n", best, bestCpu, usage.ru_maxrss);
  return 0;
}
