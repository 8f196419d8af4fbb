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

Parameters (JSON, -p): {"adapters": [{"name": "hci0", "address": "...", "powered": true}],
"devices": [{"adapter": "hci0", "address": "...", "name": "PV_K4-1", "rssi": -50,
"services": ["data", "ota", "battery"], "advertise_service": true, "known": false, "echo": false,
"battery_every_ms": 0, "objects_delay_ms": 200, "standard_services": true, "gap_name": null,
"address_type": "random", "mtu": 247}], "disconnect_delay_ms": 50, "temporary_timeout_ms": 0}
'''

import os
import sys
import time

import dbus
import dbus.lowlevel
from gi.repository import GLib

from dbusmock import mockobject

BUS_NAME = 'org.bluez'
MAIN_OBJ = '/'
MAIN_IFACE = 'org.bluez.Mock'
SYSTEM_BUS = True
IS_OBJECT_MANAGER = True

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

world = None


def error(name, text):
    return dbus.exceptions.DBusException(text, name=name)


def denied():
    return error('org.freedesktop.DBus.Error.AccessDenied',
                 'Rejected send message, 1 matched rules; type="method_call", '
                 'destination="org.bluez" (denied by policy)')


def install(obj, iface, fn):
    obj.methods.setdefault(iface, {})[fn.__name__] = (
        fn._dbus_in_signature, fn._dbus_out_signature, '', fn)


class World:
    '''Everything the fake knows, by object path.'''

    def __init__(self, mock, params):
        self.mock = mock
        self.bus = mock.bus_name.get_bus()
        self.params = params
        self.exported = set()
        self.adapters = {}
        self.devices = {}
        self.chars = {}
        self.access_denied = False
        self.max_outstanding_commands = 0
        self.objects_fault = None   # [mode, calls left] for GetManagedObjects
        self.hung = []              # GetManagedObjects calls never answered
        self.crowd = []             # paths of the advertisers Crowd has added and not removed
        self.stream = None          # the running Stream of notifications, if any

    def emit(self, path, iface, name, sig, args):
        msg = dbus.lowlevel.SignalMessage(path, iface, name)
        msg.append(*args, signature=sig)
        self.bus.send_message(msg)

    def changed(self, path, iface, values, invalidated=(), signal=True):
        obj = mockobject.objects[path]
        obj.props.setdefault(iface, {}).update(values)
        for name in invalidated:
            obj.props[iface].pop(name, None)
        if signal:
            self.signal_changed(path, iface, values, invalidated)

    def signal_changed(self, path, iface, values, invalidated=()):
        if path in self.exported:
            self.emit(path, PROPS, 'PropertiesChanged', 'sa{sv}as',
                      [iface, dbus.Dictionary(values, signature='sv'),
                       dbus.Array(list(invalidated), signature='s')])

    def export(self, path, iface, props):
        self.mock.AddObject(path, iface, dbus.Dictionary(props, signature='sv'), [])
        return mockobject.objects[path]

    def announce(self, path):
        self.exported.add(path)
        obj = mockobject.objects[path]
        ifaces = dbus.Dictionary({k: dbus.Dictionary(v, signature='sv') for k, v in obj.props.items()},
                                 signature='sa{sv}')
        self.emit('/', OM, 'InterfacesAdded', 'oa{sa{sv}}', [dbus.ObjectPath(path), ifaces])

    def withdraw(self, path, signal=True):
        if path not in mockobject.objects:
            return
        obj = mockobject.objects[path]
        if signal and path in self.exported:
            self.emit('/', OM, 'InterfacesRemoved', 'oas',
                      [dbus.ObjectPath(path), dbus.Array(list(obj.props.keys()), signature='s')])
        self.exported.discard(path)
        self.mock.RemoveObject(path)

    def managed_objects(self):
        out = {}
        for path in sorted(self.exported):
            obj = mockobject.objects[path]
            out[dbus.ObjectPath(path)] = dbus.Dictionary(
                {k: dbus.Dictionary(v, signature='sv') for k, v in obj.props.items()}, signature='sa{sv}')
        return dbus.Dictionary(out, signature='oa{sa{sv}}')

    def check(self):
        if self.access_denied:
            raise denied()


# ---------------------------------------------------------------- adapters

class Adapter:
    def __init__(self, name, address, powered):
        self.name = name
        self.path = '/org/bluez/' + name
        self.sessions = {}  # sender -> filter
        self.watches = {}
        obj = world.export(self.path, ADAPTER, {
            'Address': dbus.String(address), 'AddressType': dbus.String('public'),
            'Name': dbus.String('fake-' + name), 'Alias': dbus.String('fake-' + name),
            'Class': dbus.UInt32(0), 'Powered': dbus.Boolean(powered),
            'Discoverable': dbus.Boolean(False), 'Pairable': dbus.Boolean(True),
            'Discovering': dbus.Boolean(False),
            'UUIDs': dbus.Array([], signature='s'),
            'Roles': dbus.Array(['central', 'peripheral'], signature='s'),
        })
        for method in ('StartDiscovery', 'StopDiscovery', 'SetDiscoveryFilter', 'RemoveDevice'):
            install(obj, ADAPTER, OBJECT_METHODS[method])
        world.adapters[name] = self
        world.announce(self.path)

    @property
    def powered(self):
        return bool(mockobject.objects[self.path].props[ADAPTER]['Powered'])

    def address(self):
        return str(mockobject.objects[self.path].props[ADAPTER]['Address'])

    def discovering(self):
        return bool(self.sessions)

    def update_discovering(self):
        was = bool(mockobject.objects[self.path].props[ADAPTER]['Discovering'])
        now = self.discovering()
        if was != now:
            world.changed(self.path, ADAPTER, {'Discovering': dbus.Boolean(now)})
        if now and not was:
            for dev in list(world.devices.values()):
                if dev.adapter is self:
                    dev.advertise()
        if was and not now:
            for dev in list(world.devices.values()):
                if dev.adapter is self and dev.path in world.exported and dev.has_rssi():
                    world.changed(dev.path, DEVICE, {}, invalidated=['RSSI'])

    def end_session(self, sender):
        self.sessions.pop(sender, None)
        watch = self.watches.pop(sender, None)
        if watch:
            watch.cancel()
        self.update_discovering()

    def set_powered(self, powered):
        if powered == self.powered:
            return
        values = {'Powered': dbus.Boolean(powered)}
        if not powered:
            # bluetoothd: every link's loss first, unpaired devices removed at once, then one
            # signal with Powered and Discovering false together.
            mine = [dev for dev in world.devices.values() if dev.adapter is self]
            for dev in mine:
                dev.drop_link()
            for dev in mine:
                if dev.temporary():
                    dev.forget()
                elif dev.path in world.exported and dev.has_rssi():
                    world.changed(dev.path, DEVICE, {}, invalidated=['RSSI'])
            for sender in list(self.sessions):
                self.sessions.pop(sender, None)
                watch = self.watches.pop(sender, None)
                if watch:
                    watch.cancel()
            if mockobject.objects[self.path].props[ADAPTER]['Discovering']:
                values['Discovering'] = dbus.Boolean(False)
        world.changed(self.path, ADAPTER, values)


def adapter_of(obj):
    return world.adapters[obj.path.rsplit('/', 1)[1]]


@dbus.service.method(ADAPTER, in_signature='', out_signature='', sender_keyword='sender')
def StartDiscovery(obj, sender=None):
    world.check()
    adapter = adapter_of(obj)
    if not adapter.powered:
        raise error('org.bluez.Error.NotReady', 'Resource Not Ready')
    if sender in adapter.sessions and adapter.sessions[sender] is not None and \
            adapter.sessions[sender].get('_active'):
        raise error('org.bluez.Error.InProgress', 'Operation already in progress')
    filt = adapter.sessions.get(sender) or {}
    filt['_active'] = True
    adapter.sessions[sender] = filt
    if sender not in adapter.watches:
        adapter.watches[sender] = world.bus.watch_name_owner(
            sender, lambda owner, s=sender, a=adapter: owner == '' and a.end_session(s))
    adapter.update_discovering()


@dbus.service.method(ADAPTER, in_signature='', out_signature='', sender_keyword='sender')
def StopDiscovery(obj, sender=None):
    world.check()
    adapter = adapter_of(obj)
    if not adapter.sessions.get(sender, {}).get('_active'):
        raise error('org.bluez.Error.Failed', 'No discovery started')
    adapter.end_session(sender)


@dbus.service.method(ADAPTER, in_signature='a{sv}', out_signature='', sender_keyword='sender')
def SetDiscoveryFilter(obj, filt, sender=None):
    world.check()
    adapter = adapter_of(obj)
    current = adapter.sessions.get(sender) or {}
    current.update({str(k): v for k, v in filt.items()})
    current.setdefault('_active', False)
    adapter.sessions[sender] = current


@dbus.service.method(ADAPTER, in_signature='o', out_signature='')
def RemoveDevice(obj, path):
    world.check()
    dev = world.devices.get(str(path))
    if dev is None:
        raise error('org.bluez.Error.DoesNotExist', 'Does Not Exist')
    dev.vanish()


# ---------------------------------------------------------------- devices

class Device:
    def __init__(self, spec):
        self.adapter = world.adapters[spec.get('adapter', 'hci0')]
        address = spec['address'].upper()
        self.path = self.adapter.path + '/dev_' + address.replace(':', '_')
        self.spec = spec
        self.rssi = int(spec.get('rssi', -50))
        self.faults = {}
        self.pending_connect = None
        self.gatt_plan = None      # the GATT objects to export, built on the first connection
        self.gatt_next = 0         # how many of them are exported
        self.timers = []
        self.battery_timer = None
        self.forget_timer = None
        uuids = [uuid16('1f10')] if spec.get('advertise_service', True) and 'data' in spec.get(
            'services', []) else []
        props = {
            'Address': dbus.String(address),
            'AddressType': dbus.String(spec.get('address_type', 'random')),
            'Alias': dbus.String(spec.get('name') or address.replace(':', '-')),
            'Adapter': dbus.ObjectPath(self.adapter.path),
            'Paired': dbus.Boolean(False), 'Bonded': dbus.Boolean(False),
            'Trusted': dbus.Boolean(False), 'Blocked': dbus.Boolean(False),
            'LegacyPairing': dbus.Boolean(False), 'Connected': dbus.Boolean(False),
            'ServicesResolved': dbus.Boolean(False),
            'UUIDs': dbus.Array(uuids, signature='s'),
        }
        if spec.get('name'):
            props['Name'] = dbus.String(spec['name'])
        obj = world.export(self.path, DEVICE, props)
        for name in ('Connect', 'Disconnect'):
            install(obj, DEVICE, OBJECT_METHODS[name])
        world.devices[self.path] = self
        if spec.get('known'):
            world.announce(self.path)

    def prop(self, name):
        return mockobject.objects[self.path].props[DEVICE].get(name)

    def connected(self):
        return bool(self.prop('Connected'))

    def temporary(self):
        '''An unpaired device bluetoothd keeps only while it sees it (not one it stores).'''
        return not self.spec.get('known')

    def has_rssi(self):
        return 'RSSI' in mockobject.objects[self.path].props[DEVICE]

    def advertise(self):
        if not self.spec.get('advertising', True) or not self.adapter.powered:
            return
        values = {'RSSI': dbus.Int16(self.rssi)}
        # An advertisement carries the advertised name again, after a connection read the GAP name.
        name = self.spec.get('name')
        if name and self.prop('Name') != name:
            values.update({'Name': dbus.String(name), 'Alias': dbus.String(name)})
        if self.path not in world.exported:
            mockobject.objects[self.path].props[DEVICE].update(values)
            world.announce(self.path)
        else:
            world.changed(self.path, DEVICE, values)
        self.arm_forget()

    def arm_forget(self):
        '''bluetoothd drops an unpaired device TemporaryTimeout after it was last seen or
        connected; off unless the "temporary_timeout_ms" parameter is set.'''
        self.disarm_forget()
        timeout = int(world.params.get('temporary_timeout_ms', 0))
        if timeout <= 0 or not self.temporary():
            return

        def fire():
            self.forget_timer = None
            if not self.connected() and self.pending_connect is None:
                self.forget()
            return False
        self.forget_timer = GLib.timeout_add(timeout, fire)

    def disarm_forget(self):
        if self.forget_timer is not None:
            GLib.source_remove(self.forget_timer)
            self.forget_timer = None

    def later(self, ms, fn):
        def run():
            if tid in self.timers:
                self.timers.remove(tid)
            fn()
            return False
        tid = GLib.timeout_add(ms, run)
        self.timers.append(tid)

    def cancel_timers(self):
        for tid in self.timers:
            GLib.source_remove(tid)
        self.timers = []

    def finish_connect(self, ok, err=None):
        pending, self.pending_connect = self.pending_connect, None
        if pending is None:
            return
        if ok:
            pending[0]()
        else:
            pending[1](err)

    def link_up(self):
        # bluetoothd answers Connect once the LE link is up; its Connected=true signal follows,
        # and on the connecting side it is not always sent at all (a later Get says true).
        self.disarm_forget()
        world.changed(self.path, DEVICE, {'Connected': dbus.Boolean(True)}, signal=False)
        self.finish_connect(True)
        if not self.faults.get('connected_silent'):
            world.signal_changed(self.path, DEVICE, {'Connected': dbus.Boolean(True)})
        if self.faults.get('drop_on_discovery'):
            self.later(30, self.drop_link)
            return
        self.later(40, self.resolve)

    def gap_name(self):
        return self.spec.get('gap_name') or self.spec.get('name') or ''

    def resolve(self):
        # Every connection reads the peer's GAP name, which replaces the advertised one.
        gap = self.spec.get('gap_name')
        if gap and self.prop('Name') != gap:
            world.changed(self.path, DEVICE, {'Name': dbus.String(gap), 'Alias': dbus.String(gap)})
        if self.gatt_complete():
            # Objects cached from an earlier connection (Cache=always): already there.
            world.changed(self.path, DEVICE, {'ServicesResolved': dbus.Boolean(True)})
            self.gatt_ready()
            return
        # A first connection: the service list and ServicesResolved in one signal, then the
        # objects one by one, spread over objects_delay_ms (late_objects overrides it).
        self.plan_gatt()
        uuids = dbus.Array(sorted({uuid16(step[1]) for step in self.gatt_plan if step[0] == 'service'}),
                           signature='s')
        world.changed(self.path, DEVICE, {'UUIDs': uuids, 'ServicesResolved': dbus.Boolean(True)})
        delay = int(self.faults.get('late_objects') or self.spec.get('objects_delay_ms', 200))
        remaining = len(self.gatt_plan) - self.gatt_next
        step = max(1, delay // max(1, remaining))
        self.later(step, self.export_next)

    def export_next(self):
        if not self.connected():
            return
        self.export_step(self.gatt_plan[self.gatt_next])
        self.gatt_next += 1
        if self.gatt_complete():
            self.gatt_ready()
            return
        delay = int(self.faults.get('late_objects') or self.spec.get('objects_delay_ms', 200))
        self.later(max(1, delay // len(self.gatt_plan)), self.export_next)

    def gatt_ready(self):
        self.add_battery1()
        self.start_battery()

    def gatt_complete(self):
        return self.gatt_plan is not None and self.gatt_next >= len(self.gatt_plan)

    def plan_gatt(self, first_handle=0x0001):
        '''The peer's attribute table in handle order: services, their characteristics and the
        CCC descriptor (2902) of every characteristic that notifies or indicates.'''
        if self.gatt_plan is not None:
            return
        table = []
        kinds = self.spec.get('services', [])
        standard = self.spec.get('standard_services', True)
        order = (['gap', 'gatt'] if standard else []) + list(kinds) + (['dis'] if standard else [])
        for kind in order:
            if kind in GATT:
                svc_uuid, chr_uuid, flags = GATT[kind]
                table.append((kind, svc_uuid, [(chr_uuid, flags)]))
            else:
                svc_uuid, chars = STANDARD[kind]
                table.append((kind, svc_uuid, chars))
        plan = []
        handle = first_handle
        for kind, svc_uuid, chars in table:
            spath = '%s/service%04x' % (self.path, handle)
            plan.append(('service', svc_uuid, spath))
            handle += 1
            for chr_uuid, flags in chars:
                cpath = '%s/char%04x' % (spath, handle)
                plan.append(('char', chr_uuid, cpath, spath, kind if kind in GATT else 'std', flags))
                handle += 2
                if 'notify' in flags or 'indicate' in flags:
                    plan.append(('desc', '2902', '%s/desc%04x' % (cpath, handle), cpath))
                    handle += 1
        self.gatt_plan = plan
        self.gatt_next = 0

    def export_step(self, step):
        if step[0] == 'service':
            _, svc_uuid, spath = step
            world.export(spath, SERVICE, {
                'UUID': dbus.String(uuid16(svc_uuid)), 'Device': dbus.ObjectPath(self.path),
                'Primary': dbus.Boolean(True), 'Includes': dbus.Array([], signature='o')})
            world.announce(spath)
        elif step[0] == 'char':
            _, chr_uuid, cpath, spath, kind, flags = step
            Characteristic(self, kind, cpath, spath, chr_uuid, flags)
        else:
            _, desc_uuid, dpath, cpath = step
            world.export(dpath, DESC, {
                'UUID': dbus.String(uuid16(desc_uuid)), 'Characteristic': dbus.ObjectPath(cpath),
                'Value': dbus.Array([], signature='y'), 'Flags': dbus.Array([], signature='s')})
            world.announce(dpath)
            world.chars[cpath].descriptors.append(dpath)

    def add_battery1(self):
        '''bluetoothd reads 2A19 itself and adds org.bluez.Battery1 to the device; at every
        disconnection it removes that interface alone (the device stays).'''
        if 'battery' not in self.spec.get('services', []) or self.path not in world.exported:
            return
        if BATTERY in mockobject.objects[self.path].props:
            return
        props = {'Percentage': dbus.Byte(87), 'Source': dbus.String('GATT Battery Service')}
        mockobject.objects[self.path].props[BATTERY] = props
        world.emit('/', OM, 'InterfacesAdded', 'oa{sa{sv}}',
                   [dbus.ObjectPath(self.path),
                    dbus.Dictionary({BATTERY: dbus.Dictionary(props, signature='sv')}, signature='sa{sv}')])

    def remove_battery1(self):
        if mockobject.objects[self.path].props.pop(BATTERY, None) is not None and self.path in world.exported:
            world.emit('/', OM, 'InterfacesRemoved', 'oas',
                       [dbus.ObjectPath(self.path), dbus.Array([BATTERY], signature='s')])

    def drop_link(self, reason='le-connection-abort-by-remote'):
        self.cancel_timers()
        self.stop_battery()
        if self.pending_connect is not None:
            self.finish_connect(False, error('org.bluez.Error.Failed', reason))
        was_connected = self.connected()
        self.remove_battery1()
        # bluetoothd reports a lost link in one signal holding both properties.
        down = {}
        if self.prop('ServicesResolved'):
            down['ServicesResolved'] = dbus.Boolean(False)
        if was_connected:
            down['Connected'] = dbus.Boolean(False)
        if down:
            world.changed(self.path, DEVICE, down)
        # Requests still waiting for the peer fail right after the link-loss signal.
        for ch in self.characteristics():
            ch.link_lost()
        if was_connected:
            self.arm_forget()

    def characteristics(self):
        return [c for c in world.chars.values() if c.device is self]

    def withdraw_gatt(self):
        for ch in self.characteristics():
            for dpath in ch.descriptors:
                world.withdraw(dpath)
            world.withdraw(ch.path)
            del world.chars[ch.path]
        for step in self.gatt_plan or []:
            if step[0] == 'service':
                world.withdraw(step[2])
        self.gatt_plan = None
        self.gatt_next = 0

    def republish(self, first_handle):
        '''The peer changed its attribute table while connected (Service Changed): bluetoothd
        removes every GATT object, with our notification sessions, and exports the new table,
        whose handles (and so object paths) start at first_handle.'''
        self.withdraw_gatt()
        self.plan_gatt(first_handle)
        while not self.gatt_complete():
            self.export_step(self.gatt_plan[self.gatt_next])
            self.gatt_next += 1

    def forget(self):
        '''bluetoothd drops an unpaired device it has not seen for a while (TemporaryTimeout):
        its objects go, but the device itself still advertises and comes back when seen.'''
        self.drop_link()
        self.disarm_forget()
        self.withdraw_gatt()
        if self.path in world.exported:
            world.emit('/', OM, 'InterfacesRemoved', 'oas',
                       [dbus.ObjectPath(self.path), dbus.Array([DEVICE], signature='s')])
            world.exported.discard(self.path)
        props = mockobject.objects[self.path].props[DEVICE]
        props.pop('RSSI', None)
        props['UUIDs'] = dbus.Array([uuid16('1f10')] if self.spec.get('advertise_service', True) and
                                    'data' in self.spec.get('services', []) else [], signature='s')

    def vanish(self):
        self.drop_link()
        self.disarm_forget()
        self.withdraw_gatt()
        world.withdraw(self.path)
        del world.devices[self.path]

    def start_battery(self):
        every = int(self.spec.get('battery_every_ms', 0))
        if every > 0 and self.battery_timer is None:
            self.battery_level = 100
            self.battery_timer = GLib.timeout_add(every, self.battery_tick)

    def battery_tick(self):
        self.battery_level = self.battery_level - 1 if self.battery_level > 5 else 100
        for ch in self.characteristics():
            if ch.kind == 'battery':
                ch.notify(bytes([self.battery_level]))
        return True

    def stop_battery(self):
        if self.battery_timer is not None:
            GLib.source_remove(self.battery_timer)
            self.battery_timer = None


def device_of(obj):
    return world.devices[obj.path]


@dbus.service.method(DEVICE, in_signature='', out_signature='', async_callbacks=('ok', 'err'))
def Connect(obj, ok=None, err=None):
    world.check()
    dev = device_of(obj)
    if dev.path not in world.exported:
        # What libdbus answers for an object bluetoothd no longer has.
        raise error('org.freedesktop.DBus.Error.UnknownMethod',
                    'Method "Connect" with signature "" on interface "org.bluez.Device1" doesn\'t exist')
    if not dev.adapter.powered:
        raise error('org.bluez.Error.NotReady', 'Resource Not Ready')
    if dev.connected():
        ok()
        return
    if dev.pending_connect is not None:
        raise error('org.bluez.Error.Failed', 'Operation already in progress')
    dev.pending_connect = (ok, err)
    fail = dev.faults.get('connect_fail')
    if fail:
        dev.later(20, lambda: dev.finish_connect(False, error('org.bluez.Error.Failed', fail)))
    elif not dev.faults.get('connect_hang'):
        dev.later(20, dev.link_up)


@dbus.service.method(DEVICE, in_signature='', out_signature='', async_callbacks=('ok', 'err'))
def Disconnect(obj, ok=None, err=None):
    '''bluetoothd signals ServicesResolved=false at once, waits (about 2.5 s; here the
    "disconnect_delay_ms" fault or parameter, 50 ms by default) before it takes the link down,
    answers, and signals Connected=false after its answer.'''
    world.check()
    dev = device_of(obj)
    if dev.pending_connect is not None:
        dev.cancel_timers()
        dev.finish_connect(False, error('org.bluez.Error.Failed', 'br-connection-canceled'))
    delay = int(dev.faults.get('disconnect_delay_ms') or world.params.get('disconnect_delay_ms', 50))
    if dev.connected():
        dev.cancel_timers()
        dev.stop_battery()
        if dev.prop('ServicesResolved'):
            world.changed(dev.path, DEVICE, {'ServicesResolved': dbus.Boolean(False)})

    def done():
        ok()
        dev.drop_link()
        return False
    GLib.timeout_add(delay, done)


# ---------------------------------------------------------------- characteristics

class Characteristic:
    def __init__(self, device, kind, path, service_path, uuid, flags):
        self.device = device
        self.kind = kind
        self.path = path
        self.service_path = service_path
        self.flags = list(flags)
        self.descriptors = []
        self.sessions = set()
        self.request_pending = False
        self.request_err = None    # how to fail the write request waiting for the peer
        self.commands_outstanding = 0
        self.command_queue = []
        self.drain_timer = None
        self.idle_since = None
        self.idle_ms = 0.0
        self.writes = []
        self.commands = 0
        self.requests = 0
        initial = {'battery': [100], '2a00': list(device.gap_name().encode()), '2a01': [0, 0],
                   '2a29': list(b'K4')}
        props = {
            'UUID': dbus.String(uuid16(uuid)), 'Service': dbus.ObjectPath(service_path),
            'Value': dbus.Array(initial.get(kind, initial.get(uuid, [])), signature='y'),
            'Flags': dbus.Array(flags, signature='s'),
            'MTU': dbus.UInt16(int(device.spec.get('mtu', 247)))}
        if 'notify' in flags or 'indicate' in flags:
            props['Notifying'] = dbus.Boolean(False)
        obj = world.export(path, CHAR, props)
        for name in ('ReadValue', 'WriteValue', 'StartNotify', 'StopNotify'):
            install(obj, CHAR, OBJECT_METHODS[name])
        world.chars[path] = self
        world.announce(path)

    def notify(self, data):
        if not self.sessions or not self.device.connected():
            return
        world.changed(self.path, CHAR, {'Value': dbus.Array(data, signature='y')})

    def link_lost(self):
        if self.request_pending:
            self.request_pending = False
            err, self.request_err = self.request_err, None
            if err is not None:
                err(error('org.bluez.Error.Failed', 'Operation failed with ATT error: 0x0e'))
        for ok, err in self.command_queue:
            err(error('org.bluez.Error.Failed', 'Not connected'))
        self.command_queue = []
        if self.drain_timer is not None:
            GLib.source_remove(self.drain_timer)
            self.drain_timer = None
        self.commands_outstanding = 0

    def drain(self):
        '''Answers queued writes at the fixed rate, by elapsed time rather than per timer tick,
        so that the rate holds whatever the timer's jitter.'''
        rate = int(self.device.faults.get('drain_per_s', 0)) or 1000
        due = int((time.monotonic() - self.drain_start) * rate) - self.drained
        while due > 0 and self.command_queue:
            ok, _ = self.command_queue.pop(0)
            self.commands_outstanding -= 1
            self.drained += 1
            due -= 1
            ok()
        if not self.command_queue:
            self.drain_timer = None
            self.idle_since = time.monotonic()
            return False
        return True

    def write(self, data, with_response):
        self.writes.append(bytes(data))
        if len(self.writes) > 10000:
            del self.writes[:5000]
        if self.kind == 'data' and self.device.spec.get('echo'):
            self.notify(bytes(data))


