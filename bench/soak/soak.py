#!/usr/bin/python3
"""Days of use in one session: the real application (k4sync under Xvfb, driven through
WebKitWebDriver) against the fake BlueZ, for many cycles of scan, connect, 200 notifications,
20 awaited writes of each kind (data with and without response, firmware update), disconnect; with
link losses and bluetoothd restarts spread through the run, wallpaper conversions through the real
file dialog, and settings writes. Every `--every` cycles it samples the memory of the application
and its web processes, its descriptors, threads and D-Bus match rules (see probe.py), and at the
end checks that no native call is left unsettled. Writes samples.csv, result.json and memory.png."""

import argparse
import base64
import json
import os
import sys
import time

import dbus

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.abspath(os.path.join(HERE, "..", ".."))
# bench/soak/run puts tests/e2e/lib and this directory on PYTHONPATH.
import k4e2e
import probe
from dialog import answer_open_dialog, make_pictures
from fakebluez import FakeBluez, K4_NAME, K4_PATH
from report import write_report

NOTIFICATIONS = 200
WRITES = 20
SETTINGS_PER_CYCLE = 10
CALL_MS = 30000


def arguments():
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--cycles", type=int, default=1000)
    parser.add_argument("--every", type=int, default=100, help="cycles between samples")
    parser.add_argument("--link-losses", type=int, default=20)
    parser.add_argument("--restarts", type=int, default=5, help="bluetoothd restarts")
    parser.add_argument("--wallpapers", type=int, default=200)
    parser.add_argument("--settle", type=float, default=20.0,
                        help="idle seconds before each sample (longer than the thread pools' idle limits)")
    parser.add_argument("--only", choices=["links", "wallpapers"],
                        help="one activity alone, to find which one memory grows with: link cycles "
                             "(no conversions) or a conversion per cycle (no link, no losses, no restarts)")
    parser.add_argument("--heap", action="store_true",
                        help="also sample, through gdb (pausing each briefly), the malloc heap of the "
                             "application and of its web process, and WebKit's own allocator there")
    parser.add_argument("--out", default=os.path.join(ROOT, "build", "soak"))
    args = parser.parse_args()
    # The pictures' paths are typed into the file dialog, which reads a relative one from its own folder.
    args.out = os.path.abspath(args.out)
    if args.only == "links":
        args.wallpapers = 0
    elif args.only == "wallpapers":
        args.link_losses = args.restarts = 0
        args.wallpapers = args.cycles
    return args


def spread(count, cycles, offset):
    """`count` cycle numbers spread evenly through 1..cycles, shifted so that events do not meet."""
    if count <= 0:
        return set()
    step = cycles / count
    return {min(cycles, int(step * i + step * offset) + 1) for i in range(count)}


