"""What the interface's end-to-end tests share: the fake BlueZ with a simulated K4, pictures made
on the spot, a Chinese locale for the web view, and answering the GTK file dialog with xdotool."""

import os
import struct
import subprocess
import sys
import tempfile
import time
import unittest
import zlib


HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.abspath(os.path.join(HERE, "..", "..", ".."))
sys.path.insert(0, os.path.join(ROOT, "tests", "e2e", "lib"))
import k4fake  # noqa: E402
from k4fake import pick_file  # noqa: E402,F401  (the interface tests take it from here)

K4_NAME = "PV_K4-UI"
K4_PATH = "/org/bluez/hci0/dev_C0_FF_EE_00_51_01"
PARAMS = {
    "adapters": [{"name": "hci0", "address": "00:1A:7D:DA:71:13"}],
    "devices": [{"adapter": "hci0", "address": "C0:FF:EE:00:51:01", "name": K4_NAME, "rssi": -52,
                 "services": ["data", "ota", "battery"], "echo": True, "battery_every_ms": 0}],
}
SHOTS = os.environ.get("K4_UI_SHOTS", os.path.join(os.getcwd(), "screenshots"))


def png(width, height, pixel):
    """A small RGB PNG; pixel(x, y) gives (r, g, b)."""
    rows = b"".join(b"\0" + bytes(c for x in range(width) for c in pixel(x, y)) for y in range(height))

    def chunk(kind, data):
        return struct.pack(">I", len(data)) + kind + data + struct.pack(">I", zlib.crc32(kind + data))
    return (b"\x89PNG\r\n\x1a\n" + chunk(b"IHDR", struct.pack(">IIBBBBB", width, height, 8, 2, 0, 0, 0))
            + chunk(b"IDAT", zlib.compress(rows)) + chunk(b"IEND", b""))


def chinese_locale(cache_dir):
    """A LOCPATH with zh_CN.UTF-8 compiled into `cache_dir`: the web view takes its language from
    the process locale, and a test machine need not have the Chinese one installed."""
    path = os.path.join(cache_dir, "locale")
    if not os.path.isdir(os.path.join(path, "zh_CN.UTF-8")):
        os.makedirs(path, exist_ok=True)
        # localedef warns about things in the source it does not use, and says so in its status.
        subprocess.run(["localedef", "-i", "zh_CN", "-f", "UTF-8", os.path.join(path, "zh_CN.UTF-8")],
                       stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    if not os.path.isdir(os.path.join(path, "zh_CN.UTF-8")):
        # A missing tool fails the layer: a skipped Chinese run would pass without a word.
        raise RuntimeError("the zh_CN.UTF-8 locale cannot be compiled here (package locales; run scripts/setup)")
    return path


CHINESE = {"LANG": "zh_CN.UTF-8", "LANGUAGE": "", "LC_ALL": ""}


def pixel_at(png_path, x, y):
    """(r, g, b) of one pixel of a PNG, read with ImageMagick."""
    out = subprocess.run(["convert", png_path, "-crop", f"1x1+{int(x)}+{int(y)}", "-depth", "8", "txt:-"],
                         capture_output=True, text=True, check=True).stdout
    rgb = out.splitlines()[-1].split("(")[1].split(")")[0].split(",")[:3]
    return tuple(int(float(v)) for v in rgb)


def settle(app):
    """The page draws in animation frames: gives the last change a moment to reach the screen."""
    app.call("await new Promise((r) => requestAnimationFrame(() => requestAnimationFrame(r)));")
    time.sleep(0.2)


class FakeBluez(k4fake.FakeBluez):
    """The fake BlueZ with the interface tests' K4 (or the scene in `params`)."""

    def __init__(self, params=None):
        super().__init__(params or PARAMS)

    def writes(self, kind="data"):
        return [bytes(w) for w in self.mock.Writes(K4_PATH, kind)]


PHASE = "document.querySelector('#conn-state').dataset.phase"


def connect_by_scan(app):
    """Connects to the simulated K4 as a person does: Scan (unless it is scanning), then the
    device's own Connect, and waits for the ready link. Nothing happens when it is ready already."""
    if app.run(f"return {PHASE}") == "ready":
        return
    if app.run("return document.getElementById('scan-toggle').textContent") == "开始扫描":
        app.run("document.getElementById('scan-toggle').click()")
    # Clicked in the same script that finds it: the list may be redrawn between two calls.
    app.wait_for(f"""(() => {{
        const li = [...document.querySelectorAll('#device-list li[data-id]')]
            .find(li => li.querySelector('.name').textContent === '{K4_NAME}');
        const b = li && li.querySelector('.device-connect');
        if (!b || b.disabled) return false;
        b.click();
        return true;
    }})()""", timeout=20)
    app.wait_for(f"{PHASE} === 'ready'", timeout=20)


def open_session(cls, fixtures):
    """For a test class: writes `fixtures` (name -> bytes) into `cls.files`, starts the fake BlueZ,
    a Chinese desktop and the application on them."""
    import k4e2e  # tests/e2e/lib, put on the path above
    os.makedirs(SHOTS, exist_ok=True)
    cls.files = tempfile.mkdtemp(prefix="k4ui-files-")
    for name, data in fixtures.items():
        with open(os.path.join(cls.files, name), "wb") as out:
            out.write(data)
    locales = chinese_locale(os.path.dirname(SHOTS))  # before anything is started that would need stopping
    cls.bluez = FakeBluez()
    cls.env = k4e2e.Environment(extra_env=dict(CHINESE, LOCPATH=locales,
                                               DBUS_SYSTEM_BUS_ADDRESS=cls.bluez.address))
    cls.env.start()
    cls.app = cls.env.launch()
    cls.app.wait_for("window.__k4sync !== undefined")


def close_session(cls):
    cls.env.close()
    cls.bluez.close()
    subprocess.run(["rm", "-rf", cls.files])


class SessionTest(unittest.TestCase):
    """A test class whose tests share one session: its setUpClass calls open_session, and the
    session closes after its last test."""

    @classmethod
    def tearDownClass(cls):
        close_session(cls)

    def js(self, script, *args):
        return self.app.run(script, *args)


# Screen pixels per unit of getBoundingClientRect inside the zoomed page, as `k`: WebKit up to 2.50
# gives rects in the page's own pixels (k is the zoom), newer releases in the window's (k is 1).
# Measured on a 100 px probe rather than assumed.
RECT_SCALE = """const z = Number(document.documentElement.dataset.zoom || 1);
const probe = document.createElement('div');
probe.style.cssText = 'position: absolute; left: 0; top: 0; width: 100px; height: 0; visibility: hidden';
document.querySelector('.app').append(probe);
const k = 100 * z / probe.getBoundingClientRect().width;
probe.remove();
"""