def char_of(obj):
    return world.chars[obj.path]


@dbus.service.method(CHAR, in_signature='a{sv}', out_signature='ay', byte_arrays=True)
def ReadValue(obj, options):
    world.check()
    ch = char_of(obj)
    if not ch.device.connected():
        raise error('org.bluez.Error.Failed', 'Not connected')
    value = bytes(mockobject.objects[ch.path].props[CHAR]['Value'])
    world.changed(ch.path, CHAR, {'Value': dbus.Array(value, signature='y')})
    return dbus.ByteArray(value)


@dbus.service.method(CHAR, in_signature='aya{sv}', out_signature='', byte_arrays=True,
                     async_callbacks=('ok', 'err'))
def WriteValue(obj, value, options, ok=None, err=None):
    world.check()
    ch = char_of(obj)
    dev = ch.device
    if not dev.connected():
        raise error('org.bluez.Error.Failed', 'Not connected')
    kind = str(options.get('type', 'request'))
    if ch.request_pending:
        raise error('org.bluez.Error.InProgress', 'In Progress')
    if kind == 'command':
        if 'write-without-response' not in ch.flags:
            raise error('org.bluez.Error.NotSupported', 'Operation is not supported')
        refused = dev.faults.get('command_refuse')
        if refused:
            # What bluetoothd says when it cannot queue the PDU (too long for the MTU, for one).
            raise error('org.bluez.Error.Failed', str(refused))
        ch.commands += 1
        ch.write(value, False)
        rate = int(dev.faults.get('drain_per_s', 0))
        if rate <= 0:
            ok()
            return
        if not ch.command_queue and ch.idle_since is not None:
            ch.idle_ms += (time.monotonic() - ch.idle_since) * 1000.0
            ch.idle_since = None
        ch.commands_outstanding += 1
        world.max_outstanding_commands = max(world.max_outstanding_commands, ch.commands_outstanding)
        ch.command_queue.append((ok, err))
        if ch.drain_timer is None:
            ch.drain_start = time.monotonic()
            ch.drained = 0
            ch.drain_timer = GLib.timeout_add(1, ch.drain)
        return
    if 'write' not in ch.flags:
        raise error('org.bluez.Error.NotPermitted', 'Write not permitted')
    ch.requests += 1
    ch.request_pending = True
    ch.request_err = err
    fail = dev.faults.get('write_fail')
    refuse = dev.faults.get('write_refuse')

    def done():
        if not ch.request_pending:
            return  # answered already: the link went
        ch.request_pending = False
        ch.request_err = None
        if not dev.connected():
            err(error('org.bluez.Error.Failed', 'Not connected'))
        elif refuse:
            # The peer's ATT error 0x03, as bluetoothd names it.
            err(error('org.bluez.Error.NotPermitted', 'Write not permitted'))
        elif fail:
            err(error('org.bluez.Error.Failed', fail))
        else:
            ch.write(value, True)
            ok()
    delay = int(dev.faults.get('write_delay_ms', 0))
    if delay > 0:
        dev.later(delay, done)
    else:
        done()


