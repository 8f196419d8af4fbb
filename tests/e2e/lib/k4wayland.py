"""A private headless Wayland desktop for the end-to-end harness: Debian's Weston on its headless
backend, and what can be learnt of its windows without X tools.

Weston runs with the pixman renderer (so the screen can be captured), its desktop shell without a
panel, no idle time-out (an idle output stops frame callbacks, which would stall the page), and
its protocol log switched on: every request a client makes and every event it gets goes to
`weston.log`. The toplevel windows are read back from that log: the title, the application id,
the minimum size and the window geometry that each client asked for. Where a window goes is the
compositor's own decision on Wayland and no client learns it, so there is no position here.

The log shows no disconnections: a client that is killed leaves its toplevels listed as alive
(a window that is closed or a client that quits destroys them and they go).

The headless backend has no seat (no pointer, no keyboard): nothing can type into a GTK dialog
here, which is why the tests that answer the file dialog stay on X11.
"""

import os
import re
import shutil
import socket
import subprocess
import tempfile
import time

_CONFIG = """[core]
idle-time=0

[shell]
panel-position=none
locking=false
animation=none
close-animation=none
startup-animation=none
background-color=0xff30343c
"""

# One protocol request or event: "[time][proto] client 0x... rq xdg_toplevel@14.set_title("K4Sync")".
# Newer Westons name the client's process too: "client 0x... (PID 4242) rq ...".
_PROTO = re.compile(r"\[proto\] client (0x[0-9a-f]+) (?:\(PID \d+\) )?(rq|ev) ([a-z0-9_]+)@(\d+)\.([a-z_]+)\((.*)\)$")
_NEW_TOPLEVEL = re.compile(r"new id xdg_toplevel@(\d+)")
_STRING = re.compile(r'^"(.*)"$')


class WestonError(RuntimeError):
    """The compositor could not be started or did not answer."""


class Toplevel:
    """What a client told the compositor about one of its toplevel windows."""

    def __init__(self, client, surface, toplevel):
        self.client = client
        self.surface = surface      # the xdg_surface object id
        self.toplevel = toplevel    # the xdg_toplevel object id
        self.title = None
        self.app_id = None
        self.min_size = None        # (width, height), 0 meaning none
        self.geometry = None        # (x, y, width, height) of the window inside its surface
        self.configured = False     # the client acknowledged the compositor's first configure
        self.alive = True

    @property
    def shown(self):
        """Configured and drawn at a size: GTK sets the window geometry as it draws the first frame."""
        return self.configured and self.geometry is not None

    @property
    def key(self):
        return f"{self.client}/{self.toplevel}"

    def __repr__(self):
        return (f"Toplevel({self.key}, title={self.title!r}, app_id={self.app_id!r}, min={self.min_size}, "
                f"geometry={self.geometry}, alive={self.alive})")


class _ProtocolLog:
    """Reads weston.log as it grows and keeps the toplevels it describes."""

    def __init__(self, path):
        self.path = path
        self._offset = 0
        self._partial = ""
        self._surfaces = {}   # (client, xdg_surface id) -> Toplevel
        self._toplevels = {}  # (client, xdg_toplevel id) -> Toplevel
        self.ordered = []

    def refresh(self):
        try:
            with open(self.path, "r", encoding="utf-8", errors="replace") as log:
                log.seek(self._offset)
                chunk = log.read()
                self._offset = log.tell()
        except FileNotFoundError:
            return
        lines = (self._partial + chunk).split("\n")
        self._partial = lines.pop()
        for line in lines:
            if "xdg_" in line:
                self._take(line)

    def _take(self, line):
        match = _PROTO.search(line)
        if not match or match.group(2) != "rq":
            return
        client, _, interface, number, request, args = match.groups()
        if interface == "xdg_surface":
            self._surface_request(client, int(number), request, args)
        elif interface == "xdg_toplevel":
            self._toplevel_request(client, int(number), request, args)

    def _surface_request(self, client, number, request, args):
        if request == "get_toplevel":
            found = _NEW_TOPLEVEL.search(args)
            if found:
                window = Toplevel(client, number, int(found.group(1)))
                self._surfaces[(client, number)] = window
                self._toplevels[(client, window.toplevel)] = window
                self.ordered.append(window)
            return
        window = self._surfaces.get((client, number))
        if window is None:
            return
        if request == "ack_configure":
            window.configured = True
        elif request == "set_window_geometry":
            window.geometry = tuple(int(v) for v in args.split(","))
        elif request == "destroy":
            window.alive = False
            self._surfaces.pop((client, number), None)

    def _toplevel_request(self, client, number, request, args):
        window = self._toplevels.get((client, number))
        if window is None:
            return
        if request in ("set_title", "set_app_id"):
            text = _STRING.match(args.strip())
            setattr(window, request[4:], text.group(1) if text else None)
        elif request == "set_min_size":
            window.min_size = tuple(int(v) for v in args.split(","))
        elif request == "destroy":
            window.alive = False
            self._toplevels.pop((client, number), None)


