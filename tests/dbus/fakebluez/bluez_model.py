'''The fake's model of bluetoothd: adapters, devices and characteristics as bluetoothd keeps
them, exported through dbusmock's objects. One World per run (`world`, set by the template's
load); the BlueZ methods (bluez_methods) and the test controls (bluez_control) act on it.'''

import time

import dbus
import dbus.lowlevel
from gi.repository import GLib

from dbusmock import mockobject

import bluez_methods
from bluez_common import (ADAPTER, BATTERY, CHAR, DESC, DEVICE, GATT, OM, PROPS, SERVICE, STANDARD, denied, error,
                          install, uuid16)

world = None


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
        self.stream = None          # the running NotifyStream of notifications, if any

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
            install(obj, ADAPTER, bluez_methods.OBJECT_METHODS[method])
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



# ---------------------------------------------------------------- devices

class Device:
    def __init__(self, spec):
        self.adapter = world.adapters[spec['adapter']]
        address = spec['address'].upper()
        self.path = self.adapter.path + '/dev_' + address.replace(':', '_')
        self.spec = spec
        self.rssi = int(spec['rssi'])
        self.faults = {}
        self.pending_connect = None
        self.gatt_plan = None      # the GATT objects to export, built on the first connection
        self.gatt_next = 0         # how many of them are exported
        self.timers = []
        self.battery_timer = None
        self.forget_timer = None
        uuids = [uuid16('1f10')] if spec['advertise_service'] and 'data' in spec['services'] else []
        props = {
            'Address': dbus.String(address),
            'AddressType': dbus.String(spec['address_type']),
            'Alias': dbus.String(spec['name'] or address.replace(':', '-')),
            'Adapter': dbus.ObjectPath(self.adapter.path),
            'Paired': dbus.Boolean(False), 'Bonded': dbus.Boolean(False),
            'Trusted': dbus.Boolean(False), 'Blocked': dbus.Boolean(False),
            'LegacyPairing': dbus.Boolean(False), 'Connected': dbus.Boolean(False),
            'ServicesResolved': dbus.Boolean(False),
            'UUIDs': dbus.Array(uuids, signature='s'),
        }
        if spec['name']:
            props['Name'] = dbus.String(spec['name'])
        obj = world.export(self.path, DEVICE, props)
        for name in ('Connect', 'Disconnect'):
            install(obj, DEVICE, bluez_methods.OBJECT_METHODS[name])
        world.devices[self.path] = self
        if spec['known']:
            world.announce(self.path)

    def prop(self, name):
        return mockobject.objects[self.path].props[DEVICE].get(name)

    def connected(self):
        return bool(self.prop('Connected'))

    def temporary(self):
        '''An unpaired device bluetoothd keeps only while it sees it (not one it stores).'''
        return not self.spec['known']

    def has_rssi(self):
        return 'RSSI' in mockobject.objects[self.path].props[DEVICE]

    def advertise(self):
        if not self.spec['advertising'] or not self.adapter.powered:
            return
        values = {'RSSI': dbus.Int16(self.rssi)}
        # An advertisement carries the advertised name again, after a connection read the GAP name.
        name = self.spec['name']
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
        timeout = int(world.params['temporary_timeout_ms'])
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
        return self.spec['gap_name'] or self.spec['name'] or ''

    def resolve(self):
        # Every connection reads the peer's GAP name, which replaces the advertised one.
        gap = self.spec['gap_name']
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
        delay = int(self.faults.get('late_objects') or self.spec['objects_delay_ms'])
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
        delay = int(self.faults.get('late_objects') or self.spec['objects_delay_ms'])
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
        kinds = self.spec['services']
        standard = self.spec['standard_services']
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
        if 'battery' not in self.spec['services'] or self.path not in world.exported:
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
        props['UUIDs'] = dbus.Array([uuid16('1f10')] if self.spec['advertise_service'] and
                                    'data' in self.spec['services'] else [], signature='s')

    def vanish(self):
        self.drop_link()
        self.disarm_forget()
        self.withdraw_gatt()
        world.withdraw(self.path)
        del world.devices[self.path]

    def start_battery(self):
        every = int(self.spec['battery_every_ms'])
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
            'MTU': dbus.UInt16(int(device.spec['mtu']))}
        if 'notify' in flags or 'indicate' in flags:
            props['Notifying'] = dbus.Boolean(False)
        obj = world.export(path, CHAR, props)
        for name in ('ReadValue', 'WriteValue', 'StartNotify', 'StopNotify'):
            install(obj, CHAR, bluez_methods.OBJECT_METHODS[name])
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
        if self.kind == 'data' and self.device.spec['echo']:
            self.notify(bytes(data))


def char_of(obj):
    return world.chars[obj.path]
