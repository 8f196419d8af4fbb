#pragma once

#include <string>

#include "common/Uuid.h"

namespace k4::ble::bluez {

/// The device id of a BlueZ device. BlueZ names a device by the adapter that sees it and its
/// address, but the same K4 may be seen through another adapter tomorrow (a dongle pulled, a
/// second one plugged in), so the id is made from the device alone: a name-based UUID (version 5,
/// SHA-1) of "<device address>/<address type>" (address in upper case, type "public" or
/// "random", as in Device1.AddressType) in a namespace of our own. It is stable for one device
/// and as opaque as any other platform's identifier.
Uuid deviceIdFor(const std::string& deviceAddress, const std::string& addressType);

}  // namespace k4::ble::bluez