class Soak:
    def __init__(self, args, extra_env=None):
        self.args = args
        self.bluez = FakeBluez()
        self.env = k4e2e.Environment(extra_env={"DBUS_SYSTEM_BUS_ADDRESS": self.bluez.address, **(extra_env or {})})
        self.env.start()
        self.app = self.env.launch(timeout=CALL_MS / 1000)
        self.app.wait_for("window.NativeModules && window.NativeEventEmitter && document.getElementById('scan-toggle')")
        with open(os.path.join(HERE, "harness.js")) as script:
            self.app.run(script.read())
        self.app.run("window.__soak.wanted = arguments[0];", K4_NAME)
        self.payload = base64.b64encode(bytes(range(20))).decode()
        self.losses = spread(args.link_losses, args.cycles, 0.5)
        self.restarts = spread(args.restarts, args.cycles, 0.25)
        self.wallpapers = spread(args.wallpapers, args.cycles, 0.75)
        self.counts = {"cycles": 0, "notifications": 0, "writes": 0, "link_losses": 0,
                       "restarts": 0, "wallpapers": 0, "settings_writes": 0, "dialog_retries": 0}

    def close(self):
        self.env.close()
        self.bluez.close()

    def js(self, body, *args):
        outcome = self.app.call("const s = window.__soak;" + body, *args)
        if not outcome["ok"]:
            raise RuntimeError(f"{outcome['code']}: {outcome['message']}")
        return outcome["value"]

    def connect(self):
        """Scans until the K4 is seen, stops, connects; returns once the link is ready."""
        self.js("""s.found = null;
            for (let i = 0; ; i++) {  // after a restart the radio needs a moment to be ready again
              try { await s.track('startScan', NativeModules.PavluneBle.startScan()); break; }
              catch (e) { if (i > 200) throw e; await new Promise((r) => setTimeout(r, 100)); }
            }""")
        for _ in range(10):  # the K4 advertises again until the scan has seen it
            self.bluez.mock.Advertise(K4_PATH, dbus.Int32(-50))
            if self.js("try { await s.wait(() => s.found, 2000, ''); return true; } catch (e) { return false; }"):
                break
        self.js("""await s.wait(() => s.found, 1, 'the scan result');
            await s.track('stopScan', NativeModules.PavluneBle.stopScan());
            const ok = await s.track('connect', NativeModules.PavluneBle.connect(s.found.id));
            if (ok !== true) throw new Error('connect resolved ' + ok);""")

    def notifications(self):
        before = self.js("return s.notes;")
        sent = int(self.bluez.mock.Burst(K4_PATH, "data", dbus.UInt32(NOTIFICATIONS), dbus.UInt32(20)))
        if sent != NOTIFICATIONS:
            raise RuntimeError(f"the fake sent {sent} notifications")
        self.js("await s.wait(() => s.notes >= args[0], 15000, 'the notifications');", before + NOTIFICATIONS)
        self.counts["notifications"] += NOTIFICATIONS

    def writes(self):
        self.js("""const B = NativeModules.PavluneBle;
            for (let i = 0; i < args[1]; i++) await s.track('writeRxTx', B.writeRxTx(args[0], true));
            for (let i = 0; i < args[1]; i++) await s.track('writeRxTx', B.writeRxTx(args[0], false));
            for (let i = 0; i < args[1]; i++) await s.track('writeOta', B.writeOta(args[0]));""",
                self.payload, WRITES)
        self.counts["writes"] += 3 * WRITES

    def end_link(self, cycle):
        if cycle in self.losses:
            states = self.js("return s.states;")
            self.bluez.mock.DropLink(K4_PATH)
            self.js("await s.wait(() => s.states > args[0] && s.lastState.connected === false, 15000, 'the loss');",
                    states)
            self.counts["link_losses"] += 1
        else:
            self.js("await s.track('disconnect', NativeModules.PavluneBle.disconnect());")

    def settings(self, cycle):
        self.js("""const P = NativeModules.PavlunePlatform;
            for (let i = 0; i < args[1]; i++)
              await s.track('storageSet', P.storageSet('soak.' + (i % 7), 'value ' + args[0] + '.' + i));""",
                cycle, SETTINGS_PER_CYCLE)
        self.counts["settings_writes"] += SETTINGS_PER_CYCLE

    def wallpaper(self):
        path = os.path.join(self.args.pictures, f"picture{self.counts['wallpapers'] % 3}.png")
        for _ in range(3):
            self.js("s.picked = undefined;"
                    "s.track('pick', NativeModules.PavlunePlatform.pickWallpaperRgba240x112())"
                    ".then((v) => { s.picked = v; }, (e) => { s.picked = String(e); });")
            chosen = answer_open_dialog(self.env, path)
            picked = self.js("await s.wait(() => s.picked !== undefined, 30000, 'the conversion');"
                             "return typeof s.picked === 'string' || !s.picked ? String(s.picked)"
                             "  : s.picked.base64Rgba.length;")
            if chosen:
                break
            self.counts["dialog_retries"] += 1
        if picked != 4 * ((240 * 112 * 4 + 2) // 3):  # base64 of 240 x 112 RGBA
            raise RuntimeError(f"wallpaper: {picked}")
        self.counts["wallpapers"] += 1

    def restart(self):
        self.bluez.mock.Crash(dbus.Int32(300))
        time.sleep(1.0)  # gone, and on its way back; the next scan waits for the radio
        self.bluez.rebind()
        self.counts["restarts"] += 1

    def cycle(self, cycle):
        if cycle in self.restarts:
            self.restart()
        if self.args.only != "wallpapers":
            self.connect()
            self.notifications()
            self.writes()
            self.end_link(cycle)
            self.settings(cycle)
        if cycle in self.wallpapers:
            self.wallpaper()
        self.counts["cycles"] += 1

    def sample(self, cycle):
        # Samples are taken at a settled moment, so that they compare like with like: the link's
        # and the page's timers have finished, and the threads that GLib's pools and the script
        # engine's helpers start for a burst of work have ended (GLib's after 15 s idle).
        time.sleep(self.args.settle)
        buses = {"system": self.bluez.address, "session": self.env.bus_address}
        row = {"cycle": cycle, "time_s": round(time.monotonic() - self.started, 1)}
        row.update(probe.sample(self.app.pid, buses))
        if self.args.heap:
            row.update(probe.heap(self.app.pid))
            for child in probe.web_processes(self.app.pid):
                row.update({f"web_{key}": value for key, value in probe.heap(child).items()})
                row.update(probe.webkit_heap(child))
            row["thread_names"] = probe.thread_names(self.app.pid)
        row["pending"] = self.js("return s.pending;")
        row["dom_nodes"] = self.js("return document.getElementsByTagName('*').length;")
        print(json.dumps(row), flush=True)
        return row

    def run(self):
        self.started = time.monotonic()
        rows = [self.sample(0)]
        for cycle in range(1, self.args.cycles + 1):
            self.cycle(cycle)
            if cycle % self.args.every == 0 or cycle == self.args.cycles:
                rows.append(self.sample(cycle))
        time.sleep(2.0)
        final = {"pending": self.js("return s.pending;"), "calls": self.js("return s.calls;"),
                 "failures": self.js("return s.failures;")}
        return rows, final


def main():
    args = arguments()
    os.makedirs(args.out, exist_ok=True)
    args.pictures = make_pictures(args.out)
    soak = Soak(args)
    try:
        rows, final = soak.run()
    finally:
        soak.close()
    final["counts"] = soak.counts
    ok = write_report(args, rows, final)
    sys.exit(0 if ok else 1)


if __name__ == "__main__":
    main()
