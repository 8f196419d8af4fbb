#!/usr/bin/python3
"""A simulated K4 on one adapter of a real bluetoothd, through the daemon's own peripheral API
(GattManager1 and LEAdvertisingManager1).

It advertises a name that begins with "PV_K4" and the data service 1F10, and offers the K4's
three services:
  data            1F10 / 1F1F  write, write without response, notify: echoes every write back
  firmware update 221F / 331F  write, notify: acknowledges every write with 0x06 + the bytes
  battery         180F / 2A19  read, notify: the level, notified on subscription and then now and then
A write whose first byte is 0xEF is refused (Write Not Permitted).

    sim_k4.py [--adapter /org/bluez/hci1] [--name PV_K4_SIM01] [--ready FILE] [--battery 87]

Writes FILE once the application and the advertisement are registered, so a test can wait for it.
The advertisement is registered again whenever the adapter is powered back on.
"""
import argparse
import os
import signal
import time

import dbus
import dbus.mainloop.glib
import dbus.service
from gi.repository import GLib

BLUEZ = 'org.bluez'
OM_IFACE = 'org.freedesktop.DBus.ObjectManager'
PROPS_IFACE = 'org.freedesktop.DBus.Properties'
SERVICE_IFACE = 'org.bluez.GattService1'
CHRC_IFACE = 'org.bluez.GattCharacteristic1'
ADV_IFACE = 'org.bluez.LEAdvertisement1'
ROOT = '/k4sim'

T0 = time.monotonic()


def log(*parts):
    print('[k4sim %7.3f]' % (time.monotonic() - T0), *parts, flush=True)


def full_uuid(short):
    return '0000%s-0000-1000-8000-00805f9b34fb' % short.lower()


def as_bytes(value):
    return dbus.Array([dbus.Byte(b) for b in value], signature='y')


class InvalidArgs(dbus.exceptions.DBusException):
    _dbus_error_name = 'org.bluez.Error.InvalidArguments'


class WriteRefused(dbus.exceptions.DBusException):
    _dbus_error_name = 'org.bluez.Error.NotPermitted'


# A payload whose first byte asks the simulated K4 to refuse the write instead of answering it.
# (Holding a write unanswered is not offered: bluetoothd 5.66 crashes on the K4's side when the
# link goes while its application still owes an answer.)
REFUSE = b'\xef'


class Application(dbus.service.Object):
    def __init__(self, bus):
        super().__init__(bus, ROOT)
        self.services = []

    @dbus.service.method(OM_IFACE, out_signature='a{oa{sa{sv}}}')
    def GetManagedObjects(self):
        objects = {}
        for service in self.services:
            objects[dbus.ObjectPath(service.path)] = service.properties()
            for chrc in service.characteristics:
                objects[dbus.ObjectPath(chrc.path)] = chrc.properties()
        return objects


class Service(dbus.service.Object):
    def __init__(self, bus, index, uuid):
        self.path = '%s/service%d' % (ROOT, index)
        self.uuid = full_uuid(uuid)
        self.characteristics = []
        super().__init__(bus, self.path)

    def properties(self):
        return {SERVICE_IFACE: {'UUID': self.uuid, 'Primary': True}}

    @dbus.service.method(PROPS_IFACE, in_signature='s', out_signature='a{sv}')
    def GetAll(self, interface):
        if interface != SERVICE_IFACE:
            raise InvalidArgs()
        return self.properties()[SERVICE_IFACE]


