#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace k4 {

/// A 128-bit UUID. Parses the 8-4-4-4-12 text form in any letter case, formats it in upper case.
class Uuid {
 public:
  using Bytes = std::array<std::uint8_t, 16>;

  constexpr Uuid() : bytes_{} {}
  constexpr explicit Uuid(const Bytes& bytes) : bytes_(bytes) {}

  /// Exactly 36 characters: hex groups 8-4-4-4-12 separated by '-'; anything else is nullopt.
  static std::optional<Uuid> parse(std::string_view text);
  /// A 16-bit Bluetooth SIG UUID on the Bluetooth base UUID 0000xxxx-0000-1000-8000-00805F9B34FB.
  static Uuid fromShort(std::uint16_t shortUuid);

  /// Upper-case 8-4-4-4-12 text.
  std::string toString() const;
  const Bytes& bytes() const { return bytes_; }

  friend bool operator==(const Uuid&, const Uuid&) = default;
  friend auto operator<=>(const Uuid&, const Uuid&) = default;

 private:
  Bytes bytes_;
};

}  // namespace k4
