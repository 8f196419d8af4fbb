#pragma once

// The K4's GATT identifiers: 16-bit UUIDs on the Bluetooth base UUID. The battery pair is the
// standard Battery Service and Battery Level characteristic.

#include "common/Uuid.h"

namespace k4::ble {

inline const Uuid rxtxSvcUUID = Uuid::fromShort(0x1F10);  ///< data service
inline const Uuid rxtxChrUUID = Uuid::fromShort(0x1F1F);  ///< data channel, "rxtx"
inline const Uuid otaSvcUUID = Uuid::fromShort(0x221F);   ///< firmware-update service
inline const Uuid otaChrUUID = Uuid::fromShort(0x331F);   ///< firmware-update channel, "ota"
inline const Uuid battSvcUUID = Uuid::fromShort(0x180F);  ///< Battery Service
inline const Uuid battChrUUID = Uuid::fromShort(0x2A19);  ///< Battery Level, "battery"

}  // namespace k4::ble
