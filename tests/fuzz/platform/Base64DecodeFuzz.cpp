// Strict base64 decoding of arbitrary text: never crashes, and whatever it accepts re-encodes to
// bytes that decode to the same thing; arbitrary bytes always survive an encode-decode round trip.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string_view>

#include "common/Base64.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  if (auto decoded = k4::base64::decodeStrict(text)) {
    if (size % 4 != 0) std::abort();
    const std::size_t pad = size == 0 ? 0 : text.ends_with("==") ? 2 : text.ends_with('=') ? 1 : 0;
    if (decoded->size() != size / 4 * 3 - pad) std::abort();
    const auto again = k4::base64::decodeStrict(k4::base64::encode(*decoded));
    if (!again || *again != *decoded) std::abort();
  }
  const auto encoded = k4::base64::encode({data, size});
  const auto back = k4::base64::decodeStrict(encoded);
  if (!back || back->size() != size || (size && std::memcmp(back->data(), data, size) != 0)) std::abort();
  return 0;
}