@dbus.service.method(CHAR, in_signature='', out_signature='', sender_keyword='sender')
def StartNotify(obj, sender=None):
    world.check()
    ch = char_of(obj)
    if not ch.device.connected():
        raise error('org.bluez.Error.NotConnected', 'Not Connected')
    if 'notify' not in ch.flags and 'indicate' not in ch.flags:
        raise error('org.bluez.Error.NotSupported', 'Operation is not supported')
    if sender in ch.sessions:
        raise error('org.bluez.Error.InProgress', 'Operation already in progress')
    ch.sessions.add(sender)
    if not mockobject.objects[ch.path].props[CHAR]['Notifying']:
        world.changed(ch.path, CHAR, {'Notifying': dbus.Boolean(True)})


@dbus.service.method(CHAR, in_signature='', out_signature='', sender_keyword='sender')
def StopNotify(obj, sender=None):
    world.check()
    ch = char_of(obj)
    if sender not in ch.sessions:
        raise error('org.bluez.Error.Failed', 'No notify session started')
    ch.sessions.discard(sender)
    if not ch.sessions:
        world.changed(ch.path, CHAR, {'Notifying': dbus.Boolean(False)})


# dbusmock puts every module-level D-Bus method on "/"; the methods of adapters, devices and
# characteristics belong to those objects only, so they leave the module namespace.
OBJECT_METHODS = {fn.__name__: fn for fn in (
    StartDiscovery, StopDiscovery, SetDiscoveryFilter, RemoveDevice, Connect, Disconnect,
    ReadValue, WriteValue, StartNotify, StopNotify)}
