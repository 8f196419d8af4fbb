'''The fake's steering interface for tests, benchmarks and the demo: org.bluez.Mock on "/".
Faults, devices that come and go, notifications, counters. The template imports every method
here into its own namespace, where dbusmock finds them.'''

import os
import sys
import time

import dbus
import dbus.lowlevel
from gi.repository import GLib

import bluez_model as model
import bluez_params
from bluez_common import CHAR, DEVICE, GATT, MOCK, OM, PROPS


@dbus.service.method(MOCK, in_signature='ssb', out_signature='s')
def AddAdapter(self, name, address, powered):
    return model.Adapter(str(name), str(address), bool(powered)).path


@dbus.service.method(MOCK, in_signature='s', out_signature='')
def RemoveAdapter(self, name):
    adapter = model.world.adapters.pop(str(name))
    for dev in [d for d in model.world.devices.values() if d.adapter is adapter]:
        dev.vanish()
    model.world.withdraw(adapter.path)


@dbus.service.method(MOCK, in_signature='sb', out_signature='')
def SetPowered(self, name, powered):
    model.world.adapters[str(name)].set_powered(bool(powered))


def _plain(value):
    '''A D-Bus value as the JSON parameters would give it.'''
    if isinstance(value, dbus.Boolean):
        return bool(value)
    if isinstance(value, dbus.Array):
        return [_plain(v) for v in value]
    if isinstance(value, str):
        return str(value)
    if isinstance(value, int):
        return int(value)
    return value


@dbus.service.method(MOCK, in_signature='a{sv}', out_signature='s')
def AddK4(self, spec):
    '''Adds a device (described as in the "devices" parameter, see bluez_params); it shows
    while discovering.'''
    spec = bluez_params.normalize_device({str(k): _plain(v) for k, v in spec.items()}, 'AddK4')
    dev = model.Device(spec)
    if dev.adapter.discovering():
        dev.advertise()
    return dev.path


@dbus.service.method(MOCK, in_signature='ssv', out_signature='')
def SetFault(self, path, fault, value):
    '''Sets one of bluez_params.FAULTS on the device; a false or empty value clears it.'''
    if str(fault) not in bluez_params.FAULTS:
        raise ValueError(f'unknown fault {fault}; known: {", ".join(sorted(bluez_params.FAULTS))}')
    dev = model.world.devices[str(path)]
    if value:
        dev.faults[str(fault)] = value
    else:
        dev.faults.pop(str(fault), None)


@dbus.service.method(MOCK, in_signature='s', out_signature='')
def DropLink(self, path):
    model.world.devices[str(path)].drop_link()


@dbus.service.method(MOCK, in_signature='s', out_signature='')
def Vanish(self, path):
    model.world.devices[str(path)].vanish()


@dbus.service.method(MOCK, in_signature='s', out_signature='')
def Forget(self, path):
    model.world.devices[str(path)].forget()


@dbus.service.method(MOCK, in_signature='si', out_signature='')
def Advertise(self, path, rssi):
    '''The device is seen again (with this RSSI) if the adapter is discovering.'''
    dev = model.world.devices[str(path)]
    dev.rssi = int(rssi)
    if dev.adapter.discovering():
        dev.advertise()


@dbus.service.method(MOCK, in_signature='ssay', out_signature='b', byte_arrays=True)
def Notify(self, device_path, kind, value):
    for ch in model.world.devices[str(device_path)].characteristics():
        if ch.kind == str(kind) and ch.sessions:
            ch.notify(bytes(value))
            return True
    return False


@dbus.service.method(MOCK, in_signature='ssuu', out_signature='u')
def Burst(self, device_path, kind, count, size):
    '''Notifies `count` values of `size` bytes as fast as possible; returns how many went out.'''
    for ch in model.world.devices[str(device_path)].characteristics():
        if ch.kind == str(kind) and ch.sessions:
            # Building each message in Python caps the rate at a few thousand per second; the
            # benchmark needs the bus, not the fake, to be the limit, so one message is built
            # and sent `count` times (every copy is a notification of its own, as in BlueZ).
            msg = dbus.lowlevel.SignalMessage(ch.path, PROPS, 'PropertiesChanged')
            msg.append(CHAR, {'Value': dbus.ByteArray(bytes(size))}, dbus.Array([], signature='s'),
                       signature='sa{sv}as')
            send = model.world.bus.send_message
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
        send = model.world.bus.send_message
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
    world = model.world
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
    return model.world.stream.sent if model.world.stream is not None else 0


