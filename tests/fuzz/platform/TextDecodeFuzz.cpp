// Decoding a user's text file from arbitrary bytes: never crashes, always yields well-formed UTF-8
// with nothing left to trim at either end, and keeps valid UTF-8 input unchanged inside.
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "common/TextDecoding.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view bytes(reinterpret_cast<const char*>(data), size);
  const std::string text = k4::text::decodeTextFile(std::string(bytes));
  if (!k4::text::isValidUtf8(text)) std::abort();
  if (k4::text::trimWhitespaceAndNewlines(text).size() != text.size()) std::abort();
  if (k4::text::isValidUtf8(bytes) && bytes.find(text) == std::string_view::npos) std::abort();
  return 0;
}