del StartDiscovery, StopDiscovery, SetDiscoveryFilter, RemoveDevice, Connect, Disconnect
del ReadValue, WriteValue, StartNotify, StopNotify


# ---------------------------------------------------------------- control interface for tests

@dbus.service.method(OM, in_signature='', out_signature='a{oa{sa{sv}}}', async_callbacks=('ok', 'err'))
def GetManagedObjects(obj, ok=None, err=None):
    '''With the objects fault set, the next calls fail ("fail") or are never answered ("hang").'''
    fault = world.objects_fault
    if fault and fault[1] > 0:
        fault[1] -= 1
        if fault[0] == 'fail':
            err(error('org.freedesktop.DBus.Error.Failed', 'Operation failed'))
        else:
            world.hung.append((ok, err))
        return
    if world.access_denied:
        err(denied())
        return
    ok(world.managed_objects())


MANAGED_OBJECTS = GetManagedObjects
del GetManagedObjects


def load(mock, parameters):
    global world
    world = World(mock, parameters or {})

    install(mock, OM, MANAGED_OBJECTS)
    for spec in world.params.get('adapters', [{'name': 'hci0', 'address': '00:11:22:33:44:55'}]):
        Adapter(spec['name'], spec['address'], spec.get('powered', True))
    for spec in world.params.get('devices', []):
        Device(spec)


