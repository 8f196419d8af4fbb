#pragma once

#include <string>

#include "common/Uuid.h"

namespace k4::ble::bluez {

/// The device id of a BlueZ device: BlueZ names a device by its adapter and its address, so the
/// id is a name-based UUID (version 5, SHA-1) of "<adapter address>/<device address>" (both upper
/// case) in a namespace of our own. It is stable for one device on one computer and as opaque as
/// any other platform's identifier.
Uuid deviceIdFor(const std::string& adapterAddress, const std::string& deviceAddress);

}  // namespace k4::ble::bluez
