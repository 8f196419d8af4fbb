#include "host/JsonReader.h"

#include <glib.h>

namespace k4::host {

// Every call from the page is one small JSON text. json-glib took about 16 us to read one here
// (measured, a third of the bridge's whole cost per call), so messages are read by this small
// strict parser instead. It is fuzzed against json-glib (tests/fuzz/host): on every input both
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
  Reader(std::string_view text, int maxDepth) : s_(text), maxDepth_(maxDepth) {}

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

  static void appendUtf8(std::string& out, gunichar c) {
    char buffer[6];
    out.append(buffer, static_cast<std::size_t>(g_unichar_to_utf8(c, buffer)));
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
    if (unit >= 0xd800 && unit <= 0xdbff) {
      // Only a whole surrogate pair is a character; a lone half cannot become UTF-8.
      unsigned low = 0;
      if (s_.substr(pos_, 2) != "\\u") return false;
      pos_ += 2;
      if (!hex4(low) || low < 0xdc00 || low > 0xdfff) return false;
      appendUtf8(out, 0x10000 + ((unit - 0xd800) << 10) + (low - 0xdc00));
      return true;
    }
    if (unit >= 0xdc00 && unit <= 0xdfff) return false;
    if (unit == 0) return false;  // texts with NUL are not ours (nor json-glib's)
    appendUtf8(out, unit);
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
};

}  // namespace

std::optional<JsonValue> readJson(std::string_view text, int maxDepth) {
  // Valid UTF-8 throughout (and no NUL) is checked once here, so strings can be copied raw.
  if (!g_utf8_validate(text.data(), static_cast<gssize>(text.size()), nullptr)) return std::nullopt;
  return Reader(text, maxDepth).document();
}

}  // namespace k4::host