class Characteristic(dbus.service.Object):
    """One characteristic; subclasses decide what a write or a subscription does."""

    def __init__(self, service, index, uuid, flags, label):
        self.path = '%s/char%d' % (service.path, index)
        self.service = service
        self.uuid = full_uuid(uuid)
        self.flags = flags
        self.label = label
        self.notifying = False
        self.value = b''
        super().__init__(service.connection, self.path)
        service.characteristics.append(self)

    def properties(self):
        return {CHRC_IFACE: {
            'Service': dbus.ObjectPath(self.service.path),
            'UUID': self.uuid,
            'Flags': dbus.Array(self.flags, signature='s'),
        }}

    @dbus.service.method(PROPS_IFACE, in_signature='s', out_signature='a{sv}')
    def GetAll(self, interface):
        if interface != CHRC_IFACE:
            raise InvalidArgs()
        return self.properties()[CHRC_IFACE]

    @dbus.service.signal(PROPS_IFACE, signature='sa{sv}as')
    def PropertiesChanged(self, interface, changed, invalidated):
        pass

    def notify(self, value):
        """bluetoothd turns a Value change into a notification for every subscribed central."""
        self.value = bytes(value)
        if not self.notifying:
            log(self.label, 'not subscribed; notification of', self.value.hex(), 'dropped')
            return
        log(self.label, 'notify', self.value.hex())
        self.PropertiesChanged(CHRC_IFACE, {'Value': as_bytes(self.value)}, [])

    @dbus.service.method(CHRC_IFACE, in_signature='a{sv}', out_signature='ay')
    def ReadValue(self, options):
        log(self.label, 'read')
        return as_bytes(self.value)

    @dbus.service.method(CHRC_IFACE, in_signature='aya{sv}', async_callbacks=('reply', 'fail'))
    def WriteValue(self, value, options, reply, fail):
        data = bytes(value)
        kind = str(options.get('type', 'request'))
        log(self.label, 'write', kind, data.hex())
        if data[:1] == REFUSE:
            fail(WriteRefused())
            return
        reply()
        # Answer the write first and notify afterwards, as a device would.
        GLib.idle_add(self.on_write, data, kind)

    @dbus.service.method(CHRC_IFACE)
    def StartNotify(self):
        log(self.label, 'subscribed')
        self.notifying = True
        self.on_subscribe()

    @dbus.service.method(CHRC_IFACE)
    def StopNotify(self):
        log(self.label, 'unsubscribed')
        self.notifying = False

    def on_write(self, data, kind):
        return False

    def on_subscribe(self):
        pass


class DataChannel(Characteristic):
    def __init__(self, service):
        super().__init__(service, 0, '1F1F', ['write', 'write-without-response', 'notify'], 'data')

    def on_write(self, data, kind):
        self.notify(data)
        return False


class FirmwareChannel(Characteristic):
    ACK = b'\x06'

    def __init__(self, service):
        super().__init__(service, 0, '331F', ['write', 'notify'], 'firmware')

    def on_write(self, data, kind):
        self.notify(self.ACK + data)
        return False


class BatteryLevel(Characteristic):
    def __init__(self, service, level):
        super().__init__(service, 0, '2A19', ['read', 'notify'], 'battery')
        self.value = bytes([level])
        GLib.timeout_add_seconds(3, self.tick)

    def on_subscribe(self):
        GLib.timeout_add(300, self.notify_once)

    def notify_once(self):
        self.notify(self.value)
        return False

    def tick(self):
        if self.notifying:
            self.notify(self.value)
        return True


class Advertisement(dbus.service.Object):
    def __init__(self, bus, name):
        self.path = ROOT + '/advertisement0'
        self.name = name
        super().__init__(bus, self.path)

    @dbus.service.method(PROPS_IFACE, in_signature='s', out_signature='a{sv}')
    def GetAll(self, interface):
        if interface != ADV_IFACE:
            raise InvalidArgs()
        # A legacy advertisement holds 31 bytes: flags (3), one 16-bit service list (4) and the
        # name (2 + its length) fit; more services would push the name out.
        return {
            'Type': 'peripheral',
            'LocalName': self.name,
            'ServiceUUIDs': dbus.Array([full_uuid('1F10')], signature='s'),
            'Discoverable': dbus.Boolean(True),
        }

    @dbus.service.method(ADV_IFACE)
    def Release(self):
        log('advertisement released by bluetoothd')


