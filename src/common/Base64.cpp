#include "common/Base64.h"

#include <immintrin.h>
#include <sys/mman.h>

#include <array>
#include <cstdint>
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

// A fresh buffer of a hundred megabytes costs more in page faults than the coding itself; asking
// for transparent huge pages before the first touch cuts those faults by a factor of 512.
void preferHugePages(void* data, std::size_t size) {
  constexpr std::uintptr_t kHuge = std::uintptr_t{2} << 20;
  if (size < 4 * kHuge) return;
  const auto begin = (reinterpret_cast<std::uintptr_t>(data) + kHuge - 1) & ~(kHuge - 1);
  const auto end = (reinterpret_cast<std::uintptr_t>(data) + size) & ~(kHuge - 1);
  if (end > begin) madvise(reinterpret_cast<void*>(begin), end - begin, MADV_HUGEPAGE);
}

inline void encodeTriple(const std::uint8_t* in, char* out) {
  const std::uint32_t v = std::uint32_t{in[0]} << 16 | std::uint32_t{in[1]} << 8 | in[2];
  std::memcpy(out, kPairs[v >> 12].data(), 2);
  std::memcpy(out + 2, kPairs[v & 0xfff].data(), 2);
}

inline std::uint32_t decodeQuad(const unsigned char* in) {
  return kD0[in[0]] | kD1[in[1]] | kD2[in[2]] | kD3[in[3]];
}


// AVX2 kernels (where the processor has AVX2): 24 bytes to 32 characters and back per step, with the
// bit shuffling done by multiplies and the alphabet mapped and validated by nibble lookup tables.
// Both leave the tail, and the decoder leaves the last four characters, to the scalar code.

__attribute__((target("avx2"))) std::size_t encodeAvx2(const std::uint8_t* in, std::size_t n, char* out) {
  const __m256i spread = _mm256_setr_epi8(1, 0, 2, 1, 4, 3, 5, 4, 7, 6, 8, 7, 10, 9, 11, 10,
                                          1, 0, 2, 1, 4, 3, 5, 4, 7, 6, 8, 7, 10, 9, 11, 10);
  const __m256i offsets = _mm256_setr_epi8('a' - 26, '0' - 52, '0' - 52, '0' - 52, '0' - 52, '0' - 52,
                                           '0' - 52, '0' - 52, '0' - 52, '0' - 52, '0' - 52, '+' - 62,
                                           '/' - 63, 'A', 0, 0, 'a' - 26, '0' - 52, '0' - 52, '0' - 52,
                                           '0' - 52, '0' - 52, '0' - 52, '0' - 52, '0' - 52, '0' - 52,
                                           '0' - 52, '+' - 62, '/' - 63, 'A', 0, 0);
  std::size_t done = 0;
  // Each step reads 28 bytes (two overlapping 16-byte loads) and uses 24 of them.
  for (; done + 28 <= n; done += 24, out += 32) {
    const __m128i lo = _mm_loadu_si128(reinterpret_cast<const __m128i*>(in + done));
    const __m128i hi = _mm_loadu_si128(reinterpret_cast<const __m128i*>(in + done + 12));
    const __m256i v = _mm256_shuffle_epi8(_mm256_set_m128i(hi, lo), spread);
    const __m256i t1 = _mm256_mulhi_epu16(_mm256_and_si256(v, _mm256_set1_epi32(0x0fc0fc00)),
                                          _mm256_set1_epi32(0x04000040));
    const __m256i t3 = _mm256_mullo_epi16(_mm256_and_si256(v, _mm256_set1_epi32(0x003f03f0)),
                                          _mm256_set1_epi32(0x01000010));
    const __m256i indices = _mm256_or_si256(t1, t3);
    __m256i select = _mm256_subs_epu8(indices, _mm256_set1_epi8(51));
    const __m256i upper = _mm256_cmpgt_epi8(_mm256_set1_epi8(26), indices);
    select = _mm256_or_si256(select, _mm256_and_si256(upper, _mm256_set1_epi8(13)));
    const __m256i chars = _mm256_add_epi8(_mm256_shuffle_epi8(offsets, select), indices);
    _mm256_storeu_si256(reinterpret_cast<__m256i*>(out), chars);
  }
  return done;
}

