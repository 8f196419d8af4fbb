#!/usr/bin/python3
"""A small central, straight on bluetoothd's D-Bus API, that walks the simulated K4 through what
the application does with a real one. It proves the virtual machine and the simulated K4 on their
own, and records how the real daemon behaves (property order, error names) for comparison with the
fake BlueZ of the D-Bus tests.

Runs on hci0 against the simulated K4 on hci1 (guest-session.sh). Ends with "N passed, N failed".
"""
import sys
import time

import dbus
import dbus.mainloop.glib
from gi.repository import GLib

BLUEZ = 'org.bluez'
PROPS = 'org.freedesktop.DBus.Properties'
OM = 'org.freedesktop.DBus.ObjectManager'
ADAPTER = '/org/bluez/hci0'
DEVICE_IFACE = 'org.bluez.Device1'
CHRC_IFACE = 'org.bluez.GattCharacteristic1'
T0 = time.monotonic()


def log(*parts):
    print('[probe %7.3f]' % (time.monotonic() - T0), *parts, flush=True)


def uuid16(short):
    return '0000%s-0000-1000-8000-00805f9b34fb' % short.lower()


class Probe:
    def __init__(self):
        dbus.mainloop.glib.DBusGMainLoop(set_as_default=True)
        self.bus = dbus.SystemBus()
        self.ctx = GLib.MainContext.default()
        self.om = dbus.Interface(self.bus.get_object(BLUEZ, '/'), OM)
        self.adapter_obj = self.bus.get_object(BLUEZ, ADAPTER)
        self.adapter = dbus.Interface(self.adapter_obj, 'org.bluez.Adapter1')
        self.passed = self.failed = 0
        self.device_changes = []      # (path, property, value) in arrival order
        self.notifications = {}       # characteristic path -> [bytes]
        self.bus.add_signal_receiver(self.on_props, 'PropertiesChanged', PROPS, BLUEZ,
                                     path_keyword='path')

    def check(self, name, ok, detail=''):
        if ok:
            self.passed += 1
        else:
            self.failed += 1
        log('PASS' if ok else 'FAIL', name, detail)
        return ok

    def on_props(self, interface, changed, invalidated, path=None):
        if interface == DEVICE_IFACE:
            for key in ('Connected', 'ServicesResolved'):
                if key in changed:
                    value = changed[key]
                    value = bool(value)
                    self.device_changes.append((path, key, value))
                    log('device', path.rsplit('/', 1)[-1], key, '=', value)
        elif interface == CHRC_IFACE and 'Value' in changed:
            self.notifications.setdefault(path, []).append(bytes(changed['Value']))
        elif interface == 'org.bluez.Adapter1' and 'Powered' in changed:
            log('adapter', path, 'Powered =', bool(changed['Powered']))

    def run_loop(self, seconds):
        end = time.monotonic() + seconds
        while time.monotonic() < end:
            while self.ctx.pending():
                self.ctx.iteration(False)
            time.sleep(0.02)

    def wait_for(self, predicate, seconds):
        end = time.monotonic() + seconds
        while time.monotonic() < end:
            result = predicate()
            if result:
                return result
            self.run_loop(0.05)
        return predicate()

    def objects(self):
        return self.om.GetManagedObjects()

    def find_k4(self):
        for path, ifaces in self.objects().items():
            dev = ifaces.get(DEVICE_IFACE)
            if dev and path.startswith(ADAPTER + '/') and str(dev.get('Name', '')).startswith('PV_K4') \
                    and 'RSSI' in dev:
                return path, dev

    def device_prop(self, path, name):
        return self.bus.get_object(BLUEZ, path).Get(DEVICE_IFACE, name, dbus_interface=PROPS)

    def characteristic(self, device, short):
        for path, ifaces in self.objects().items():
            c = ifaces.get(CHRC_IFACE)
            if c and path.startswith(device + '/') and str(c['UUID']) == uuid16(short):
                return path

    def write(self, chrc, data, kind):
        obj = dbus.Interface(self.bus.get_object(BLUEZ, chrc), CHRC_IFACE)
        obj.WriteValue(dbus.Array(data, signature='y'), {'type': kind})

    def notes(self, chrc):
        return self.notifications.setdefault(chrc, [])

    def wait_note(self, chrc, expected, seconds=10):
        return self.wait_for(lambda: expected in self.notes(chrc), seconds)

    def powered(self, index, on):
        adapter = dbus.Interface(self.bus.get_object(BLUEZ, '/org/bluez/hci%d' % index), 'org.freedesktop.DBus.Properties')
        adapter.Set('org.bluez.Adapter1', 'Powered', dbus.Boolean(on))

    def discover(self):
        self.adapter.SetDiscoveryFilter({'Transport': 'le'})
        self.adapter.StartDiscovery()
        found = self.wait_for(self.find_k4, 30)
        self.adapter.StopDiscovery()
        return found

    def call(self, method, *args, timeout=30):
        """Calls asynchronously and keeps the main loop turning, so that signals are seen in the
        order in which they arrive relative to the reply."""
        done = []
        method(*args, timeout=timeout, reply_handler=lambda *r: done.append(('ok', r)),
               error_handler=lambda e: done.append(('error', e)))
        self.wait_for(lambda: done, timeout + 1)
        if not done:
            raise RuntimeError('no reply')
        kind, value = done[0]
        if kind == 'error':
            raise value
        log('reply', method._method_name)
        return value

    def device_call(self, device, name):
        iface = dbus.Interface(self.bus.get_object(BLUEZ, device), DEVICE_IFACE)
        return self.call(getattr(iface, name))

    def connect(self, device):
        self.device_changes.clear()
        self.device_call(device, 'Connect')
        return self.wait_for(lambda: self.saw(device, 'ServicesResolved', True), 20)

    def saw(self, device, key, value):
        return (device, key, value) in self.device_changes

    def subscribe(self, chrc):
        dbus.Interface(self.bus.get_object(BLUEZ, chrc), CHRC_IFACE).StartNotify()

    def run(self):
        found = self.discover()
        if not self.check('scan finds a PV_K4 with an RSSI', found is not None,
                          found and '%s rssi=%s' % (found[1].get('Name'), found[1].get('RSSI'))):
            return
        device = found[0]
        self.check('K4 advertises the data service', uuid16('1F10') in
                   [str(u) for u in found[1].get('UUIDs', [])], str(found[1].get('UUIDs')))

        self.check('connect resolves services', self.connect(device))
        self.check('Connected reads true once connected', self.device_prop(device, 'Connected'))
        # Recorded, not asserted: bluetoothd 5.66 on this kernel answers Connect and then signals
        # only ServicesResolved on the initiating side; Connected=true is never signalled there.
        log('observed on the central side:',
            [(k, v) for p, k, v in self.device_changes if p == device])

        rxtx, ota, batt = (self.characteristic(device, c) for c in ('1F1F', '331F', '2A19'))
        self.check('all three channels exported', rxtx and ota and batt, str((rxtx, ota, batt)))
        for c in (rxtx, ota, batt):
            self.subscribe(c)

        self.write(rxtx, b'\x01\x02\x03', 'request')
        self.check('data write with response comes back', self.wait_note(rxtx, b'\x01\x02\x03'))
        self.write(rxtx, b'\x10\x20', 'command')
        self.check('data write without response comes back', self.wait_note(rxtx, b'\x10\x20'))
        self.write(ota, b'\xAA', 'request')
        self.check('firmware write acknowledged', self.wait_note(ota, b'\x06\xAA'))
        self.check('battery level notified', self.wait_for(lambda: self.notes(batt), 10),
                   str(self.notes(batt)))

        self.device_changes.clear()
        self.device_call(device, 'Disconnect')
        self.check('disconnect ends the link', self.wait_for(
            lambda: self.saw(device, 'Connected', False), 5), str(self.device_changes))
        try:
            self.write(rxtx, b'\x00', 'request')
            self.check('write after disconnect fails', False)
        except dbus.DBusException as e:
            self.check('write after disconnect fails', True, e.get_dbus_name() + ': ' + str(e))

        # Link loss, first kind: the K4 ends the link itself.
        self.check('reconnect without a new scan', self.connect(device))
        central_seen_by_k4 = [p for p in self.objects() if p.startswith('/org/bluez/hci1/dev_')]
        self.device_changes.clear()
        self.device_call(central_seen_by_k4[0], 'Disconnect')
        self.check('K4 ending the link is seen as a disconnection', self.wait_for(
            lambda: self.saw(device, 'Connected', False), 15), str(self.device_changes))

        # Link loss, second kind: the K4's controller goes away under a live link.
        self.check('reconnect after the K4 ended the link', self.connect(device))
        self.device_changes.clear()
        self.powered(1, False)
        lost = self.wait_for(lambda: self.saw(device, 'Connected', False), 30)
        self.check('peripheral power-off is seen as a disconnection', lost, str(self.device_changes))
        self.run_loop(2)
        log('after link loss:', self.device_changes)
        self.powered(1, True)
        self.run_loop(2)
        self.check('K4 advertises again after its power cycle', self.discover() is not None)
        self.check('reconnect after the K4 returns', self.connect(device))

        # The central's own radio switched off and on.
        self.device_changes.clear()
        self.powered(0, False)
        off = self.wait_for(lambda: not self.adapter_obj.Get('org.bluez.Adapter1', 'Powered',
                                                             dbus_interface=PROPS), 10)
        self.check('radio off reported as Powered false', off)
        self.check('radio off drops the link', self.wait_for(
            lambda: self.saw(device, 'Connected', False), 10), str(self.device_changes))
        try:
            self.adapter.StartDiscovery()
            self.check('discovery refused while off', False)
        except dbus.DBusException as e:
            self.check('discovery refused while off', True, e.get_dbus_name())
        self.powered(0, True)
        self.check('radio back on', self.wait_for(
            lambda: self.adapter_obj.Get('org.bluez.Adapter1', 'Powered', dbus_interface=PROPS), 10))
        self.check('connect after the radio returns', self.connect(device))
        self.device_call(device, 'Disconnect')


def main():
    probe = Probe()
    try:
        probe.run()
    except (dbus.DBusException, RuntimeError) as e:
        probe.check('no unexpected error', False, str(e))
    print('%d passed, %d failed' % (probe.passed, probe.failed), flush=True)
    return 0 if probe.failed == 0 and probe.passed > 0 else 1


if __name__ == '__main__':
    sys.exit(main())
