#include "host/JsonReader.h"

#include <glib.h>

namespace k4::host {

// Every call from the page is one small JSON text. Reading it with json-glib was a large share of
// the bridge's cost per call (docs/benchmarks.md), so messages are read by this small strict
// parser instead. It is fuzzed against json-glib (tests/fuzz/host): on every input both
// accept, both must read the same message, and it must never accept what json-glib refuses.

const JsonValue* JsonValue::member(std::string_view key) const {
  const JsonValue* found = nullptr;
  for (const auto& m : members) {
    if (m.name == key) found = &m.value;
  }
  return found;
}

namespace {

class Reader {
 public:
  Reader(std::string_view text, int maxDepth, std::size_t maxItems)
      : s_(text), maxDepth_(maxDepth), maxItems_(maxItems) {}

  std::optional<JsonValue> document() {
    JsonValue value;
    skipSpace();
    if (!readValue(value, 0)) return std::nullopt;
    skipSpace();
    if (pos_ != s_.size()) return std::nullopt;
    return value;
  }

 private:
  bool atEnd() const { return pos_ >= s_.size(); }
  char peek() const { return atEnd() ? '\0' : s_[pos_]; }

  void skipSpace() {
    while (!atEnd() && (s_[pos_] == ' ' || s_[pos_] == '\t' || s_[pos_] == '\n' || s_[pos_] == '\r')) ++pos_;
  }

  bool literal(std::string_view word) {
    if (s_.substr(pos_, word.size()) != word) return false;
    pos_ += word.size();
    return true;
  }

  bool readValue(JsonValue& out, int depth) {
    switch (peek()) {
      case '{': return readObject(out, depth + 1);
      case '[': return readArray(out, depth + 1);
      case '"': out.kind = JsonValue::Kind::String; return readString(out.text);
      case 't': out.kind = JsonValue::Kind::Boolean; out.boolean = true; return literal("true");
      case 'f': out.kind = JsonValue::Kind::Boolean; out.boolean = false; return literal("false");
      case 'n': out.kind = JsonValue::Kind::Null; return literal("null");
      default: out.kind = JsonValue::Kind::Number; return readNumber();
    }
  }

  bool readObject(JsonValue& out, int depth) {
    if (depth > maxDepth_) return false;
    out.kind = JsonValue::Kind::Object;
    ++pos_;
    skipSpace();
    if (peek() == '}') {
      ++pos_;
      return true;
    }
    for (;;) {
      std::string key;
      if (peek() != '"' || !readString(key)) return false;
      skipSpace();
      if (peek() != ':') return false;
      ++pos_;
      skipSpace();
      JsonValue value;
      if (!readValue(value, depth)) return false;
      if (out.members.size() == maxItems_) return false;
      out.members.push_back(JsonMember{std::move(key), std::move(value)});
      skipSpace();
      if (peek() == ',') {
        ++pos_;
        skipSpace();
        continue;
      }
      if (peek() != '}') return false;
      ++pos_;
      return true;
    }
  }

  bool readArray(JsonValue& out, int depth) {
    if (depth > maxDepth_) return false;
    out.kind = JsonValue::Kind::Array;
    ++pos_;
    skipSpace();
    if (peek() == ']') {
      ++pos_;
      return true;
    }
    for (;;) {
      JsonValue value;
      if (!readValue(value, depth)) return false;
      // More items than any message can use end the reading here, before they cost anything.
      if (out.items.size() == maxItems_) return false;
      out.items.push_back(std::move(value));
      skipSpace();
      if (peek() == ',') {
        ++pos_;
        skipSpace();
        continue;
      }
      if (peek() != ']') return false;
      ++pos_;
      return true;
    }
  }

  bool digits() {
    std::size_t start = pos_;
    while (!atEnd() && s_[pos_] >= '0' && s_[pos_] <= '9') ++pos_;
    return pos_ > start;
  }

  bool readNumber() {
    if (peek() == '-') ++pos_;
    if (peek() == '0') ++pos_;
    else if (!digits()) return false;
    if (peek() == '.') {
      ++pos_;
      if (!digits()) return false;
    }
    if (peek() == 'e' || peek() == 'E') {
      ++pos_;
      if (peek() == '+' || peek() == '-') ++pos_;
      if (!digits()) return false;
    }
    return true;
  }

