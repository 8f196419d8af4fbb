"""End-to-end harness for K4Sync: the real application under Xvfb or a headless Weston, driven by
WebKitWebDriver.

Run with /usr/bin/python3 (Debian's python3-selenium). Typical use:

    import k4e2e
    with k4e2e.Environment() as env:              # Xvfb, private session bus, temporary HOME
        with env.launch() as app:                 # WebKitWebDriver + k4sync --automation
            app.wait_for("window.NativeModules !== undefined")
            outcome = app.call("return await NativeModules.PavlunePlatform.storageGet('k')")
            assert outcome == {"ok": True, "value": None}
            app.screenshot("/tmp/view.png")

The environment owns every process it starts and stops exactly those, by process id. The display
server is a parameter: Environment(display_server="wayland"), or K4E2E_DISPLAY_SERVER=wayland for
every environment of a run, puts the same tests on Wayland. See docs/e2e.md for the whole interface.
"""

import contextlib
import os
import shutil
import signal
import socket
import subprocess
import tempfile
import time
import urllib.request

from selenium import webdriver
from selenium.webdriver.webkitgtk.options import Options as _WebKitGtkOptions

import k4wayland
import k4x11

__all__ = ["Environment", "App", "AppError", "default_binary", "make_fixture_tree",
           "default_display_server", "DISPLAY_SERVERS"]

BROWSER_NAME = "K4Sync"
DISPLAY_SERVERS = ("x11", "wayland")


def default_display_server():
    """The display server of environments that do not name one: $K4E2E_DISPLAY_SERVER, else x11."""
    return os.environ.get("K4E2E_DISPLAY_SERVER") or "x11"


class AppError(RuntimeError):
    """The application or one of its helpers could not be started or answered wrongly."""


def default_binary():
    """The k4sync binary under test: $K4SYNC_BINARY, else build/bin/k4sync of the checkout."""
    explicit = os.environ.get("K4SYNC_BINARY")
    if explicit:
        return explicit
    root = os.path.abspath(os.path.join(os.path.dirname(__file__), "..", "..", ".."))
    return os.path.join(root, "build", "bin", "k4sync")


def make_fixture_tree(directory, binary=None, files=None, copy_share_from=None):
    """Builds <directory>/bin/k4sync and <directory>/share/k4sync for a test.

    The binary finds its resources from its own location, so a copy of it beside a resource tree of
    the test's choosing runs on that tree. `copy_share_from` copies an existing resource directory
    first (e.g. build/share/k4sync); `files` then maps relative paths to bytes or str (None removes
    the path). Returns the path of the copied binary.
    """
    binary = binary or default_binary()
    bin_dir = os.path.join(directory, "bin")
    share = os.path.join(directory, "share", "k4sync")
    os.makedirs(bin_dir, exist_ok=True)
    if copy_share_from:
        shutil.copytree(copy_share_from, share, dirs_exist_ok=True)
    os.makedirs(share, exist_ok=True)
    target = os.path.join(bin_dir, os.path.basename(binary))
    shutil.copy2(binary, target)
    for relative, content in (files or {}).items():
        path = os.path.join(share, relative)
        if content is None:
            if os.path.isdir(path):
                shutil.rmtree(path)
            elif os.path.lexists(path):
                os.remove(path)
            continue
        os.makedirs(os.path.dirname(path), exist_ok=True)
        with open(path, "wb") as out:
            out.write(content.encode("utf-8") if isinstance(content, str) else content)
    return target


def _free_port():
    with contextlib.closing(socket.socket(socket.AF_INET, socket.SOCK_STREAM)) as sock:
        sock.bind(("127.0.0.1", 0))
        return sock.getsockname()[1]


def _children(pid):
    """Direct children of a process (Linux /proc)."""
    found = []
    try:
        for task in os.listdir(f"/proc/{pid}/task"):
            with open(f"/proc/{pid}/task/{task}/children") as children:
                found += [int(p) for p in children.read().split()]
    except OSError:
        pass
    return found


def _stop(process, timeout=5.0):
    """Stops one process that we started: SIGTERM, then SIGKILL; reaps it."""
    if process is None or process.poll() is not None:
        return
    process.terminate()
    try:
        process.wait(timeout)
    except subprocess.TimeoutExpired:
        process.kill()
        process.wait(timeout)


def _kill_pid(pid, timeout=5.0):
    """Stops a process that one of ours started (not our child, so we cannot wait on it)."""
    try:
        os.kill(pid, signal.SIGTERM)
    except ProcessLookupError:
        return
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        if not os.path.exists(f"/proc/{pid}") or _is_zombie(pid):
            return
        time.sleep(0.05)
    with contextlib.suppress(ProcessLookupError):
        os.kill(pid, signal.SIGKILL)


