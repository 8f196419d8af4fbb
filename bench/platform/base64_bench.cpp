// Base64 of 100 MB of random bytes: our encoder and strict decoder against GLib's, same run.
#include <glib.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <optional>
#include <functional>
#include <random>
#include <vector>

#include "common/Base64.h"

namespace {

// Keeps the shortest of the runs, since other load on the machine can only lengthen a run; with
// zero runs it would return the 1e9 start value.
double bestSeconds(int runs, const std::function<void()>& f) {
  double best = 1e9;
  for (int i = 0; i < runs; ++i) {
    const auto start = std::chrono::steady_clock::now();
    f();
    best = std::min(best, std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count());
  }
  return best;
}

}  // namespace

int main() {
  constexpr std::size_t kSize = 100'000'000;
  std::vector<std::uint8_t> data(kSize);
  std::mt19937_64 rng(42);
  // The fixed seed gives the same bytes on each execution. Whole 8-byte words fill the buffer
  // exactly, as 100,000,000 / 8 = 12,500,000; a size not divisible by 8 would leave zeros at the
  // end.
  for (std::size_t i = 0; i + 8 <= kSize; i += 8) {
    const auto v = rng();
    std::memcpy(&data[i], &v, 8);
  }
  std::string ours;
  gchar* theirs = nullptr;
  const double encOurs = bestSeconds(5, [&] { ours = k4::base64::encode(data); });
  const double encGlib = bestSeconds(5, [&] {
    // Frees the previous run's text, so one result stays for the comparison below; g_free accepts
    // the initial null.
    g_free(theirs);
    theirs = g_base64_encode(data.data(), data.size());
  });
  if (ours != theirs) {
    std::fprintf(stderr, "base64_bench: encodings differ\n");
    return 1;
  }
  g_free(theirs);
  std::optional<std::vector<std::uint8_t>> back;
  // Both decoders read this same text, already found equal to GLib's encoding.
  const double decOurs = bestSeconds(5, [&] { back = k4::base64::decodeStrict(ours); });
  if (!back || *back != data) {
    std::fprintf(stderr, "base64_bench: decoding differs\n");
    return 1;
  }
  gsize glibSize = 0;
  const double decGlib = bestSeconds(5, [&] { g_free(g_base64_decode(ours.c_str(), &glibSize)); });
  const double mb = kSize / 1e6;
  std::printf("%-28s %10s %10s %8s\n", "base64, 100 MB", "ours MB/s", "GLib MB/s", "ratio");
  // The ratio is GLib's time over ours, so above 1 means ours is faster: 0.05 s against 0.10 s
  // prints 2000, 1000 and 2.00x.
  std::printf("%-28s %10.0f %10.0f %7.2fx\n", "encode", mb / encOurs, mb / encGlib, encGlib / encOurs);
  std::printf("%-28s %10.0f %10.0f %7.2fx\n", "decode (ours strict)", mb / decOurs, mb / decGlib, decGlib / decOurs);
  return 0;
}
