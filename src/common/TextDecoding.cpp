#include "common/TextDecoding.h"

#include <iconv.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <iterator>

namespace k4::text {
namespace {

// Generated at build time from the Unicode character database: sorted code points.
#include "TrimSet.inc"

constexpr std::string_view kUtf8Bom = "\xEF\xBB\xBF";

// Length of the well-formed sequence at `p` (at most `left` bytes), or 0 if there is none.
std::size_t sequenceLength(const unsigned char* p, std::size_t left) {
  const unsigned char b = p[0];
  auto cont = [&](std::size_t k) { return k < left && (p[k] & 0xc0) == 0x80; };
  if (b < 0x80) return 1;
  if (b >= 0xc2 && b <= 0xdf) return cont(1) ? 2 : 0;
  if (b >= 0xe0 && b <= 0xef) {
    if (!cont(1) || !cont(2)) return 0;
    if (b == 0xe0 && p[1] < 0xa0) return 0;  // overlong
    if (b == 0xed && p[1] > 0x9f) return 0;  // surrogates
    return 3;
  }
  if (b >= 0xf0 && b <= 0xf4) {
    if (!cont(1) || !cont(2) || !cont(3)) return 0;
    if (b == 0xf0 && p[1] < 0x90) return 0;  // overlong
    if (b == 0xf4 && p[1] > 0x8f) return 0;  // above U+10FFFF
    return 4;
  }
  return 0;
}

// Decodes the character that starts at `p` in valid UTF-8.
char32_t decodeAt(const unsigned char* p, std::size_t len) {
  switch (len) {
    case 1: return p[0];
    case 2: return (p[0] & 0x1fu) << 6 | (p[1] & 0x3fu);
    case 3: return (p[0] & 0x0fu) << 12 | (p[1] & 0x3fu) << 6 | (p[2] & 0x3fu);
    default: return (p[0] & 0x07u) << 18 | (p[1] & 0x3fu) << 12 | (p[2] & 0x3fu) << 6 | (p[3] & 0x3fu);
  }
}

struct IconvHandle {
  iconv_t cd;
  ~IconvHandle() {
    if (cd != reinterpret_cast<iconv_t>(-1)) iconv_close(cd);
  }
};

}  // namespace

bool isValidUtf8(std::string_view bytes) {
  const auto* p = reinterpret_cast<const unsigned char*>(bytes.data());
  std::size_t left = bytes.size();
  while (left > 0) {
    // Plain ASCII runs are the common case: check eight bytes at once.
    if (left >= 8) {
      std::uint64_t word;
      std::memcpy(&word, p, 8);
      if ((word & 0x8080808080808080ull) == 0) {
        p += 8, left -= 8;
        continue;
      }
    }
    const std::size_t len = sequenceLength(p, left);
    if (len == 0) return false;
    p += len, left -= len;
  }
  return true;
}

std::optional<std::size_t> gb18030Utf8Bound(std::string_view bytes) {
  const auto* p = reinterpret_cast<const unsigned char*>(bytes.data());
  const std::size_t size = bytes.size();
  std::size_t bound = 0;
  auto inRange = [&](std::size_t i, unsigned lo, unsigned hi) { return i < size && p[i] >= lo && p[i] <= hi; };
  for (std::size_t i = 0; i < size;) {
    if (p[i] < 0x80) {
      bound += 1, i += 1;
    } else if (!inRange(i, 0x81, 0xfe)) {
      return std::nullopt;
    } else if (inRange(i + 1, 0x30, 0x39)) {
      // Four bytes, any code point: at most four UTF-8 bytes.
      if (!inRange(i + 2, 0x81, 0xfe) || !inRange(i + 3, 0x30, 0x39)) return std::nullopt;
      bound += 4, i += 4;
    } else if (inRange(i + 1, 0x40, 0x7e) || inRange(i + 1, 0x80, 0xfe)) {
      // Two bytes stay in the Basic Multilingual Plane: at most three UTF-8 bytes.
      bound += 3, i += 2;
    } else {
      return std::nullopt;
    }
  }
  return bound;
}

std::optional<std::string> gb18030ToUtf8(std::string_view bytes) {
  // Most bytes that are not UTF-8 are not GB 18030 either (a binary file picked as text): the
  // byte structure says so without converting, and otherwise gives the exact room needed.
  const auto bound = gb18030Utf8Bound(bytes);
  if (!bound) return std::nullopt;
  IconvHandle handle{iconv_open("UTF-8", "GB18030")};
  if (handle.cd == reinterpret_cast<iconv_t>(-1)) return std::nullopt;
  std::string out(*bound + 4, '\0');
  char* in = const_cast<char*>(bytes.data());
  std::size_t inLeft = bytes.size();
  char* o = out.data();
  std::size_t outLeft = out.size();
  // glibc stops with EILSEQ on an undefined sequence and EINVAL on a cut-off one; either fails.
  if (iconv(handle.cd, &in, &inLeft, &o, &outLeft) == static_cast<std::size_t>(-1) || inLeft != 0)
    return std::nullopt;
  if (iconv(handle.cd, nullptr, nullptr, &o, &outLeft) == static_cast<std::size_t>(-1)) return std::nullopt;
  out.resize(out.size() - outLeft);
  return out;
}

bool isWhitespaceOrNewline(char32_t c) {
  return std::binary_search(std::begin(kTrimSet), std::end(kTrimSet), c);
}

std::string_view trimWhitespaceAndNewlines(std::string_view utf8) {
  const auto* p = reinterpret_cast<const unsigned char*>(utf8.data());
  std::size_t begin = 0, end = utf8.size();
  while (begin < end) {
    const std::size_t len = sequenceLength(p + begin, end - begin);
    if (len == 0 || !isWhitespaceOrNewline(decodeAt(p + begin, len))) break;
    begin += len;
  }
  while (end > begin) {
    std::size_t start = end - 1;
    while (start > begin && (p[start] & 0xc0) == 0x80 && end - start < 4) --start;
    const std::size_t len = sequenceLength(p + start, end - start);
    if (len != end - start || !isWhitespaceOrNewline(decodeAt(p + start, len))) break;
    end = start;
  }
  return utf8.substr(begin, end - begin);
}

std::string decodeTextFile(std::string bytes) {
  // The file may be hundreds of megabytes: valid UTF-8 is taken over as it is, and trimming
  // happens in place, so no more than one other copy of the text ever exists.
  std::string text;
  if (isValidUtf8(bytes)) {
    text = std::move(bytes);
  } else if (auto gb = gb18030ToUtf8(bytes)) {
    std::string().swap(bytes);
    text = std::move(*gb);
  }
  // A byte-order mark says how the file was saved; it is not part of the text (in GB 18030 it
  // decodes to the same U+FEFF).
  std::string_view view = text;
  if (view.starts_with(kUtf8Bom)) view.remove_prefix(kUtf8Bom.size());
  view = trimWhitespaceAndNewlines(view);
  const std::size_t begin = static_cast<std::size_t>(view.data() - text.data());
  const std::size_t length = view.size();
  text.resize(begin + length);
  text.erase(0, begin);
  return text;
}

}  // namespace k4::text