def _is_zombie(pid):
    try:
        with open(f"/proc/{pid}/stat") as stat:
            return stat.read().rsplit(")", 1)[1].split()[0] == "Z"
    except (OSError, IndexError):
        return True


_BUS_CONFIG = """<!DOCTYPE busconfig PUBLIC "-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN"
 "http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd">
<busconfig>
  <type>session</type>
  <listen>unix:dir={dir}</listen>
  <auth>EXTERNAL</auth>
  <policy context="default">
    <allow send_destination="*" eavesdrop="true"/>
    <allow eavesdrop="true"/>
    <allow own="*"/>
  </policy>
</busconfig>
"""


class Environment:
    """A private desktop for the application: an Xvfb display (-noreset, a free display number), a
    session bus of its own (a dbus-daemon with its own configuration and no activatable services,
    so nothing outlives it), and temporary HOME and XDG directories.

    `extra_env` adds variables to what the application sees (for example DBUS_SYSTEM_BUS_ADDRESS
    for a fake BlueZ). `home` reuses a directory as HOME (the XDG directories live inside it), so
    that a later Environment sees the settings of an earlier one; by default a fresh one is made and
    removed at the end. `screen` is the screen size. `display_server` is "x11" (Xvfb) or "wayland"
    (a headless Weston, see k4wayland); by default $K4E2E_DISPLAY_SERVER, else "x11".
    """

    def __init__(self, extra_env=None, home=None, screen=(1920, 1080), keep=False, display_server=None):
        self.display_server = display_server or default_display_server()
        if self.display_server not in DISPLAY_SERVERS:
            raise AppError(f"unknown display server {self.display_server!r}")
        self.extra_env = dict(extra_env or {})
        self.screen = screen
        self.keep = keep
        self.root = tempfile.mkdtemp(prefix="k4e2e-")
        self.home = home or os.path.join(self.root, "home")
        self.screen_server = None  # k4x11.XvfbDisplay or k4wayland.WestonDisplay
        self._bus = None
        self.bus_address = None
        self.env = None
        self._apps = []

    # -- lifetime -------------------------------------------------------------------------------
    def __enter__(self):
        try:
            self.start()
        except BaseException:
            self.close()
            raise
        return self

    def __exit__(self, *exc):
        self.close()
        return False

    def start(self):
        for sub in ("", ".config", ".local/share", ".cache"):
            os.makedirs(os.path.join(self.home, sub), exist_ok=True)
        runtime = os.path.join(self.root, "runtime")
        os.makedirs(runtime, mode=0o700, exist_ok=True)
        if self.wayland:
            self.screen_server = k4wayland.WestonDisplay(self.root, runtime, self.screen)
        else:
            self.screen_server = k4x11.XvfbDisplay(self.root, runtime, self.screen, self._xvfb_options())
        session = self.screen_server.start(self.run)
        self._start_bus()
        env = {
            "PATH": os.environ.get("PATH", "/usr/bin:/bin"),
            "LANG": os.environ.get("LANG", "C.UTF-8"),
            **session,
            "DBUS_SESSION_BUS_ADDRESS": self.bus_address,
            "HOME": self.home,
            "XDG_CONFIG_HOME": os.path.join(self.home, ".config"),
            "XDG_DATA_HOME": os.path.join(self.home, ".local/share"),
            "XDG_CACHE_HOME": os.path.join(self.home, ".cache"),
            "XDG_RUNTIME_DIR": runtime,
            "GSETTINGS_BACKEND": "memory",
            "NO_AT_BRIDGE": "1",
            "GTK_A11Y": "none",
        }
        # A sanitized build's options reach the application too (scripts/asan sets them).
        for name in ("ASAN_OPTIONS", "LSAN_OPTIONS", "UBSAN_OPTIONS"):
            if name in os.environ:
                env[name] = os.environ[name]
        env.update(self.extra_env)
        self.env = env

    def close(self):
        for app in list(self._apps):
            app.close()
        if self._bus:
            _stop(self._bus)
            self._bus.stdout.close()
            self._bus = None
        if self.screen_server:
            self.screen_server.close(_stop)
            self.screen_server = None
        if not self.keep:
            shutil.rmtree(self.root, ignore_errors=True)

    def _xvfb_options(self):
        """Further Xvfb options, for subclasses."""
        return []

    def _start_bus(self):
        bus_dir = os.path.join(self.root, "bus")
        os.makedirs(bus_dir, exist_ok=True)
        config = os.path.join(self.root, "session-bus.conf")
        with open(config, "w") as out:
            out.write(_BUS_CONFIG.format(dir=bus_dir))
        self._bus = subprocess.Popen(
            ["dbus-daemon", f"--config-file={config}", "--nofork", "--print-address=1"],
            stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, text=True)
        address = self._bus.stdout.readline().strip()
        if not address:
            raise AppError("dbus-daemon did not report an address")
        self.bus_address = address

    # -- the application ------------------------------------------------------------------------
    def launch(self, binary=None, args=(), timeout=30.0):
        """Starts WebKitWebDriver and, through it, `binary --automation`; returns an App."""
        app = App(self, binary or default_binary(), list(args), timeout)
        self._apps.append(app)
        try:
            app.start()
        except BaseException:
            app.close()
            raise
        return app

    def run(self, argv, **kwargs):
        """Runs a helper command (xdotool, xwininfo, ...) against this display and bus."""
        return subprocess.run(argv, env=self.env, capture_output=True, text=True, **kwargs)

    # -- the display server ---------------------------------------------------------------------
    # What differs between Xvfb and Weston lives in k4x11.XvfbDisplay and k4wayland.WestonDisplay;
    # these methods hand over to the one in use and report its failures as AppError.
    @property
    def wayland(self):
        """True when the application runs on the headless Weston rather than on Xvfb."""
        return self.display_server == "wayland"

    @property
    def display(self):
        """The X display name (":N"), None on Wayland."""
        return self.screen_server.display if self.screen_server else None

    @property
    def weston(self):
        """The headless Weston (k4wayland.Weston) on Wayland, else None."""
        return getattr(self.screen_server, "weston", None)

    def _on_screen(self, method, *args):
        try:
            return getattr(self.screen_server, method)(*args)
        except (k4x11.DisplayError, k4wayland.WestonError) as e:
            raise AppError(str(e)) from e

    def wayland_windows(self, title=None):
        """The live toplevels that Wayland clients created (k4wayland.Toplevel), oldest first."""
        return self.weston.toplevels(title)

    def capture_screen(self, path):
        """Writes the whole screen to a PNG (what a person would see)."""
        return self._on_screen("capture_screen", path, self.env)

    def find_windows(self, title):
        """Visible windows whose title matches the regular expression `title`: X window ids, or on
        Wayland the keys of toplevels that have been shown."""
        return self._on_screen("find_windows", title)

    def window_geometry(self, window):
        """{'x','y','width','height'} of an X window, from xwininfo. On Wayland the window geometry
        that the client set (client-side decorations included) and x, y None: only the compositor
        knows where a window is."""
        return self._on_screen("window_geometry", window)

    def window_min_size(self, window):
        """The (width, height) minimum that the window announces to window managers, or None."""
        return self._on_screen("window_min_size", window)

    def press_keys(self, window, *keys):
        """Presses key combinations (xdotool names: "ctrl+w", "Return") in an X window as the
        keyboard would: the window takes the focus, then the keys go through the XTEST extension.
        xdotool's --window form sends synthetic events to the window instead, and fails half-way
        with BadWindow when a key closes it: the rest of the combination stays held down in the
        server, and its auto-repeat types it into whichever window has the focus next. The
        headless Weston has no seat: AppError."""
        return self._on_screen("press_keys", window, keys)

    def window_title(self, window):
        return self._on_screen("window_title", window)

    def main_window_of(self, windows):
        """Of the windows titled as the main window, the application's own."""
        return self._on_screen("main_window", windows)


