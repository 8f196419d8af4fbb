"""The fake BlueZ for the soak: one adapter and one K4 that neither echoes writes nor reports its
battery, so that every notification the page counts is one the benchmark sent."""

import os
import sys


HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "..", "tests", "e2e", "lib"))
import k4fake  # noqa: E402

K4_NAME = "PV_K4-SOAK"
K4_PATH = "/org/bluez/hci0/dev_C0_FF_EE_00_50_AC"
PARAMS = {
    "adapters": [{"name": "hci0", "address": "00:1A:7D:DA:71:13"}],
    "devices": [{"adapter": "hci0", "address": "C0:FF:EE:00:50:AC", "name": K4_NAME, "rssi": -50,
                 "services": ["data", "ota", "battery"], "echo": False, "battery_every_ms": 0}],
}


class FakeBluez(k4fake.FakeBluez):
    """The fake with the soak's K4 (see k4fake for the process and its steering interface)."""

    def __init__(self):
        super().__init__(PARAMS)