// Decodes whole 32-character steps while `room` output bytes remain for each 32-byte store.
// Returns the characters consumed, or SIZE_MAX when one of them is outside the alphabet.
__attribute__((target("avx2"))) std::size_t decodeAvx2(const unsigned char* in, std::size_t n,
                                                       std::uint8_t* out, std::size_t room) {
  const __m256i lutLo = _mm256_setr_epi8(0x15, 0x11, 0x11, 0x11, 0x11, 0x11, 0x11, 0x11, 0x11, 0x11, 0x13,
                                         0x1A, 0x1B, 0x1B, 0x1B, 0x1A, 0x15, 0x11, 0x11, 0x11, 0x11, 0x11,
                                         0x11, 0x11, 0x11, 0x11, 0x13, 0x1A, 0x1B, 0x1B, 0x1B, 0x1A);
  const __m256i lutHi = _mm256_setr_epi8(0x10, 0x10, 0x01, 0x02, 0x04, 0x08, 0x04, 0x08, 0x10, 0x10, 0x10,
                                         0x10, 0x10, 0x10, 0x10, 0x10, 0x10, 0x10, 0x01, 0x02, 0x04, 0x08,
                                         0x04, 0x08, 0x10, 0x10, 0x10, 0x10, 0x10, 0x10, 0x10, 0x10);
  const __m256i lutRoll = _mm256_setr_epi8(0, 16, 19, 4, -65, -65, -71, -71, 0, 0, 0, 0, 0, 0, 0, 0,
                                           0, 16, 19, 4, -65, -65, -71, -71, 0, 0, 0, 0, 0, 0, 0, 0);
  const __m256i mask2F = _mm256_set1_epi8(0x2f);
  const __m256i pack = _mm256_setr_epi8(2, 1, 0, 6, 5, 4, 10, 9, 8, 14, 13, 12, -1, -1, -1, -1,
                                        2, 1, 0, 6, 5, 4, 10, 9, 8, 14, 13, 12, -1, -1, -1, -1);
  const __m256i lanes = _mm256_setr_epi32(0, 1, 2, 4, 5, 6, -1, -1);
  std::size_t done = 0;
  for (; done + 32 <= n && room >= 32; done += 32, out += 24, room -= 24) {
    __m256i v = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(in + done));
    const __m256i hiNibbles = _mm256_and_si256(_mm256_srli_epi32(v, 4), mask2F);
    const __m256i loNibbles = _mm256_and_si256(v, mask2F);
    const __m256i hi = _mm256_shuffle_epi8(lutHi, hiNibbles);
    const __m256i lo = _mm256_shuffle_epi8(lutLo, loNibbles);
    if (!_mm256_testz_si256(lo, hi)) return SIZE_MAX;
    const __m256i isSlash = _mm256_cmpeq_epi8(v, mask2F);
    v = _mm256_add_epi8(v, _mm256_shuffle_epi8(lutRoll, _mm256_add_epi8(isSlash, hiNibbles)));
    const __m256i pairs = _mm256_maddubs_epi16(v, _mm256_set1_epi32(0x01400140));
    const __m256i words = _mm256_madd_epi16(pairs, _mm256_set1_epi32(0x00011000));
    const __m256i bytes = _mm256_permutevar8x32_epi32(_mm256_shuffle_epi8(words, pack), lanes);
    _mm256_storeu_si256(reinterpret_cast<__m256i*>(out), bytes);
  }
  return done;
}

const bool kHasAvx2 = __builtin_cpu_supports("avx2");

}  // namespace

std::string encode(std::span<const std::uint8_t> bytes) {
  std::string out;
  const std::size_t size = (bytes.size() + 2) / 3 * 4;
  out.reserve(size);
  preferHugePages(out.data(), size);
  out.resize(size);
  const std::uint8_t* in = bytes.data();
  const std::size_t n = bytes.size();
  char* o = out.data();
  std::size_t i = 0;
  if (kHasAvx2) {
    i = encodeAvx2(in, n, o);
    o += i / 3 * 4;
  }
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

  std::vector<std::uint8_t> out;
  out.reserve(n / 4 * 3 - pad);
  preferHugePages(out.data(), out.capacity());
  out.resize(n / 4 * 3 - pad);
  std::uint8_t* o = out.data();
  // Every quad but the last is pad-free; the last one is handled below.
  const std::size_t body = n - 4;
  std::size_t i = 0;
  std::uint32_t flags = 0;
  if (kHasAvx2) {
    i = decodeAvx2(in, body, o, out.size());
    if (i == SIZE_MAX) return std::nullopt;
    o += i / 4 * 3;
  }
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
