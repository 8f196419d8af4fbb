#include "common/Base64.h"

#include <array>
#include <cstring>

// Payloads and whole files (hundreds of megabytes from the binary picker) go through here, so both
// directions work on wide lookup tables instead of one character at a time: encoding maps 12 bits
// to two characters at once, decoding ORs four pre-shifted 24-bit values whose top byte flags a
// character outside the alphabet, and checks that flag once per block instead of once per byte.

namespace k4::base64 {
namespace {

constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
constexpr std::uint32_t kInvalid = 0xff000000u;

// Two output characters for every 12-bit group, in memory order.
constexpr std::array<std::array<char, 2>, 4096> makePairTable() {
  std::array<std::array<char, 2>, 4096> table{};
  for (int i = 0; i < 4096; ++i) table[i] = {kAlphabet[i >> 6], kAlphabet[i & 63]};
  return table;
}

constexpr std::array<std::uint32_t, 256> makeDecodeTable(int shift) {
  std::array<std::uint32_t, 256> table{};
  for (auto& entry : table) entry = kInvalid;
  for (int i = 0; i < 64; ++i)
    table[static_cast<unsigned char>(kAlphabet[i])] = static_cast<std::uint32_t>(i) << shift;
  return table;
}

constexpr auto kPairs = makePairTable();
constexpr auto kD0 = makeDecodeTable(18);
constexpr auto kD1 = makeDecodeTable(12);
constexpr auto kD2 = makeDecodeTable(6);
constexpr auto kD3 = makeDecodeTable(0);

inline void encodeTriple(const std::uint8_t* in, char* out) {
  const std::uint32_t v = std::uint32_t{in[0]} << 16 | std::uint32_t{in[1]} << 8 | in[2];
  std::memcpy(out, kPairs[v >> 12].data(), 2);
  std::memcpy(out + 2, kPairs[v & 0xfff].data(), 2);
}

inline std::uint32_t decodeQuad(const unsigned char* in) {
  return kD0[in[0]] | kD1[in[1]] | kD2[in[2]] | kD3[in[3]];
}

}  // namespace

std::string encode(std::span<const std::uint8_t> bytes) {
  std::string out;
  out.resize((bytes.size() + 2) / 3 * 4);
  const std::uint8_t* in = bytes.data();
  const std::size_t n = bytes.size();
  char* o = out.data();
  std::size_t i = 0;
  for (; i + 12 <= n; i += 12, o += 16) {
    encodeTriple(in + i, o);
    encodeTriple(in + i + 3, o + 4);
    encodeTriple(in + i + 6, o + 8);
    encodeTriple(in + i + 9, o + 12);
  }
  for (; i + 3 <= n; i += 3, o += 4) encodeTriple(in + i, o);
  const std::size_t rest = n - i;
  if (rest > 0) {
    const std::uint32_t v = std::uint32_t{in[i]} << 16 | (rest == 2 ? std::uint32_t{in[i + 1]} << 8 : 0);
    o[0] = kAlphabet[v >> 18];
    o[1] = kAlphabet[(v >> 12) & 63];
    o[2] = rest == 2 ? kAlphabet[(v >> 6) & 63] : '=';
    o[3] = '=';
  }
  return out;
}

std::optional<std::vector<std::uint8_t>> decodeStrict(std::string_view text) {
  if (text.size() % 4 != 0) return std::nullopt;
  if (text.empty()) return std::vector<std::uint8_t>{};
  const auto* in = reinterpret_cast<const unsigned char*>(text.data());
  const std::size_t n = text.size();
  const std::size_t pad = in[n - 1] != '=' ? 0 : in[n - 2] == '=' ? 2 : 1;

  std::vector<std::uint8_t> out(n / 4 * 3 - pad);
  std::uint8_t* o = out.data();
  // Every quad but the last is pad-free; the last one is handled below.
  const std::size_t body = n - 4;
  std::size_t i = 0;
  std::uint32_t flags = 0;
  for (; i + 16 <= body; i += 16, o += 12) {
    const std::uint32_t a = decodeQuad(in + i), b = decodeQuad(in + i + 4);
    const std::uint32_t c = decodeQuad(in + i + 8), d = decodeQuad(in + i + 12);
    flags |= a | b | c | d;
    // Stored big-endian three bytes at a time; the top byte of each word is only the error flag.
    o[0] = a >> 16, o[1] = a >> 8, o[2] = a;
    o[3] = b >> 16, o[4] = b >> 8, o[5] = b;
    o[6] = c >> 16, o[7] = c >> 8, o[8] = c;
    o[9] = d >> 16, o[10] = d >> 8, o[11] = d;
    if ((i & 0xffff) == 0 && (flags & kInvalid)) return std::nullopt;
  }
  for (; i < body; i += 4, o += 3) {
    const std::uint32_t v = decodeQuad(in + i);
    flags |= v;
    o[0] = v >> 16, o[1] = v >> 8, o[2] = v;
  }
  unsigned char last[4] = {in[i], in[i + 1], in[i + 2], in[i + 3]};
  // A pad stands for zero bits; anything else in the last quad must be in the alphabet.
  if (pad >= 1) last[3] = 'A';
  if (pad == 2) last[2] = 'A';
  const std::uint32_t v = decodeQuad(last);
  flags |= v;
  if (flags & kInvalid) return std::nullopt;
  o[0] = v >> 16;
  if (pad < 2) o[1] = v >> 8;
  if (pad < 1) o[2] = v;
  return out;
}

}  // namespace k4::base64
