#pragma once

#include <cstdint>
#include <initializer_list>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

namespace k4 {

class Value;

/// A map with text keys: the only compound value that crosses the script boundary. It keeps its
/// entries in the order they were first inserted, because scripts see that order (Object.keys,
/// logged objects, the JSON text itself): an event body reaches them exactly as it was built.
/// Bodies hold a handful of entries, so lookup is a linear scan. Keys are unique: inserting a
/// key that is already there keeps the first entry, as std::map does; operator[] changes the
/// value in place and keeps its position.
class ValueMap {
 public:
  using value_type = std::pair<std::string, Value>;
  using iterator = std::vector<value_type>::iterator;
  using const_iterator = std::vector<value_type>::const_iterator;

  ValueMap() = default;
  ValueMap(std::initializer_list<value_type> entries);

  // Defined below, where Value is complete.
  const_iterator begin() const;
  const_iterator end() const;
  iterator begin();
  iterator end();
  std::size_t size() const;
  bool empty() const;

  const_iterator find(std::string_view key) const;
  iterator find(std::string_view key);
  std::size_t count(std::string_view key) const;
  bool contains(std::string_view key) const;
  /// Throws std::out_of_range for a missing key, as std::map does.
  const Value& at(std::string_view key) const;
  Value& operator[](const std::string& key);

  template <typename V>
  std::pair<iterator, bool> emplace(std::string key, V&& value);

  /// Equal when both hold the same entries in the same order: the order is part of what the
  /// script sees.
  friend bool operator==(const ValueMap& a, const ValueMap& b);

 private:
  std::vector<value_type> entries_;
};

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

inline bool operator==(const ValueMap& a, const ValueMap& b) { return a.entries_ == b.entries_; }

inline ValueMap::const_iterator ValueMap::begin() const { return entries_.begin(); }
inline ValueMap::const_iterator ValueMap::end() const { return entries_.end(); }
inline ValueMap::iterator ValueMap::begin() { return entries_.begin(); }
inline ValueMap::iterator ValueMap::end() { return entries_.end(); }
inline std::size_t ValueMap::size() const { return entries_.size(); }
inline bool ValueMap::empty() const { return entries_.empty(); }

inline ValueMap::ValueMap(std::initializer_list<value_type> entries) {
  entries_.reserve(entries.size());
  for (const auto& [key, value] : entries) emplace(key, value);
}

inline ValueMap::const_iterator ValueMap::find(std::string_view key) const {
  for (auto it = entries_.begin(); it != entries_.end(); ++it)
    if (it->first == key) return it;
  return entries_.end();
}

inline ValueMap::iterator ValueMap::find(std::string_view key) {
  return entries_.begin() + (std::as_const(*this).find(key) - entries_.cbegin());
}

inline std::size_t ValueMap::count(std::string_view key) const { return contains(key) ? 1 : 0; }

inline bool ValueMap::contains(std::string_view key) const { return find(key) != end(); }

inline const Value& ValueMap::at(std::string_view key) const {
  auto it = find(key);
  if (it == end()) throw std::out_of_range("ValueMap::at: no such key");
  return it->second;
}

inline Value& ValueMap::operator[](const std::string& key) {
  auto it = find(key);
  if (it != end()) return it->second;
  return entries_.emplace_back(key, Value()).second;
}

template <typename V>
std::pair<ValueMap::iterator, bool> ValueMap::emplace(std::string key, V&& value) {
  if (auto it = find(key); it != end()) return {it, false};
  entries_.emplace_back(std::move(key), std::forward<V>(value));
  return {entries_.end() - 1, true};
}

}  // namespace k4