@dbus.service.method(MOCK, in_signature='ssb', out_signature='s')
def AddAdapter(self, name, address, powered):
    return Adapter(str(name), str(address), bool(powered)).path


@dbus.service.method(MOCK, in_signature='s', out_signature='')
def RemoveAdapter(self, name):
    adapter = world.adapters.pop(str(name))
    for dev in [d for d in world.devices.values() if d.adapter is adapter]:
        dev.vanish()
    world.withdraw(adapter.path)


@dbus.service.method(MOCK, in_signature='sb', out_signature='')
def SetPowered(self, name, powered):
    world.adapters[str(name)].set_powered(bool(powered))


@dbus.service.method(MOCK, in_signature='a{sv}', out_signature='s')
def AddK4(self, spec):
    '''Adds a device (described as in the "devices" parameter); it shows while discovering.'''
    spec = {str(k): (list(map(str, v)) if isinstance(v, dbus.Array) else v) for k, v in spec.items()}
    dev = Device(spec)
    if dev.adapter.discovering():
        dev.advertise()
    return dev.path


@dbus.service.method(MOCK, in_signature='ssv', out_signature='')
def SetFault(self, path, fault, value):
    '''connect_fail (error text), connect_hang, connected_silent (Connect answers but
    Connected=true is not signalled), drop_on_discovery, late_objects (ms until the last GATT
    object of a first connection), write_delay_ms, write_fail (error text), write_refuse (the peer
    refuses writes with response), drain_per_s, disconnect_delay_ms, command_refuse (writes without response fail with this text);
    a false or empty value clears it.'''
    dev = world.devices[str(path)]
    if value:
        dev.faults[str(fault)] = value
    else:
        dev.faults.pop(str(fault), None)


