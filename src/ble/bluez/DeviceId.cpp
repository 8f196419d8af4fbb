#include "ble/bluez/DeviceId.h"

#include <glib.h>

#include <algorithm>
#include <cctype>

#include "common/GlibPtr.h"

namespace k4::ble::bluez {
namespace {

// Our namespace for device ids; any fixed value would do, this one was drawn at random once.
constexpr Uuid::Bytes kDeviceNamespace = {0x54, 0xda, 0xce, 0x3b, 0xad, 0x8a, 0x48, 0xab,
                                          0x99, 0x3b, 0xea, 0x0a, 0x59, 0xd9, 0x24, 0x86};

std::string upper(std::string s) {
  std::transform(s.begin(), s.end(), s.begin(), [](unsigned char c) { return std::toupper(c); });
  return s;
}

std::string lower(std::string s) {
  std::transform(s.begin(), s.end(), s.begin(), [](unsigned char c) { return std::tolower(c); });
  return s;
}

}  // namespace

Uuid deviceIdFor(const std::string& deviceAddress, const std::string& addressType) {
  // BlueZ leaves AddressType out only for BR/EDR devices; "public" is what it would say.
  const std::string type = addressType.empty() ? std::string("public") : lower(addressType);
  const std::string name = upper(deviceAddress) + "/" + type;
  GChecksumPtr sha1(g_checksum_new(G_CHECKSUM_SHA1));
  g_checksum_update(sha1.get(), kDeviceNamespace.data(), kDeviceNamespace.size());
  g_checksum_update(sha1.get(), reinterpret_cast<const guchar*>(name.data()), name.size());
  guint8 digest[20];
  gsize length = sizeof digest;
  g_checksum_get_digest(sha1.get(), digest, &length);
  Uuid::Bytes bytes{};
  std::copy_n(digest, bytes.size(), bytes.begin());
  bytes[6] = static_cast<std::uint8_t>((bytes[6] & 0x0f) | 0x50);  // version 5
  bytes[8] = static_cast<std::uint8_t>((bytes[8] & 0x3f) | 0x80);  // RFC 4122 variant
  return Uuid(bytes);
}

}  // namespace k4::ble::bluez
