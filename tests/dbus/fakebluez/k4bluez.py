# -*- coding: utf-8 -*-
'''A fake bluetoothd for K4Sync's tests and demo: a python-dbusmock template.

It exports what a central sees of BlueZ 5.66 on the system bus: adapters (org.bluez.Adapter1),
devices (org.bluez.Device1) that appear while discovering, and, once connected, the GATT objects
of a K4: the data service 1F10 (characteristic 1F1F: write, write-without-response, notify), the
firmware-update service 221F (331F: write, notify) and the battery service 180F (2A19: read,
notify), next to the GAP (1800), GATT (1801) and Device Information (180A) services and the CCC
descriptors every peer has. It copies the 5.66 behaviours that a client must cope with (see
docs/bluez.md): Connect replies before Connected is signalled and before services are resolved, a
first connection resolves before its GATT objects are exported, Disconnect takes a while and
replies between ServicesResolved=false and Connected=false, a second Connect succeeds, Disconnect
cancels a pending Connect with "br-connection-canceled", every notification is a Value
PropertiesChanged even when the value repeats, a write on a characteristic with a request
outstanding is InProgress, and a crash sends no InterfacesRemoved.

Tests steer it through org.bluez.Mock on "/": faults (connect failure or hang, link loss during
discovery or when ready, a vanishing device, a crash with restart, slow or failing writes, access
denied), notifications, and counters.

Parameters (JSON, -p): a scene of adapters and devices, described key by key, with defaults, in
bluez_params.py; a key it does not know fails the start. The parts: bluez_model (adapters,
devices, characteristics), bluez_methods (what BlueZ answers), bluez_control (org.bluez.Mock).
The launcher (launch.py, or fakebluez.FakeBluez) puts this directory on the fake's PYTHONPATH.
'''

import bluez_model as model
import bluez_params
from bluez_common import OM, install
from bluez_methods import MANAGED_OBJECTS
# dbusmock puts every D-Bus method in this namespace on "/": the test controls, and only them.
from bluez_control import (  # noqa: F401
    AddAdapter,
    RemoveAdapter,
    SetPowered,
    AddK4,
    SetFault,
    DropLink,
    Vanish,
    Forget,
    Advertise,
    Notify,
    Burst,
    Stream,
    StreamSent,
    StreamSentAt,
    Writes,
    Stats,
    SetObjectsFault,
    OtherClientDiscovering,
    Republish,
    Crowd,
    SetAccessDenied,
    Crash,
)

BUS_NAME = 'org.bluez'
MAIN_OBJ = '/'
MAIN_IFACE = 'org.bluez.Mock'
SYSTEM_BUS = True
IS_OBJECT_MANAGER = True


def load(mock, parameters):
    params = bluez_params.normalize(parameters)
    model.world = model.World(mock, params)
    install(mock, OM, MANAGED_OBJECTS)
    for spec in params['adapters']:
        model.Adapter(spec['name'], spec['address'], spec['powered'])
    for spec in params['devices']:
        model.Device(spec)