class SimulatedK4:
    def __init__(self, bus, adapter_path, name, battery, ready_file):
        self.bus = bus
        self.adapter_path = adapter_path
        self.ready_file = ready_file
        self.app = Application(bus)
        data = Service(bus, 0, '1F10')
        DataChannel(data)
        firmware = Service(bus, 1, '221F')
        FirmwareChannel(firmware)
        battery_service = Service(bus, 2, '180F')
        BatteryLevel(battery_service, battery)
        self.app.services = [data, firmware, battery_service]
        self.advertisement = Advertisement(bus, name)
        self.adapter = bus.get_object(BLUEZ, adapter_path)
        self.advertising = False
        self.gatt_registered = False
        bus.add_signal_receiver(self.on_adapter_changed, 'PropertiesChanged', PROPS_IFACE, BLUEZ,
                                adapter_path)

    def start(self):
        self.adapter.Set('org.bluez.Adapter1', 'Powered', dbus.Boolean(True),
                         dbus_interface=PROPS_IFACE)
        # The name in the device's GAP service is the adapter's alias: a K4 gives the same name
        # there as in its advertisement, and a central reads it on every connection.
        self.adapter.Set('org.bluez.Adapter1', 'Alias', dbus.String(self.advertisement.name),
                         dbus_interface=PROPS_IFACE)
        dbus.Interface(self.adapter, 'org.bluez.GattManager1').RegisterApplication(
            self.app.__dbus_object_path__, {},
            reply_handler=self.on_gatt_registered, error_handler=self.fail('gatt application'))
        self.advertise()

    def advertise(self):
        dbus.Interface(self.adapter, 'org.bluez.LEAdvertisingManager1').RegisterAdvertisement(
            self.advertisement.path, {},
            reply_handler=self.on_advertising, error_handler=self.on_advertise_error)

    def republish(self):
        '''Publishes the attribute table again, as a K4 does after a firmware update: its
        bluetoothd then indicates Service Changed to the connected central.'''
        log('publishing the gatt application again')
        manager = dbus.Interface(self.adapter, 'org.bluez.GattManager1')
        register = lambda *_: manager.RegisterApplication(
            self.app.__dbus_object_path__, {},
            reply_handler=lambda: log('gatt application registered again'),
            error_handler=self.fail('gatt application again'))
        manager.UnregisterApplication(self.app.__dbus_object_path__, reply_handler=register,
                                      error_handler=register)
        return True

    def on_gatt_registered(self):
        log('gatt application registered')
        self.gatt_registered = True
        self.maybe_ready()

    def on_advertising(self):
        log('advertising as', self.advertisement.name)
        self.advertising = True
        self.maybe_ready()

    def on_advertise_error(self, error):
        log('advertisement FAILED:', error)

    def maybe_ready(self):
        if self.gatt_registered and self.advertising and self.ready_file:
            with open(self.ready_file, 'w') as f:
                f.write('ready\n')
            self.ready_file = None

    def on_adapter_changed(self, interface, changed, invalidated):
        if interface != 'org.bluez.Adapter1' or 'Powered' not in changed:
            return
        log('adapter powered', bool(changed['Powered']))
        if changed['Powered']:
            # bluetoothd keeps the registration over a power cycle, but the controller may have
            # lost the advertising set: register afresh so the K4 is seen again.
            manager = dbus.Interface(self.adapter, 'org.bluez.LEAdvertisingManager1')
            manager.UnregisterAdvertisement(self.advertisement.path,
                                            reply_handler=self.advertise,
                                            error_handler=lambda error: self.advertise())

    @staticmethod
    def fail(what):
        def handler(error):
            log(what, 'FAILED:', error)
            # Leave at once: a simulated K4 without its services must not look like a quiet one.
            os._exit(1)
        return handler


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument('--adapter', default='/org/bluez/hci1')
    ap.add_argument('--name', default='PV_K4_SIM01')
    ap.add_argument('--battery', type=int, default=87)
    ap.add_argument('--ready')
    args = ap.parse_args()

    dbus.mainloop.glib.DBusGMainLoop(set_as_default=True)
    bus = dbus.SystemBus()
    k4 = SimulatedK4(bus, args.adapter, args.name, args.battery, args.ready)
    k4.start()
    GLib.unix_signal_add(GLib.PRIORITY_DEFAULT, signal.SIGUSR1, k4.republish)
    GLib.MainLoop().run()


if __name__ == '__main__':
    main()
