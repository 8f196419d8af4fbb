"""What the end-to-end tests and the desktop benchmarks share beside the harness: the fake BlueZ
with its simulated K4s on a private system bus (a scene made with `scene` and `k4`, started with
FakeBluez), and the GTK open dialog answered with xdotool. Callers put tests/e2e/lib on their
PYTHONPATH (the ctest definitions and the bench/*/run scripts do) and import this module."""

import contextlib
import importlib.util
import json
import os
import shutil
import subprocess
import sys
import tempfile
import time

import dbus

from k4e2e import AppError

ROOT = os.path.abspath(os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", ".."))
FAKE_DIR = os.path.join(ROOT, "tests", "dbus", "fakebluez")
LAUNCH = os.path.join(FAKE_DIR, "launch.py")
OPEN_DIALOG = "^(打开|Open)$"
K4_SERVICES = ["data", "ota", "battery"]


def _load_schema():
    spec = importlib.util.spec_from_file_location("bluez_params", os.path.join(FAKE_DIR, "bluez_params.py"))
    module = importlib.util.module_from_spec(spec)
    spec.loader.exec_module(module)
    return module


SCHEMA = _load_schema()  # the fake's parameters, their defaults and meanings (bluez_params.py)


def k4(name, address, adapter="hci0", **more):
    """One device of a scene: a K4 with every K4 service, seen by `adapter`; `more` sets any other
    device key of the schema (echo, battery_every_ms, rssi, known, ...)."""
    return dict(adapter=adapter, address=address, name=name, services=list(K4_SERVICES), **more)


def scene(*devices, adapters=None, **top):
    """A scene for FakeBluez: `devices` (see k4), one powered hci0 unless `adapters` says
    otherwise, and any top-level key of the schema. Checked here: a key the fake does not know
    raises ValueError before anything starts."""
    params = {"adapters": adapters or [{"name": "hci0", "address": "00:1A:7D:DA:71:13"}],
              "devices": list(devices), **top}
    SCHEMA.normalize(params)
    return params


def device_path(device):
    """The object path bluetoothd gives `device` (a dict as k4 makes it)."""
    return "/org/bluez/%s/dev_%s" % (device.get("adapter", "hci0"), device["address"].upper().replace(":", "_"))


class FakeBluez:
    """The fake BlueZ (tests/dbus/fakebluez/launch.py) on a private system bus, described by
    `params`, and its steering interface org.bluez.Mock."""

    def __init__(self, params):
        self.proc = subprocess.Popen([sys.executable, LAUNCH, "--params", json.dumps(params), "--print"],
                                     stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True)
        line = self.proc.stdout.readline().strip()
        if not line.startswith("DBUS_SYSTEM_BUS_ADDRESS="):
            self.close()
            raise RuntimeError("the fake BlueZ did not start")
        self.address = line.split("=", 1)[1]
        self.bus = dbus.bus.BusConnection(self.address)
        self.rebind()

    def rebind(self, timeout=15.0):
        """Binds the steering interface to the process that now owns org.bluez (a proxy stays with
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


def open_location_field(env, window):
    """Puts the keyboard focus in the dialog's location field, whatever state the dialog is in.
    "/" opens the field (with "/" in it) from anywhere in the dialog, and in a field that already
    has the focus it is only one more character, which the caller's Ctrl+A then selects with the
    rest. Ctrl+L would not do: it hides the field when the field has the focus, as it has in a
    dialog shown again after its last answer was typed. Typing "/" to open the field drops the
    next key: hence the pause."""
    env.press_keys(window, "slash")
    time.sleep(0.3)


def enter_path(env, window, path, attempts=3, title=OPEN_DIALOG):
    """Types `path` into the open dialog `window` and confirms it; True once the dialog has gone.
    On a busy machine the dialog now and then stays open on a typed path (a key lost, the location
    field opening under the keys). Typing the whole entry again in the same dialog is safe whatever
    the field holds: "/" and Ctrl+A select all of it. False when that never helps: the caller
    cancels and picks again. Return goes to the dialog only (press_keys focuses it first, and
    fails once it is gone): a Return that reached the main window instead would press whichever
    of its buttons has the focus, the one that opened this dialog perhaps."""
    for _ in range(attempts):
        try:
            if env.run(["xdotool", "windowfocus", "--sync", window]).returncode != 0:
                raise AppError(f"could not focus the dialog {window}")
            time.sleep(0.3)
            open_location_field(env, window)
            env.press_keys(window, "ctrl+a")
            env.run(["xdotool", "type", "--delay", "12", path])
            time.sleep(0.4)
            # A second Return takes the path when the first one only closed the completion popup.
            deadline = time.monotonic() + 5
            while time.monotonic() < deadline:
                env.press_keys(window, "Return")
                if wait_gone(env, window, 0.6, title):
                    return True
        except AppError:
            return wait_gone(env, window, 2, title)  # the dialog went away while being typed into
    # What the dialog showed, for whoever reads the failure: the field, the folder, the focus
    # (ImageMagick's import, where the machine has it).
    if shutil.which("import"):
        shot = os.path.join(tempfile.gettempdir(), f"k4-e2e-dialog-{os.getpid()}-{int(time.time())}.png")
        env.run(["import", "-window", "root", shot])
        print(f"the dialog would not take {path}: screen in {shot}", file=sys.stderr, flush=True)
    return False


def wait_gone(env, window, timeout, title=OPEN_DIALOG):
    """True once the X window `window` is no longer viewable (the dialog has answered)."""
    deadline = time.monotonic() + timeout
    while True:
        if int(window) not in env.find_windows(title):
            return True
        if time.monotonic() > deadline:
            return False
        time.sleep(0.05)


def answer_open_dialog(env, path, timeout=15.0, title=OPEN_DIALOG):
    """Waits for the open dialog, types `path` into its location field and confirms. False when
    the dialog had to be cancelled instead, so that the caller may try again."""
    deadline = time.monotonic() + timeout
    windows = []
    while not windows:
        if time.monotonic() > deadline:
            raise AssertionError("no file dialog appeared")
        windows = env.find_windows(title)
        time.sleep(0.02)
    window = str(windows[0])
    if enter_path(env, window, path, title=title):
        return True
    # The dialog may have closed meanwhile: then there is nothing to cancel.
    with contextlib.suppress(AppError):
        env.press_keys(window, "Escape")
    return False


def pick_file(env, app, button_css, path, attempts=3):
    """Clicks a picker button and chooses `path` in the GTK file dialog. A dialog that will not take
    the path however often it is typed (see enter_path) is cancelled, and the pick is made again, as
    a person would. Only a dialog that fails every attempt fails the caller."""
    for attempt in range(attempts):
        if attempt:
            time.sleep(1.0)  # the cancelled pick settles in the page before the next click
        app.run("document.querySelector(arguments[0]).click()", button_css)
        if answer_open_dialog(env, path):
            return
    raise AssertionError(f"the file dialog did not close in {attempts} attempts")
