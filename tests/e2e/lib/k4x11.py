"""The X11 side of the end-to-end harness: an Xvfb display and what the tests ask of its windows
(xdotool, xwininfo, xprop, ImageMagick's import). The Wayland side is k4wayland.WestonDisplay;
k4e2e.Environment talks to either through the same methods."""

import os
import re
import subprocess
import time


class DisplayError(RuntimeError):
    pass


class XvfbDisplay:
    """Xvfb on a free display number (-noreset), with `options` added to its command line.

    Every display of the harness has these methods; `run(argv)` runs a helper command against the
    environment (its display and bus), as Environment.run does."""

    name = "x11"

    def __init__(self, root, runtime_dir, screen, options=()):
        self.root = root
        self.runtime_dir = runtime_dir
        self.screen = screen
        self.options = list(options)
        self.display = None
        self._process = None
        self.run = None

    def start(self, run):
        """Starts the server; returns what its clients need in their environment."""
        self.run = run
        read_fd, write_fd = os.pipe()
        width, height = self.screen
        self._process = subprocess.Popen(
            ["Xvfb", "-displayfd", str(write_fd), "-noreset", "-nolisten", "tcp", *self.options,
             "-screen", "0", f"{width}x{height}x24"],
            pass_fds=(write_fd,), stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        os.close(write_fd)
        number = b""
        deadline = time.monotonic() + 15
        with os.fdopen(read_fd, "rb") as pipe:
            while not number.endswith(b"\n") and time.monotonic() < deadline:
                chunk = pipe.read(1)
                if not chunk:
                    break
                number += chunk
        if not number.strip().isdigit():
            raise DisplayError("Xvfb did not report a display number")
        self.display = ":" + number.strip().decode()
        return {"DISPLAY": self.display}

    def close(self, stop):
        if self._process:
            stop(self._process)
            self._process = None

    def capture_screen(self, path, env):
        result = self.run(["import", "-display", self.display, "-window", "root", path])
        if result.returncode != 0:
            raise DisplayError("screen capture failed: " + result.stderr)
        return path

    def find_windows(self, title):
        result = self.run(["xdotool", "search", "--onlyvisible", "--name", title])
        return [int(w) for w in result.stdout.split()]

    def window_geometry(self, window):
        out = self.run(["xwininfo", "-id", str(window)]).stdout
        fields = {
            "x": r"Absolute upper-left X:\s+(-?\d+)",
            "y": r"Absolute upper-left Y:\s+(-?\d+)",
            "width": r"Width:\s+(\d+)",
            "height": r"Height:\s+(\d+)",
        }
        return {key: int(re.search(pattern, out).group(1)) for key, pattern in fields.items()}

    def window_min_size(self, window):
        out = self.run(["xprop", "-id", str(window), "WM_NORMAL_HINTS"]).stdout
        match = re.search(r"minimum size:\s+(\d+) by (\d+)", out)
        return (int(match.group(1)), int(match.group(2))) if match else None

    def press_keys(self, window, keys):
        focus = self.run(["xdotool", "windowfocus", "--sync", str(window)])
        if focus.returncode != 0:
            raise DisplayError(f"could not focus window {window}: {focus.stderr.strip()}")
        result = self.run(["xdotool", "key", *keys])
        if result.returncode != 0:
            raise DisplayError(f"xdotool key {' '.join(keys)} failed: {result.stderr.strip()}")

    def window_title(self, window):
        return self.run(["xdotool", "getwindowname", str(window)]).stdout.strip()

    def main_window(self, windows):
        """Of the windows titled as the main window, the application's own."""
        return windows[0]