@dbus.service.method(MOCK, in_signature='au', out_signature='ad')
def StreamSentAt(self, numbers):
    '''The wall-clock times (seconds) at which the current stream sent these numbers; -1 for one
    not sent.'''
    times = model.world.stream.times if model.world.stream is not None else []
    return [times[n] if n < len(times) else -1.0 for n in map(int, numbers)]


@dbus.service.method(MOCK, in_signature='ss', out_signature='aay')
def Writes(self, device_path, kind):
    for ch in model.world.devices[str(device_path)].characteristics():
        if ch.kind == str(kind):
            return dbus.Array([dbus.ByteArray(w) for w in ch.writes], signature='ay')
    return dbus.Array([], signature='ay')


@dbus.service.method(MOCK, in_signature='', out_signature='a{su}')
def Stats(self):
    '''Counters for tests and the benchmark; drain_idle_ms_* is how long the drain queue of a
    characteristic stood empty between writes (a writer that leaves room unused).'''
    stats = {'max_outstanding_commands': model.world.max_outstanding_commands}
    for ch in model.world.chars.values():
        if ch.kind not in GATT:
            continue
        stats['commands_' + ch.kind] = ch.commands
        stats['requests_' + ch.kind] = ch.requests
        stats['sessions_' + ch.kind] = len(ch.sessions)
        stats['drain_idle_ms_' + ch.kind] = int(ch.idle_ms)
    stats['discovery_sessions'] = sum(len([s for s in a.sessions.values() if s.get('_active')])
                                      for a in model.world.adapters.values())
    stats['connected'] = sum(1 for d in model.world.devices.values() if d.connected())
    return stats


@dbus.service.method(MOCK, in_signature='su', out_signature='')
def SetObjectsFault(self, mode, calls):
    '''The next `calls` GetManagedObjects fail ("fail") or hang ("hang"); "" clears it.'''
    model.world.objects_fault = [str(mode), int(calls)] if mode else None


@dbus.service.method(MOCK, in_signature='sb', out_signature='')
def OtherClientDiscovering(self, name, on):
    '''Another program (a settings panel, say) starts or stops its own discovery on the adapter.'''
    adapter = model.world.adapters[str(name)]
    if on:
        adapter.sessions[':other'] = {'_active': True}
        adapter.update_discovering()
    else:
        adapter.end_session(':other')


@dbus.service.method(MOCK, in_signature='su', out_signature='')
def Republish(self, device_path, first_handle):
    '''The connected device publishes its attribute table again, its handles starting at
    first_handle (the object paths change unless it is the old first handle).'''
    model.world.devices[str(device_path)].republish(int(first_handle))


@dbus.service.method(MOCK, in_signature='uuu', out_signature='')
def Crowd(self, first, count, live):
    '''`count` advertisers that are not K4s (phones rotating their addresses), numbered from
    `first`: each appears once on hci0 and, once more than `live` are there, the oldest goes, as
    bluetoothd forgets unpaired devices it no longer sees.'''
    adapter = next(iter(model.world.adapters.values()))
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
        model.world.emit('/', OM, 'InterfacesAdded', 'oa{sa{sv}}',
                   [dbus.ObjectPath(path), dbus.Dictionary({DEVICE: props}, signature='sa{sv}')])
        model.world.crowd.append(path)
        if len(model.world.crowd) > int(live):
            gone = model.world.crowd.pop(0)
            model.world.emit('/', OM, 'InterfacesRemoved', 'oas',
                       [dbus.ObjectPath(gone), dbus.Array([DEVICE], signature='s')])


@dbus.service.method(MOCK, in_signature='b', out_signature='')
def SetAccessDenied(self, denied_):
    model.world.access_denied = bool(denied_)


@dbus.service.method(MOCK, in_signature='i', out_signature='')
def Crash(self, restart_after_ms):
    '''bluetoothd dies (no InterfacesRemoved); with restart_after_ms >= 0 it comes back after that
    long, fresh from its parameters, as a restarted daemon reloads its stored state.'''
    def die():
        if restart_after_ms < 0:
            os._exit(1)
        model.world.bus.close()
        time.sleep(restart_after_ms / 1000.0)
        os.execv(sys.executable, [sys.executable, '-m', 'dbusmock'] + sys.argv[1:])
    GLib.idle_add(die)