class Weston:
    """A headless Weston on a socket of its own inside `runtime_dir` (the XDG_RUNTIME_DIR that its
    clients must share). `workdir` takes its configuration and log."""

    SOCKET = "wayland-k4e2e"

    def __init__(self, workdir, runtime_dir, screen=(1920, 1080)):
        self.workdir = workdir
        self.runtime_dir = runtime_dir
        self.screen = screen
        self.socket = self.SOCKET
        self.log_path = os.path.join(workdir, "weston.log")
        self.process = None
        self._log = _ProtocolLog(self.log_path)

    def start(self, timeout=20.0):
        config = os.path.join(self.workdir, "weston.ini")
        with open(config, "w") as out:
            out.write(_CONFIG)
        width, height = self.screen
        env = {"PATH": os.environ.get("PATH", "/usr/bin:/bin"), "XDG_RUNTIME_DIR": self.runtime_dir,
               "HOME": self.workdir, "LANG": "C.UTF-8"}
        # --debug lets weston-screenshooter capture the screen; this compositor is ours alone.
        self.process = subprocess.Popen(
            ["weston", "--backend=headless-backend.so", f"--socket={self.socket}", f"--width={width}",
             f"--height={height}", "--use-pixman", "--idle-time=0", f"--config={config}",
             f"--log={self.log_path}", "--logger-scopes=log,proto", "--debug"],
            env=env, cwd=self.workdir, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        path = os.path.join(self.runtime_dir, self.socket)
        deadline = time.monotonic() + timeout
        while time.monotonic() < deadline:
            if self.process.poll() is not None:
                raise WestonError("weston exited at start; log: " + self.log_path)
            if _accepts(path):
                return
            time.sleep(0.05)
        raise WestonError("weston did not open its socket; log: " + self.log_path)

    def close(self, timeout=5.0):
        if self.process is None or self.process.poll() is not None:
            self.process = None
            return
        self.process.terminate()
        try:
            self.process.wait(timeout)
        except subprocess.TimeoutExpired:
            self.process.kill()
            self.process.wait(timeout)
        self.process = None

    def toplevels(self, title=None, alive=True):
        """The toplevel windows that clients created, oldest first; `title` is a regular
        expression searched in the title (as xdotool --name does); `alive` leaves out destroyed ones."""
        self._log.refresh()
        found = []
        for window in self._log.ordered:
            if alive and not window.alive:
                continue
            if title is not None and not (window.title is not None and re.search(title, window.title)):
                continue
            found.append(window)
        return found

    def window(self, key):
        """A toplevel by its key (see Toplevel.key), or None."""
        self._log.refresh()
        return next((w for w in self._log.ordered if w.key == key), None)

    def capture_screen(self, path, env, timeout=20.0):
        """Writes the whole output to a PNG with weston-screenshooter."""
        shots = tempfile.mkdtemp(prefix="shot-", dir=self.workdir)
        try:
            result = subprocess.run(["weston-screenshooter"], env=env, cwd=shots, capture_output=True,
                                    text=True, timeout=timeout)
            taken = [name for name in os.listdir(shots) if name.endswith(".png")]
            if result.returncode != 0 or not taken:
                raise WestonError("weston-screenshooter failed: " + result.stderr)
            shutil.move(os.path.join(shots, taken[0]), path)
            return path
        finally:
            shutil.rmtree(shots, ignore_errors=True)


def _accepts(path):
    if not os.path.exists(path):
        return False
    with socket.socket(socket.AF_UNIX, socket.SOCK_STREAM) as probe:
        try:
            probe.connect(path)
            return True
        except OSError:
            return False


class WestonDisplay:
    """The harness's display on Wayland: a headless Weston (see Weston), with the same methods as
    k4x11.XvfbDisplay. Windows are the keys of the toplevels the protocol log shows."""

    name = "wayland"

    def __init__(self, root, runtime_dir, screen):
        self.weston = Weston(root, runtime_dir, screen)
        self.display = None
        self.run = None

    def start(self, run):
        self.run = run
        self.weston.start()
        return {"WAYLAND_DISPLAY": self.weston.socket, "GDK_BACKEND": "wayland"}

    def close(self, stop):
        self.weston.close()

    def capture_screen(self, path, env):
        return self.weston.capture_screen(path, env)

    def find_windows(self, title):
        return [w.key for w in self.weston.toplevels(title) if w.shown]

    def window_geometry(self, window):
        # The geometry the client set (client-side decorations included); only the compositor
        # knows where a window is.
        geometry = self.weston.window(window).geometry
        return {"x": None, "y": None, "width": geometry[2], "height": geometry[3]}

    def window_min_size(self, window):
        found = self.weston.window(window).min_size
        return found if found and any(found) else None

    def press_keys(self, window, keys):
        raise WestonError("the headless Weston has no seat to type with")

    def window_title(self, window):
        return self.weston.window(window).title

    def main_window(self, windows):
        # The newest: a killed client's toplevel stays in the protocol log.
        return windows[-1]
