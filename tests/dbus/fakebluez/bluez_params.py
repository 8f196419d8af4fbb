'''The fake BlueZ's parameters: what a scene may say, with defaults, checked before anything
starts so that a misspelt key fails at once instead of being ignored.

A scene (the template's -p JSON, launch.py --params, fakebluez.FakeBluez(params)) is
    {"adapters": [ADAPTER, ...], "devices": [DEVICE, ...], TOP-LEVEL KEYS...}
with the keys below. `normalize` fills in every default; the model reads the normalized scene.
'''

# name -> (default, type or types, meaning)
TOP = {
    'adapters': (None, list, 'the adapters; none given: one powered "hci0"'),
    'devices': ([], list, 'the devices'),
    'disconnect_delay_ms': (50, int, 'how long Disconnect takes before the link is down (bluetoothd: 2.5 s)'),
    'temporary_timeout_ms': (0, int, 'an unpaired device is forgotten this long after it was last seen; 0: never'),
}
DEFAULT_ADAPTERS = [{'name': 'hci0', 'address': '00:11:22:33:44:55'}]
ADAPTER = {
    'name': (None, str, 'required: "hci0", ...'),
    'address': (None, str, 'required: the adapter\'s address'),
    'powered': (True, bool, 'powered at start'),
}
DEVICE = {
    'address': (None, str, 'required: the device\'s address'),
    'adapter': ('hci0', str, 'the adapter that sees it'),
    'address_type': ('random', str, '"public" or "random"'),
    'name': (None, (str, type(None)), 'the advertised name (also its alias); none: it advertises no name'),
    'gap_name': (None, (str, type(None)), 'the GAP name read once connected, replacing the advertised one'),
    'rssi': (-50, int, 'the signal strength of its advertisements'),
    'services': ([], list, 'its K4 services, of "data", "ota", "battery"'),
    'standard_services': (True, bool, 'the GAP, GATT and Device Information services every stack adds'),
    'advertise_service': (True, bool, 'the data service\'s UUID is in its advertisements'),
    'advertising': (True, bool, 'it is seen while discovering'),
    'known': (False, bool, 'bluetoothd has it stored (exported before any discovery, never forgotten)'),
    'echo': (False, bool, 'data writes come back as notifications'),
    'battery_every_ms': (0, int, 'a battery notification this often once connected; 0: none'),
    'objects_delay_ms': (200, int, 'a first connection exports its GATT objects over this long'),
    'mtu': (247, int, 'the characteristics\' MTU'),
}

# The faults SetFault takes (a false or empty value clears one).
FAULTS = {
    'connect_fail': 'Connect fails with this error text',
    'connect_hang': 'Connect is never answered',
    'connected_silent': 'Connect answers, but Connected=true is not signalled',
    'drop_on_discovery': 'the link drops while services are being resolved',
    'late_objects': 'ms until the last GATT object of a first connection',
    'write_delay_ms': 'writes with response are answered after this long',
    'write_fail': 'writes with response fail with this error text',
    'write_refuse': 'the peer refuses writes with response',
    'drain_per_s': 'writes without response are answered at this rate',
    'disconnect_delay_ms': 'Disconnect takes this long (overrides the parameter)',
    'command_refuse': 'writes without response fail with this text',
}


def _section(values, schema, where):
    if not isinstance(values, dict):
        raise ValueError(f'{where}: an object is wanted, not {values!r}')
    unknown = sorted(set(values) - set(schema))
    if unknown:
        raise ValueError(f'{where}: unknown key(s) {", ".join(unknown)}; known: {", ".join(sorted(schema))}')
    out = {}
    for key, (default, kind, _meaning) in schema.items():
        if key not in values:
            if default is None and 'required' in _meaning:
                raise ValueError(f'{where}: "{key}" is required')
            out[key] = list(default) if isinstance(default, list) else default
            continue
        value = values[key]
        # JSON has no separate integers for booleans; a bool is not an int here.
        if (kind is int and isinstance(value, bool)) or not isinstance(value, kind):
            raise ValueError(f'{where}: "{key}" is {value!r}, not of the kind wanted')
        out[key] = value
    return out


def normalize_device(device, where='device'):
    out = _section(device, DEVICE, where)
    unknown = [s for s in out['services'] if s not in ('data', 'ota', 'battery')]
    if unknown:
        raise ValueError(f'{where}: unknown service(s) {unknown}')
    return out


def normalize(params):
    '''The scene with every default filled in; ValueError names the first thing wrong.'''
    top = _section(params or {}, TOP, 'parameters')
    adapters = top['adapters'] if top['adapters'] is not None else DEFAULT_ADAPTERS
    top['adapters'] = [_section(a, ADAPTER, f'adapters[{i}]') for i, a in enumerate(adapters)]
    top['devices'] = [normalize_device(d, f'devices[{i}]') for i, d in enumerate(top['devices'])]
    return top
