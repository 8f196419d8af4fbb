"""The fake BlueZ's scenes as callers build them: checked against the fake's schema before
anything starts, with the defaults the fake will use."""

import unittest

import k4fake


class Scenes(unittest.TestCase):
    def test_a_scene_gets_every_default_and_its_device_path(self):
        device = k4fake.k4("PV_K4-1", "c0:ff:ee:00:00:01", echo=True)
        full = k4fake.SCHEMA.normalize(k4fake.scene(device))
        self.assertEqual(full["devices"][0]["mtu"], 247)
        self.assertEqual(full["disconnect_delay_ms"], 50)
        self.assertTrue(full["adapters"][0]["powered"])
        self.assertEqual(k4fake.device_path(device), "/org/bluez/hci0/dev_C0_FF_EE_00_00_01")

    def test_what_the_fake_would_not_understand_fails_before_it_starts(self):
        cases = [
            ({"devices": [{"adress": "C0:FF:EE:00:00:01"}]}, "unknown key"),
            ({"devices": [{"address": "C0:FF:EE:00:00:01", "rssi": "-50"}]}, '"rssi"'),
            ({"devices": [{"address": "C0:FF:EE:00:00:01", "echo": 1}]}, '"echo"'),
            ({"devices": [{"address": "C0:FF:EE:00:00:01", "services": ["dta"]}]}, "unknown service"),
            ({"devices": [{"name": "PV_K4-1"}]}, '"address" is required'),
            ({"adapters": [{"name": "hci0", "address": "00:11:22:33:44:55", "powerd": True}]}, "adapters[0]"),
            ({"disconnect_delay_ms": True}, '"disconnect_delay_ms"'),
        ]
        for params, said in cases:
            with self.subTest(params=params), self.assertRaisesRegex(ValueError, said.replace("[", r"\[")):
                k4fake.SCHEMA.normalize(params)


if __name__ == "__main__":
    unittest.main()
