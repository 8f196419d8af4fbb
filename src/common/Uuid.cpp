/*
 * Converts UUIDs between text and 16 bytes kept in text order, so formatting a parsed UUID gives
 * the same text in upper case.
 */
#include "common/Uuid.h"

namespace k4 {
namespace {

int hexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

constexpr bool isDashPosition(std::size_t i) { return i == 8 || i == 13 || i == 18 || i == 23; }

}  // namespace

std::optional<Uuid> Uuid::parse(std::string_view text) {
  if (text.size() != 36) return std::nullopt;
  Bytes bytes{};
  std::size_t out = 0;
  // Each group has an even number of digits, so a pair starting at i never crosses a dash and i +
  // 1 stays at most 35; the 16 pairs exactly fill the array.
  for (std::size_t i = 0; i < text.size();) {
    if (isDashPosition(i)) {
      if (text[i] != '-') return std::nullopt;
      ++i;
      continue;
    }
    const int hi = hexValue(text[i]);
    const int lo = hexValue(text[i + 1]);
    if (hi < 0 || lo < 0 || isDashPosition(i + 1)) return std::nullopt;
    bytes[out++] = static_cast<std::uint8_t>(hi << 4 | lo);
    i += 2;
  }
  return Uuid(bytes);
}

Uuid Uuid::fromShort(std::uint16_t shortUuid) {
  // High byte first: 0x180F becomes 0000180F-0000-1000-8000-00805F9B34FB.
  return Uuid(Bytes{0x00, 0x00, static_cast<std::uint8_t>(shortUuid >> 8),
                    static_cast<std::uint8_t>(shortUuid & 0xff), 0x00, 0x00, 0x10, 0x00, 0x80, 0x00,
                    0x00, 0x80, 0x5f, 0x9b, 0x34, 0xfb});
}

std::string Uuid::toString() const {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string text;
  text.reserve(36);
  for (std::size_t i = 0; i < bytes_.size(); ++i) {
    // Bytes 4, 6, 8 and 10 begin the second to fifth groups.
    if (i == 4 || i == 6 || i == 8 || i == 10) text.push_back('-');
    text.push_back(kHex[bytes_[i] >> 4]);
    text.push_back(kHex[bytes_[i] & 0x0f]);
  }
  return text;
}

}  // namespace k4
