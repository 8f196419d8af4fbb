#pragma once

#include "ble/Central.h"
#include "ble/bluez/BluezCentral.h"
#include "common/MainQueue.h"

namespace k4::ble::bluez {

/// A factory for centrals that talk to BlueZ on the system bus (or the bus named by
/// DBUS_SYSTEM_BUS_ADDRESS). Every central it makes runs on the GLib default main context of the
/// calling (main) thread and delivers its callbacks through `queue`, which must outlive them.
k4::ble::CentralFactory bluezCentralFactory(k4::MainQueue& queue, BluezOptions options = {});

}  // namespace k4::ble::bluez
