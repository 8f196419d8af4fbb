#pragma once

// The small vocabulary every BlueZ class shares: BlueZ's names, asynchronous method calls whose
// reply reaches a C++ closure, variant readers, and the one place where D-Bus errors become
// our errors.

#include <gio/gio.h>

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "ble/Central.h"
#include "common/GlibPtr.h"

namespace k4::ble::bluez {

inline constexpr const char* kBluezName = "org.bluez";
inline constexpr const char* kObjectManager = "org.freedesktop.DBus.ObjectManager";
inline constexpr const char* kPropertiesIface = "org.freedesktop.DBus.Properties";
inline constexpr const char* kAdapterIface = "org.bluez.Adapter1";
inline constexpr const char* kDeviceIface = "org.bluez.Device1";
inline constexpr const char* kServiceIface = "org.bluez.GattService1";
inline constexpr const char* kCharacteristicIface = "org.bluez.GattCharacteristic1";

/// D-Bus time-outs for calls whose outcome bluetoothd decides, above bluetoothd's own limits so
/// that its answer (success or its own error) always arrives before D-Bus gives up (25 s by
/// default). ATT gives every request 30 s (WriteValue with response, StartNotify / StopNotify
/// write the peer's CCC descriptor, ReadValue); an LE connection attempt ends in the kernel
/// after 20 s and bluetoothd answers Connect once ATT is up.
inline constexpr int kAttCallTimeoutMs = 35000;
inline constexpr int kConnectCallTimeoutMs = 45000;


std::optional<std::string> variantString(const GVariantPtr& v);
std::optional<bool> variantBool(const GVariantPtr& v);
std::optional<int> variantInt(const GVariantPtr& v);
std::optional<Bytes> variantBytes(const GVariantPtr& v);
std::vector<std::string> variantStrings(const GVariantPtr& v);

/// Visits every entry of a dictionary keyed by text whose values are containers, with its key and
/// value, both borrowed for the call. `entry` says how an entry reads: "{&o@a{sa{sv}}}" for the
/// objects of a GetManagedObjects answer, "{&s@a{sv}}" for one object's interfaces.
void forEachEntry(GVariant* dict, const char* entry, const std::function<void(const char* key, GVariant* value)>& visit);

/// What a failed BlueZ call means to us.
enum class FailureKind {
  Cancelled,      ///< we cancelled it (our object is going away): say nothing
  AccessDenied,   ///< D-Bus policy refused the call
  Gone,           ///< the object or bluetoothd no longer exists
  InProgress,     ///< BlueZ is busy with the same operation
  NotReady,       ///< adapter not powered
  Other,
};
struct CallFailure {
  FailureKind kind;
  std::string name;     ///< the D-Bus error name, e.g. org.bluez.Error.Failed
  std::string message;  ///< BlueZ's own text, e.g. "le-connection-abort-by-local"
  BleError toBleError() const;
};
CallFailure classify(const GError* error);

using Reply = std::function<void(GVariant* result, const CallFailure* failure)>;

/// Calls `method` on org.bluez asynchronously; `reply` runs on the main loop with the result or
/// the failure, except after `cancellable` was cancelled, when it never runs. `timeoutMs` -1 is
/// D-Bus's default, G_MAXINT waits as long as BlueZ takes.
void callBluez(GDBusConnection* bus, GCancellable* cancellable, const std::string& path,
               const char* iface, const char* method, GVariant* parameters, int timeoutMs,
               Reply reply);

}  // namespace k4::ble::bluez
