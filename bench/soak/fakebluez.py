"""The fake BlueZ for the soak: one adapter and one K4 that neither echoes writes nor reports its
battery, so that every notification the page counts is one the benchmark sent."""

import k4fake

K4_NAME = "PV_K4-SOAK"
_K4 = k4fake.k4(K4_NAME, "C0:FF:EE:00:50:AC", rssi=-50, echo=False, battery_every_ms=0)
K4_PATH = k4fake.device_path(_K4)
PARAMS = k4fake.scene(_K4)


class FakeBluez(k4fake.FakeBluez):
    """The fake with the soak's K4 (see k4fake for the process and its steering interface)."""

    def __init__(self):
        super().__init__(PARAMS)