@dbus.service.method(MOCK, in_signature='s', out_signature='')
def DropLink(self, path):
    world.devices[str(path)].drop_link()


@dbus.service.method(MOCK, in_signature='s', out_signature='')
def Vanish(self, path):
    world.devices[str(path)].vanish()


@dbus.service.method(MOCK, in_signature='s', out_signature='')
def Forget(self, path):
    world.devices[str(path)].forget()


@dbus.service.method(MOCK, in_signature='si', out_signature='')
def Advertise(self, path, rssi):
    '''The device is seen again (with this RSSI) if the adapter is discovering.'''
    dev = world.devices[str(path)]
    dev.rssi = int(rssi)
    if dev.adapter.discovering():
        dev.advertise()


@dbus.service.method(MOCK, in_signature='ssay', out_signature='b', byte_arrays=True)
def Notify(self, device_path, kind, value):
    for ch in world.devices[str(device_path)].characteristics():
        if ch.kind == str(kind) and ch.sessions:
            ch.notify(bytes(value))
            return True
    return False


@dbus.service.method(MOCK, in_signature='ssuu', out_signature='u')
def Burst(self, device_path, kind, count, size):
    '''Notifies `count` values of `size` bytes as fast as possible; returns how many went out.'''
    for ch in world.devices[str(device_path)].characteristics():
        if ch.kind == str(kind) and ch.sessions:
            # Building each message in Python caps the rate at a few thousand per second; the
            # benchmark needs the bus, not the fake, to be the limit, so one message is built
            # and sent `count` times (every copy is a notification of its own, as in BlueZ).
            msg = dbus.lowlevel.SignalMessage(ch.path, PROPS, 'PropertiesChanged')
            msg.append(CHAR, {'Value': dbus.ByteArray(bytes(size))}, dbus.Array([], signature='s'),
                       signature='sa{sv}as')
            send = world.bus.send_message
            for _ in range(count):
                send(msg)
            return count
    return 0


