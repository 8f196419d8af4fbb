#!/usr/bin/python3
"""Screenshots of K4Sync for the documentation: the default (1080 x 760), minimum (840 x 580) and
maximised (1920 x 1080) window and the default one at 200 % zoom, in Chinese and in English, connected to the simulated K4 with a
few lines in the console.

    shots.py OUT_DIR [BINARY]

Needs what the end-to-end tests need (Xvfb, the fake BlueZ, WebKitWebDriver, ImageMagick)."""

import os
import shutil
import subprocess
import sys
import tempfile
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)
from uikit import K4_NAME, K4_PATH, FakeBluez, chinese_locale  # noqa: E402
import dbus  # noqa: E402
import k4e2e  # noqa: E402

SIZES = {"default": (1080, 760), "minimum": (840, 580), "maximised": (1920, 1080)}


def settle(app):
    app.call("await new Promise((r) => requestAnimationFrame(() => requestAnimationFrame(r)));")
    time.sleep(0.3)


def shoot(app, out, lang, name):
    """Settles the page and saves what the window shows as screenshot-LANG-NAME.png."""
    settle(app)
    raw = os.path.join(out, f".raw-{lang}-{name}.png")
    app.screenshot(raw)
    path = os.path.join(out, f"screenshot-{lang}-{name}.png")
    # A small palette keeps the PNGs light; the interface has few colours.
    subprocess.run(["convert", raw, "-colors", "64", "-strip", "PNG8:" + path], check=True)
    os.remove(raw)
    print(path)


def session(out, binary, lang, env_extra):
    bluez = FakeBluez()
    try:
        with k4e2e.Environment(extra_env=dict(env_extra, DBUS_SYSTEM_BUS_ADDRESS=bluez.address)) as env:
            with env.launch(binary=binary) as app:
                app.wait_for("document.getElementById('scan-toggle') && document.getElementById('scan-toggle').textContent !== ''")
                app.run("document.getElementById('scan-toggle').click()")
                app.wait_for(f"[...document.querySelectorAll('#device-list .name')].some(e => e.textContent === '{K4_NAME}')")
                app.run("document.querySelector('#device-list .device-connect').click()")
                app.wait_for("document.querySelector('#conn-state').dataset.phase === 'ready'", timeout=20)
                bluez.mock.Notify(K4_PATH, "battery", dbus.ByteArray(bytes([87])))
                app.run("const i = document.getElementById('console-input'); i.value = '48 69 4B 34'; i.dispatchEvent(new Event('input'));"
                        "requestAnimationFrame(() => document.getElementById('console-send').click());")
                time.sleep(0.5)
                window = str(app.main_window())
                for name, (w, h) in SIZES.items():
                    env.run(["xdotool", "windowmove", window, "0", "0"])
                    env.run(["xdotool", "windowsize", "--sync", window, str(w), str(h)])
                    time.sleep(0.5)
                    shoot(app, out, lang, name)
                # The default window at 200 % zoom: the narrow layout.
                env.run(["xdotool", "windowsize", "--sync", window, "1080", "760"])
                app.run("window.__k4sync.zoom.apply(2)")
                time.sleep(0.5)
                shoot(app, out, lang, "zoom200")
                app.run("window.__k4sync.zoom.apply(1)")
    finally:
        bluez.close()


def main():
    out = os.path.abspath(sys.argv[1])
    binary = sys.argv[2] if len(sys.argv) > 2 else k4e2e.default_binary()
    os.makedirs(out, exist_ok=True)
    # The compiled Chinese locale is only needed while the shots are taken, not beside them.
    locales = tempfile.mkdtemp(prefix="k4-shots-")
    try:
        session(out, binary, "zh", {"LANG": "zh_CN.UTF-8", "LOCPATH": chinese_locale(locales)})
    finally:
        shutil.rmtree(locales)
    session(out, binary, "en", {"LANG": "C.UTF-8"})


if __name__ == "__main__":
    main()
