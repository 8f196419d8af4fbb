"""The window's first frames: from the moment it appears until the interface is painted it shows
the interface's own background colour, never a light fill, on a first start with empty caches and
on a later one. The screen is read from Xvfb's frame buffer file, which sees every state that
lasts longer than the poll (a few milliseconds)."""

import os
import re
import shutil
import signal
import subprocess
import time
import unittest

import k4e2e
import xvfbframes

ROOT = os.path.abspath(os.path.join(os.path.dirname(__file__), "..", "..", ".."))


def interface_background():
    with open(os.path.join(ROOT, "ui", "src", "style.css")) as css:
        value = re.search(r"--bg:\s*#([0-9a-fA-F]{6})", css.read()).group(1)
    return tuple(int(value[i:i + 2], 16) for i in (0, 2, 4))


class FirstFrame(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.env = xvfbframes.XvfbWithFrames(k4e2e.Environment)(screen=(1280, 800))
        cls.env.start()
        cls.background = interface_background()

    @classmethod
    def tearDownClass(cls):
        cls.env.close()

    def watch(self, seconds=12.0, appear_within=120.0):
        """Starts the application and follows the screen until `seconds` after its first frame
        (a slow start, such as a sanitized build's first one, may take long to show one): returns
        the empty screen, the first frame that differs from it, the last frame, and the largest
        share of light pixels that any frame in between showed."""
        with self.env.frames() as fb:
            empty = fb.grab()
            whole = (0, 0, fb.width, fb.height)
            first, last, lightest = None, empty, 0.0
            proc = subprocess.Popen([k4e2e.default_binary()], env=self.env.env,
                                    stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
            try:
                deadline = time.monotonic() + appear_within
                while time.monotonic() < deadline:
                    frame = fb.grab()
                    if frame != last:
                        last = frame
                        if first is None and frame != empty:
                            first = frame
                            deadline = time.monotonic() + seconds
                        pixels = fb.region_pixels(frame, whole, step=8)
                        lightest = max(lightest, sum(map(xvfbframes.is_light, pixels)) / len(pixels))
                    time.sleep(0.003)
            finally:
                proc.send_signal(signal.SIGTERM)
                proc.wait(15)
            return fb, empty, first, last, lightest

    def check_start(self, what):
        fb, empty, first, settled, lightest = self.watch()
        box = xvfbframes.changed_box(fb, empty, settled)
        self.assertIsNotNone(box, f"{what}: the window never appeared")
        # The window covers most of the screen: a light fill in any frame would show as a large
        # share of light pixels, where the interface has only its light text.
        self.assertLess(lightest, 0.15, f"{what}: a frame showed a light fill")
        firsts = fb.region_pixels(first, box)
        final = fb.region_pixels(settled, box)
        before = fb.region_pixels(empty, box)
        # Each pixel of the first frame is the interface's background or already the interface
        # (or not drawn yet: the poll may catch the server half way through the first fill).
        fitting = sum(1 for p, q, e in zip(firsts, final, before) if p in (self.background, q, e))
        self.assertGreaterEqual(fitting / len(firsts), 0.98,
                                f"{what}: first frame is not the interface's background {self.background}")

    def test_first_start_with_empty_caches_then_a_later_start(self):
        shutil.rmtree(os.path.join(self.env.home, ".cache"), ignore_errors=True)
        os.makedirs(os.path.join(self.env.home, ".cache"))
        self.check_start("first start")
        self.check_start("later start")


if __name__ == "__main__":
    unittest.main()
