'''What every part of the fake BlueZ shares: D-Bus names, the K4's GATT table, errors.'''

import dbus

OM = 'org.freedesktop.DBus.ObjectManager'
PROPS = 'org.freedesktop.DBus.Properties'
ADAPTER = 'org.bluez.Adapter1'
DEVICE = 'org.bluez.Device1'
SERVICE = 'org.bluez.GattService1'
CHAR = 'org.bluez.GattCharacteristic1'
MOCK = 'org.bluez.Mock'
BATTERY = 'org.bluez.Battery1'
DESC = 'org.bluez.GattDescriptor1'
BASE = '-0000-1000-8000-00805f9b34fb'


def uuid16(short):
    return '0000' + short.lower() + BASE


GATT = {
    'data': ('1f10', '1f1f', ['write', 'write-without-response', 'notify']),
    'ota': ('221f', '331f', ['write', 'notify']),
    'battery': ('180f', '2a19', ['read', 'notify']),
}

# Services every peer's stack adds on its own: kind -> (service, [(characteristic, flags)]).
STANDARD = {
    'gap': ('1800', [('2a00', ['read']), ('2a01', ['read'])]),
    'gatt': ('1801', [('2a05', ['indicate'])]),
    'dis': ('180a', [('2a29', ['read'])]),
}


def error(name, text):
    return dbus.exceptions.DBusException(text, name=name)


def denied():
    return error('org.freedesktop.DBus.Error.AccessDenied',
                 'Rejected send message, 1 matched rules; type="method_call", '
                 'destination="org.bluez" (denied by policy)')


def install(obj, iface, fn):
    obj.methods.setdefault(iface, {})[fn.__name__] = (
        fn._dbus_in_signature, fn._dbus_out_signature, '', fn)
