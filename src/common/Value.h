#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <utility>
#include <variant>

namespace k4 {

class Value;

/// A map with text keys: the only compound value that crosses the script boundary.
using ValueMap = std::map<std::string, Value>;

/// What a promise resolves with or an event carries: null, a boolean, an integer, a text or a map
/// with text keys. The module contract allows nothing else, so the type allows nothing else.
class Value {
 public:
  using Storage = std::variant<std::nullptr_t, bool, std::int64_t, std::string, ValueMap>;

  Value() : storage_(nullptr) {}
  Value(std::nullptr_t) : storage_(nullptr) {}
  Value(bool b) : storage_(b) {}
  Value(int i) : storage_(static_cast<std::int64_t>(i)) {}
  Value(std::int64_t i) : storage_(i) {}
  Value(std::string s) : storage_(std::move(s)) {}
  // Without this overload a string literal would silently become a boolean.
  Value(const char* s) : storage_(std::string(s)) {}
  Value(ValueMap m) : storage_(std::move(m)) {}

  bool isNull() const { return std::holds_alternative<std::nullptr_t>(storage_); }
  bool isBool() const { return std::holds_alternative<bool>(storage_); }
  bool isInt() const { return std::holds_alternative<std::int64_t>(storage_); }
  bool isString() const { return std::holds_alternative<std::string>(storage_); }
  bool isMap() const { return std::holds_alternative<ValueMap>(storage_); }

  bool asBool() const { return std::get<bool>(storage_); }
  std::int64_t asInt() const { return std::get<std::int64_t>(storage_); }
  const std::string& asString() const { return std::get<std::string>(storage_); }
  const ValueMap& asMap() const { return std::get<ValueMap>(storage_); }

  const Storage& storage() const { return storage_; }

  friend bool operator==(const Value& a, const Value& b) { return a.storage_ == b.storage_; }

 private:
  Storage storage_;
};

}  // namespace k4