# App.screenshot's changing pixel: started before the screenshot is asked for, stopped after.
_NUDGE_START = """
if (!window.__k4ShotNudge) {
  const el = document.createElement("div");
  el.style.cssText = "position: fixed; right: 0; bottom: 0; width: 1px; height: 1px; pointer-events: none;";
  el.setAttribute("aria-hidden", "true");
  document.documentElement.append(el);
  let on = false;
  const timer = setInterval(() => { on = !on; el.style.background = on ? "rgba(0, 0, 0, 0.004)" : "transparent"; }, 30);
  window.__k4ShotNudge = { el, timer };
}
"""
_NUDGE_STOP = """
const nudge = window.__k4ShotNudge;
if (nudge) { clearInterval(nudge.timer); nudge.el.remove(); delete window.__k4ShotNudge; }
"""


class App:
    """One running application, driven through WebKitWebDriver. `driver` is the selenium
    WebDriver; `pid` is the application's process id. Closing ends the WebDriver session (which
    closes the application's window), then stops the driver and, if still running, the app."""

    def __init__(self, environment, binary, args, timeout):
        self.environment = environment
        self.binary = binary
        self.args = args
        self.timeout = timeout
        self.driver = None
        self.pid = None
        self._webdriver = None
        self._log = None

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self.close()
        return False

    def start(self):
        if not os.access(self.binary, os.X_OK):
            raise AppError(f"no executable at {self.binary}")
        port = _free_port()
        log_path = os.path.join(self.environment.root, f"webdriver-{port}.log")
        self._log = open(log_path, "wb")
        self._webdriver = subprocess.Popen(
            ["WebKitWebDriver", f"--port={port}", "--host=127.0.0.1"],
            env=self.environment.env, stdout=self._log, stderr=subprocess.STDOUT)
        url = f"http://127.0.0.1:{port}"
        deadline = time.monotonic() + self.timeout
        while True:
            try:
                urllib.request.urlopen(url + "/status", timeout=1).read()
                break
            except OSError:
                if time.monotonic() > deadline or self._webdriver.poll() is not None:
                    raise AppError("WebKitWebDriver did not start; log: " + log_path)
                time.sleep(0.05)

        options = _Options()
        options.binary_location = self.binary
        options.add_argument("--automation")
        for arg in self.args:
            options.add_argument(arg)
        self.driver = webdriver.Remote(command_executor=url, options=options)
        self.driver.set_script_timeout(self.timeout)
        kids = _children(self._webdriver.pid)
        self.pid = kids[0] if kids else None

    @property
    def capabilities(self):
        return self.driver.capabilities

    def close(self):
        if self.driver is not None:
            with contextlib.suppress(Exception):
                self.driver.quit()
            self.driver = None
        if self.pid is not None:
            # The driver closes the application when the session ends; make sure of it. A sanitized
            # build checks its whole heap for leaks on the way out: give it the time to finish.
            deadline = time.monotonic() + (60 if "ASAN_OPTIONS" in self.environment.env else 5)
            while time.monotonic() < deadline and os.path.exists(f"/proc/{self.pid}") \
                    and not _is_zombie(self.pid):
                time.sleep(0.05)
            _kill_pid(self.pid)
            self.pid = None
        if self._webdriver is not None:
            _stop(self._webdriver)
            self._webdriver = None
        if self._log:
            self._log.close()
            self._log = None
        if self in self.environment._apps:
            self.environment._apps.remove(self)

    def is_running(self):
        return self.pid is not None and os.path.exists(f"/proc/{self.pid}") and not _is_zombie(self.pid)

    # -- script ---------------------------------------------------------------------------------
    def run(self, script, *args):
        """Runs synchronous script in the page (a function body; `arguments` holds args)."""
        return self.driver.execute_script(script, *args)

    def call(self, body, *args):
        """Runs an async function body in the page and returns its outcome:
        {"ok": True, "value": v} or {"ok": False, "code": c, "message": m} for a thrown error
        (code and message of the Error, as native rejections carry them). `args` is available to
        the body as the array `args`."""
        script = (
            "const done = arguments[arguments.length - 1];"
            "const args = Array.prototype.slice.call(arguments, 0, arguments.length - 1);"
            "(async () => {" + body + "})().then("
            "  (value) => done({ok: true, value: value === undefined ? null : value}),"
            "  (e) => done({ok: false, code: e && e.code !== undefined ? e.code : null,"
            "               message: String(e && e.message !== undefined ? e.message : e)}));"
        )
        return self.driver.execute_async_script(script, *args)

    def wait_for(self, expression, timeout=None):
        """Waits until a script expression is truthy; returns its value."""
        deadline = time.monotonic() + (timeout or self.timeout)
        last_error = None
        while time.monotonic() < deadline:
            try:
                value = self.driver.execute_script("return (" + expression + ");")
                if value:
                    return value
            except Exception as error:  # the page may be between documents
                last_error = error
            time.sleep(0.05)
        raise AppError(f"timed out waiting for {expression!r}" + (f" ({last_error})" if last_error else ""))

    def screenshot(self, path):
        """Writes the web view's content to a PNG (through WebDriver)."""
        # The view paints without compositing, and WebKitGTK's screenshot then waits for the next
        # frame the page presents: of a page that does not change, forever. While it waits, one
        # pixel in the bottom right corner changes between transparent and 0.4 % black (at most
        # one step of one channel), so that there is always a next frame.
        self.run(_NUDGE_START)
        try:
            if not self.driver.get_screenshot_as_file(path):
                raise AppError("WebDriver screenshot failed")
        finally:
            self.run(_NUDGE_STOP)
        return path

    def main_window(self):
        """The application's main window (by its title "K4Sync"): an X window id, or on Wayland
        the key of its toplevel."""
        deadline = time.monotonic() + self.timeout
        while time.monotonic() < deadline:
            windows = self.environment.find_windows("^K4Sync$")
            if windows:
                return self.environment.main_window_of(windows)
            time.sleep(0.05)
        raise AppError("no visible window titled K4Sync")


class _Options(_WebKitGtkOptions):
    """WebKitGTK browser options under our application's name: the driver matches browserName
    against the name that the application reports for its automation session."""

    @property
    def default_capabilities(self):
        return {"browserName": BROWSER_NAME}