class NotifyStream:
    """Notifications at a steady rate: every 5 ms the ones that are due go out, each carrying its
    number as eight ASCII digits (then a fixed pattern up to `size` bytes), so that a reader can
    tell which one it shows; the wall-clock time each went out is kept for StreamSentAt."""

    def __init__(self, ch, rate, seconds, size):
        self.ch, self.rate, self.size = ch, rate, max(8, size)
        self.count = int(rate * seconds)
        self.sent = 0
        self.times = []
        self.started = time.monotonic()
        self.timer = GLib.timeout_add(5, self.tick)

    def tick(self):
        due = min(self.count, int((time.monotonic() - self.started) * self.rate) + 1)
        send = world.bus.send_message
        while self.sent < due:
            value = (b'%08d' % self.sent + bytes(range(0x41, 0x41 + self.size - 8)))[:self.size]
            msg = dbus.lowlevel.SignalMessage(self.ch.path, PROPS, 'PropertiesChanged')
            msg.append(CHAR, {'Value': dbus.ByteArray(value)}, dbus.Array([], signature='s'), signature='sa{sv}as')
            send(msg)
            self.times.append(time.time())
            self.sent += 1
        if self.sent >= self.count:
            self.timer = None
            return False
        return True

    def stop(self):
        if self.timer is not None:
            GLib.source_remove(self.timer)
            self.timer = None


@dbus.service.method(MOCK, in_signature='ssuuu', out_signature='u')
def Stream(self, device_path, kind, rate, seconds, size):
    '''Starts notifying `rate` values per second of `size` bytes for `seconds` (see NotifyStream); a
    stream already running stops. Returns how many it will send, 0 without a subscriber.'''
    if world.stream is not None:
        world.stream.stop()
        world.stream = None
    for ch in world.devices[str(device_path)].characteristics():
        if ch.kind == str(kind) and ch.sessions:
            world.stream = NotifyStream(ch, int(rate), int(seconds), int(size))
            return world.stream.count
    return 0


