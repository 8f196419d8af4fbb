#include "host/JsonWriter.h"

#include <glib.h>

#include <utility>

namespace k4::host {

namespace {

// Written by hand rather than through json-glib's JsonBuilder: json-glib's cost per small event
// alone would cap delivery far below what the link can send, and this writer costs a small
// fraction of it (docs/benchmarks.md).

// The three-byte form of a surrogate half, U+D800 to U+DFFF: ED A0..BF 80..BF.
bool isSurrogateAt(std::string_view s, std::size_t i) {
  return i + 2 < s.size() && static_cast<unsigned char>(s[i]) == 0xed &&
         static_cast<unsigned char>(s[i + 1]) >= 0xa0 && static_cast<unsigned char>(s[i + 1]) <= 0xbf &&
         (static_cast<unsigned char>(s[i + 2]) & 0xc0) == 0x80;
}

// The size of `s` written as a JSON string, exact when it is valid UTF-8 (rare invalid bytes,
// surrogates and line separators, which come out longer, grow the buffer as usual).
std::size_t escapedSize(std::string_view s) {
  std::size_t size = s.size() + 2;
  for (char ch : s) {
    const auto c = static_cast<unsigned char>(ch);
    if (c == '"' || c == '\\' || c == '\n' || c == '\r' || c == '\t') size += 1;
    else if (c < 0x20 || c == 0x7f) size += 5;
  }
  return size;
}

void appendString(std::string& out, std::string_view s) {
  static constexpr char kHex[] = "0123456789abcdef";
  // A big text (a picked file) gets its room in one allocation: growing it by doubling would hold
  // two buffers of it at once.
  if (s.size() > 4096) out.reserve(out.size() + escapedSize(s));
  out += '"';
  for (std::size_t i = 0; i < s.size(); ++i) {
    unsigned char c = static_cast<unsigned char>(s[i]);
    if (c >= 0x80) {
      if (isSurrogateAt(s, i)) {
        // A lone surrogate that a script stored (WTF-8): it goes back as the escape it came as.
        const unsigned unit = 0xd000u | (static_cast<unsigned char>(s[i + 1]) & 0x3fu) << 6 |
                              (static_cast<unsigned char>(s[i + 2]) & 0x3fu);
        out += "\\u";
        for (int shift = 12; shift >= 0; shift -= 4) out += kHex[(unit >> shift) & 0xf];
        i += 2;
        continue;
      }
      // The page must get valid UTF-8: a broken sequence becomes U+FFFD, byte by byte.
      gunichar u = g_utf8_get_char_validated(s.data() + i, static_cast<gssize>(s.size() - i));
      if (u == static_cast<gunichar>(-1) || u == static_cast<gunichar>(-2)) {
        out += "\xef\xbf\xbd";
        continue;
      }
      std::size_t length = static_cast<std::size_t>(g_utf8_skip[c]);
      // U+2028 and U+2029 end a line in older script grammars; batches are evaluated as script.
      if (u == 0x2028 || u == 0x2029) out += u == 0x2028 ? "\\u2028" : "\\u2029";
      else out.append(s.substr(i, length));
      i += length - 1;
      continue;
    }
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      default:
        if (c < 0x20 || c == 0x7f) {
          out += "\\u00";
          out += kHex[c >> 4];
          out += kHex[c & 0xf];
        } else {
          out += static_cast<char>(c);
        }
    }
  }
  out += '"';
}

}  // namespace

void JsonWriter::separate() {
  if (std::exchange(afterKey_, false)) return;
  if (started_.empty()) return;
  if (started_.back()) out_ += ',';
  started_.back() = true;
}

JsonWriter& JsonWriter::open(char bracket) {
  separate();
  out_ += bracket;
  started_.push_back(false);
  return *this;
}

JsonWriter& JsonWriter::close(char bracket) {
  out_ += bracket;
  started_.pop_back();
  return *this;
}

JsonWriter& JsonWriter::key(std::string_view name) {
  string(name);
  out_ += ':';
  afterKey_ = true;
  return *this;
}

JsonWriter& JsonWriter::json(std::string_view text) {
  separate();
  out_ += text;
  return *this;
}

JsonWriter& JsonWriter::string(std::string_view s) {
  separate();
  appendString(out_, s);
  return *this;
}

JsonWriter& JsonWriter::map(const ValueMap& m) {
  beginObject();
  for (const auto& [name, item] : m) key(name).value(item);
  return endObject();
}

JsonWriter& JsonWriter::value(const Value& v) {
  if (v.isNull()) return null();
  if (v.isBool()) return boolean(v.asBool());
  if (v.isInt()) return integer(v.asInt());
  if (v.isString()) return string(v.asString());
  return map(v.asMap());
}

std::string JsonWriter::take() {
  started_.clear();
  afterKey_ = false;
  return std::exchange(out_, std::string());
}

}  // namespace k4::host
