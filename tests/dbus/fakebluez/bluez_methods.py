'''The BlueZ methods of the fake: what a client calls on adapters (discovery), devices (Connect,
Disconnect), characteristics (read, write, notify) and the object manager. Each object gets the
methods of its interface when the model exports it (OBJECT_METHODS), so that none of them shows
on dbusmock's main object.'''

import time

import dbus
from gi.repository import GLib

from dbusmock import mockobject

import bluez_model as model
from bluez_common import ADAPTER, CHAR, DEVICE, OM, denied, error


@dbus.service.method(ADAPTER, in_signature='', out_signature='', sender_keyword='sender')
def StartDiscovery(obj, sender=None):
    model.world.check()
    adapter = model.adapter_of(obj)
    if not adapter.powered:
        raise error('org.bluez.Error.NotReady', 'Resource Not Ready')
    if sender in adapter.sessions and adapter.sessions[sender] is not None and \
            adapter.sessions[sender].get('_active'):
        raise error('org.bluez.Error.InProgress', 'Operation already in progress')
    filt = adapter.sessions.get(sender) or {}
    filt['_active'] = True
    adapter.sessions[sender] = filt
    if sender not in adapter.watches:
        adapter.watches[sender] = model.world.bus.watch_name_owner(
            sender, lambda owner, s=sender, a=adapter: owner == '' and a.end_session(s))
    adapter.update_discovering()


@dbus.service.method(ADAPTER, in_signature='', out_signature='', sender_keyword='sender')
def StopDiscovery(obj, sender=None):
    model.world.check()
    adapter = model.adapter_of(obj)
    if not adapter.sessions.get(sender, {}).get('_active'):
        raise error('org.bluez.Error.Failed', 'No discovery started')
    adapter.end_session(sender)


@dbus.service.method(ADAPTER, in_signature='a{sv}', out_signature='', sender_keyword='sender')
def SetDiscoveryFilter(obj, filt, sender=None):
    model.world.check()
    adapter = model.adapter_of(obj)
    current = adapter.sessions.get(sender) or {}
    current.update({str(k): v for k, v in filt.items()})
    current.setdefault('_active', False)
    adapter.sessions[sender] = current


@dbus.service.method(ADAPTER, in_signature='o', out_signature='')
def RemoveDevice(obj, path):
    model.world.check()
    dev = model.world.devices.get(str(path))
    if dev is None:
        raise error('org.bluez.Error.DoesNotExist', 'Does Not Exist')
    dev.vanish()



@dbus.service.method(DEVICE, in_signature='', out_signature='', async_callbacks=('ok', 'err'))
def Connect(obj, ok=None, err=None):
    model.world.check()
    dev = model.device_of(obj)
    if dev.path not in model.world.exported:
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
    model.world.check()
    dev = model.device_of(obj)
    if dev.pending_connect is not None:
        dev.cancel_timers()
        dev.finish_connect(False, error('org.bluez.Error.Failed', 'br-connection-canceled'))
    delay = int(dev.faults.get('disconnect_delay_ms') or model.world.params['disconnect_delay_ms'])
    if dev.connected():
        dev.cancel_timers()
        dev.stop_battery()
        if dev.prop('ServicesResolved'):
            model.world.changed(dev.path, DEVICE, {'ServicesResolved': dbus.Boolean(False)})

    def done():
        ok()
        dev.drop_link()
        return False
    GLib.timeout_add(delay, done)



@dbus.service.method(CHAR, in_signature='a{sv}', out_signature='ay', byte_arrays=True)
def ReadValue(obj, options):
    model.world.check()
    ch = model.char_of(obj)
    if not ch.device.connected():
        raise error('org.bluez.Error.Failed', 'Not connected')
    value = bytes(mockobject.objects[ch.path].props[CHAR]['Value'])
    model.world.changed(ch.path, CHAR, {'Value': dbus.Array(value, signature='y')})
    return dbus.ByteArray(value)


@dbus.service.method(CHAR, in_signature='aya{sv}', out_signature='', byte_arrays=True,
                     async_callbacks=('ok', 'err'))
def WriteValue(obj, value, options, ok=None, err=None):
    model.world.check()
    ch = model.char_of(obj)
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
        model.world.max_outstanding_commands = max(model.world.max_outstanding_commands, ch.commands_outstanding)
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
    model.world.check()
    ch = model.char_of(obj)
    if not ch.device.connected():
        raise error('org.bluez.Error.NotConnected', 'Not Connected')
    if 'notify' not in ch.flags and 'indicate' not in ch.flags:
        raise error('org.bluez.Error.NotSupported', 'Operation is not supported')
    if sender in ch.sessions:
        raise error('org.bluez.Error.InProgress', 'Operation already in progress')
    ch.sessions.add(sender)
    if not mockobject.objects[ch.path].props[CHAR]['Notifying']:
        model.world.changed(ch.path, CHAR, {'Notifying': dbus.Boolean(True)})


@dbus.service.method(CHAR, in_signature='', out_signature='', sender_keyword='sender')
def StopNotify(obj, sender=None):
    model.world.check()
    ch = model.char_of(obj)
    if sender not in ch.sessions:
        raise error('org.bluez.Error.Failed', 'No notify session started')
    ch.sessions.discard(sender)
    if not ch.sessions:
        model.world.changed(ch.path, CHAR, {'Notifying': dbus.Boolean(False)})


@dbus.service.method(OM, in_signature='', out_signature='a{oa{sa{sv}}}', async_callbacks=('ok', 'err'))
def GetManagedObjects(obj, ok=None, err=None):
    '''With the objects fault set, the next calls fail ("fail") or are never answered ("hang").'''
    fault = model.world.objects_fault
    if fault and fault[1] > 0:
        fault[1] -= 1
        if fault[0] == 'fail':
            err(error('org.freedesktop.DBus.Error.Failed', 'Operation failed'))
        else:
            model.world.hung.append((ok, err))
        return
    if model.world.access_denied:
        err(denied())
        return
    ok(model.world.managed_objects())


# Installed on "/" by the template's load, beside dbusmock's own object manager methods.
MANAGED_OBJECTS = GetManagedObjects

OBJECT_METHODS = {fn.__name__: fn for fn in (
    StartDiscovery, StopDiscovery, SetDiscoveryFilter, RemoveDevice, Connect, Disconnect,
    ReadValue, WriteValue, StartNotify, StopNotify)}