@dbus.service.method(MOCK, in_signature='', out_signature='u')
def StreamSent(self):
    return world.stream.sent if world.stream is not None else 0


@dbus.service.method(MOCK, in_signature='au', out_signature='ad')
def StreamSentAt(self, numbers):
    '''The wall-clock times (seconds) at which the current stream sent these numbers; -1 for one
    not sent.'''
    times = world.stream.times if world.stream is not None else []
    return [times[n] if n < len(times) else -1.0 for n in map(int, numbers)]


@dbus.service.method(MOCK, in_signature='ss', out_signature='aay')
def Writes(self, device_path, kind):
    for ch in world.devices[str(device_path)].characteristics():
        if ch.kind == str(kind):
            return dbus.Array([dbus.ByteArray(w) for w in ch.writes], signature='ay')
    return dbus.Array([], signature='ay')


@dbus.service.method(MOCK, in_signature='', out_signature='a{su}')
def Stats(self):
    '''Counters for tests and the benchmark; drain_idle_ms_* is how long the drain queue of a
    characteristic stood empty between writes (a writer that leaves room unused).'''
    stats = {'max_outstanding_commands': world.max_outstanding_commands}
    for ch in world.chars.values():
        if ch.kind not in GATT:
            continue
        stats['commands_' + ch.kind] = ch.commands
        stats['requests_' + ch.kind] = ch.requests
        stats['sessions_' + ch.kind] = len(ch.sessions)
        stats['drain_idle_ms_' + ch.kind] = int(ch.idle_ms)
    stats['discovery_sessions'] = sum(len([s for s in a.sessions.values() if s.get('_active')])
                                      for a in world.adapters.values())
    stats['connected'] = sum(1 for d in world.devices.values() if d.connected())
    return stats


@dbus.service.method(MOCK, in_signature='su', out_signature='')
def SetObjectsFault(self, mode, calls):
    '''The next `calls` GetManagedObjects fail ("fail") or hang ("hang"); "" clears it.'''
    world.objects_fault = [str(mode), int(calls)] if mode else None


@dbus.service.method(MOCK, in_signature='sb', out_signature='')
def OtherClientDiscovering(self, name, on):
    '''Another program (a settings panel, say) starts or stops its own discovery on the adapter.'''
    adapter = world.adapters[str(name)]
    if on:
        adapter.sessions[':other'] = {'_active': True}
        adapter.update_discovering()
    else:
        adapter.end_session(':other')


@dbus.service.method(MOCK, in_signature='su', out_signature='')
def Republish(self, device_path, first_handle):
    '''The connected device publishes its attribute table again, its handles starting at
    first_handle (the object paths change unless it is the old first handle).'''
    world.devices[str(device_path)].republish(int(first_handle))


@dbus.service.method(MOCK, in_signature='uuu', out_signature='')
def Crowd(self, first, count, live):
    '''`count` advertisers that are not K4s (phones rotating their addresses), numbered from
    `first`: each appears once on hci0 and, once more than `live` are there, the oldest goes, as
    bluetoothd forgets unpaired devices it no longer sees.'''
    adapter = next(iter(world.adapters.values()))
    for n in range(int(first), int(first) + int(count)):
        address = 'DA:%02X:%02X:%02X:%02X:%02X' % ((n >> 32) & 0xFF, (n >> 24) & 0xFF, (n >> 16) & 0xFF,
                                                   (n >> 8) & 0xFF, n & 0xFF)
        path = adapter.path + '/dev_' + address.replace(':', '_')
        props = dbus.Dictionary({
            'Address': dbus.String(address), 'AddressType': dbus.String('random'),
            'Alias': dbus.String(address.replace(':', '-')), 'Adapter': dbus.ObjectPath(adapter.path),
            'Paired': dbus.Boolean(False), 'Connected': dbus.Boolean(False),
            'ServicesResolved': dbus.Boolean(False), 'UUIDs': dbus.Array([], signature='s'),
            'RSSI': dbus.Int16(-70),
            'ManufacturerData': dbus.Dictionary({dbus.UInt16(0x004C): dbus.Array(bytes(20), signature='y')},
                                                signature='qv')}, signature='sv')
        world.emit('/', OM, 'InterfacesAdded', 'oa{sa{sv}}',
                   [dbus.ObjectPath(path), dbus.Dictionary({DEVICE: props}, signature='sa{sv}')])
        world.crowd.append(path)
        if len(world.crowd) > int(live):
            gone = world.crowd.pop(0)
            world.emit('/', OM, 'InterfacesRemoved', 'oas',
                       [dbus.ObjectPath(gone), dbus.Array([DEVICE], signature='s')])


@dbus.service.method(MOCK, in_signature='b', out_signature='')
def SetAccessDenied(self, denied_):
    world.access_denied = bool(denied_)


@dbus.service.method(MOCK, in_signature='i', out_signature='')
def Crash(self, restart_after_ms):
    '''bluetoothd dies (no InterfacesRemoved); with restart_after_ms >= 0 it comes back after that
    long, fresh from its parameters, as a restarted daemon reloads its stored state.'''
    def die():
        if restart_after_ms < 0:
            os._exit(1)
        world.bus.close()
        time.sleep(restart_after_ms / 1000.0)
        os.execv(sys.executable, [sys.executable, '-m', 'dbusmock'] + sys.argv[1:])
    GLib.idle_add(die)