  bool hex4(unsigned& out) {
    if (s_.size() - pos_ < 4) return false;
    out = 0;
    for (int i = 0; i < 4; ++i) {
      int v = g_ascii_xdigit_value(s_[pos_++]);
      if (v < 0) return false;
      out = out * 16 + static_cast<unsigned>(v);
    }
    return true;
  }

  // Surrogate halves are written like any other code point (three bytes, as in WTF-8): a script's
  // string may hold a lone one, and it must come back out exactly as it went in. A whole pair is
  // one character and becomes ordinary UTF-8, so valid text stays plain UTF-8.
  static void appendCodePoint(std::string& out, char32_t c) {
    if (c < 0x80) {
      out += static_cast<char>(c);
    } else if (c < 0x800) {
      out += static_cast<char>(0xc0 | (c >> 6));
      out += static_cast<char>(0x80 | (c & 0x3f));
    } else if (c < 0x10000) {
      out += static_cast<char>(0xe0 | (c >> 12));
      out += static_cast<char>(0x80 | ((c >> 6) & 0x3f));
      out += static_cast<char>(0x80 | (c & 0x3f));
    } else {
      out += static_cast<char>(0xf0 | (c >> 18));
      out += static_cast<char>(0x80 | ((c >> 12) & 0x3f));
      out += static_cast<char>(0x80 | ((c >> 6) & 0x3f));
      out += static_cast<char>(0x80 | (c & 0x3f));
    }
  }

  // The low half of a pair, if the next escape is one; consumed only then.
  bool lowSurrogateFollows(unsigned& low) {
    const std::size_t at = pos_;
    if (s_.substr(pos_, 2) == "\\u") {
      pos_ += 2;
      if (hex4(low) && low >= 0xdc00 && low <= 0xdfff) return true;
    }
    pos_ = at;
    return false;
  }

  bool readEscape(std::string& out) {
    char c = peek();
    ++pos_;
    switch (c) {
      case '"': out += '"'; return true;
      case '\\': out += '\\'; return true;
      case '/': out += '/'; return true;
      case 'b': out += '\b'; return true;
      case 'f': out += '\f'; return true;
      case 'n': out += '\n'; return true;
      case 'r': out += '\r'; return true;
      case 't': out += '\t'; return true;
      case 'u': break;
      default: return false;
    }
    unsigned unit = 0;
    if (!hex4(unit)) return false;
    unsigned low = 0;
    if (unit >= 0xd800 && unit <= 0xdbff && lowSurrogateFollows(low)) {
      appendCodePoint(out, 0x10000 + ((unit - 0xd800) << 10) + (low - 0xdc00));
      return true;
    }
    appendCodePoint(out, unit);
    return true;
  }

  bool readString(std::string& out) {
    ++pos_;
    for (;;) {
      if (atEnd()) return false;
      unsigned char c = static_cast<unsigned char>(s_[pos_]);
      if (c == '"') {
        ++pos_;
        return true;
      }
      if (c < 0x20) return false;
      if (c == '\\') {
        ++pos_;
        if (!readEscape(out)) return false;
        continue;
      }
      std::size_t start = pos_;
      while (pos_ < s_.size() && s_[pos_] != '"' && s_[pos_] != '\\' &&
             static_cast<unsigned char>(s_[pos_]) >= 0x20)
        ++pos_;
      out.append(s_, start, pos_ - start);
    }
  }

  std::string_view s_;
  std::size_t pos_ = 0;
  int maxDepth_;
  std::size_t maxItems_;
};

}  // namespace

std::optional<JsonValue> readJson(std::string_view text, int maxDepth, std::size_t maxItems) {
  // Valid UTF-8 throughout (and no raw NUL) is checked once here, so strings can be copied raw.
  if (!g_utf8_validate(text.data(), static_cast<gssize>(text.size()), nullptr)) return std::nullopt;
  return Reader(text, maxDepth, maxItems).document();
}

}  // namespace k4::host
