"""The fake BlueZ for the soak: one adapter and one K4 that neither echoes writes nor reports its
battery, so that every notification the page counts is one the benchmark sent."""

import json
import os
import subprocess
import sys
import time

import dbus

HERE = os.path.dirname(os.path.abspath(__file__))
LAUNCH = os.path.join(HERE, "..", "..", "tests", "dbus", "fakebluez", "launch.py")
K4_NAME = "PV_K4-SOAK"
K4_PATH = "/org/bluez/hci0/dev_C0_FF_EE_00_50_AC"
PARAMS = {
    "adapters": [{"name": "hci0", "address": "00:1A:7D:DA:71:13"}],
    "devices": [{"adapter": "hci0", "address": "C0:FF:EE:00:50:AC", "name": K4_NAME, "rssi": -50,
                 "services": ["data", "ota", "battery"], "echo": False, "battery_every_ms": 0}],
}


class FakeBluez:
    """The fake on a private system bus (tests/dbus/fakebluez/launch.py) and its org.bluez.Mock."""

    def __init__(self):
        self.proc = subprocess.Popen([sys.executable, LAUNCH, "--params", json.dumps(PARAMS), "--print"],
                                     stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True)
        line = self.proc.stdout.readline().strip()
        if not line.startswith("DBUS_SYSTEM_BUS_ADDRESS="):
            self.close()
            raise RuntimeError("the fake BlueZ did not start")
        self.address = line.split("=", 1)[1]
        self.bus = dbus.bus.BusConnection(self.address)
        self.rebind()

    def rebind(self, timeout=15.0):
        """Binds the control interface to the daemon that now owns org.bluez (a proxy stays with
        the process it was made for; a restarted fake is a new one)."""
        deadline = time.monotonic() + timeout
        while not self.bus.name_has_owner("org.bluez"):
            if time.monotonic() > deadline:
                raise RuntimeError("the fake BlueZ did not come back")
            time.sleep(0.05)
        self.mock = dbus.Interface(self.bus.get_object("org.bluez", "/", introspect=False), "org.bluez.Mock")

    def close(self):
        if self.proc.poll() is None:
            self.proc.stdin.close()
            try:
                self.proc.wait(15)
            except subprocess.TimeoutExpired:
                self.proc.terminate()
                self.proc.wait(5)
