#!/usr/bin/python3
"""Framing a wallpaper, end to end through the real window: dragging and zooming the preview change
its pixels as expected; Save as PNG writes a 240 x 112 PNG equal to the pixels shown; a file dropped
onto the window (a drag synthesised from another GTK window, through X's drag and drop) converts
exactly as if it had been picked, and dropped text does nothing; Send on the wallpaper panel shows
its progress there and leaves the Upload panel's file alone. Screenshots of a framed portrait."""

import base64
import os
import subprocess
import sys
import tempfile
import time
import unittest

from selenium.webdriver.common.action_chains import ActionChains
from selenium.webdriver.common.actions.wheel_input import ScrollOrigin

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from uikit import RECT_SCALE, SHOTS, SessionTest, connect_by_scan, open_session, pick_file, png, settle  # noqa: E402
import k4fake  # noqa: E402

HERE = os.path.dirname(os.path.abspath(__file__))
PHASE = "document.querySelector('#conn-state').dataset.phase"
RED, BLUE, GREEN, YELLOW = (255, 0, 0), (0, 0, 255), (0, 255, 0), (255, 255, 0)
SAVE_DIALOG = "^(保存|Save)$"


def quarters(x, y):
    return (RED if x < 240 else GREEN) if y < 112 else (BLUE if x < 240 else YELLOW)


class Framing(SessionTest):
    @classmethod
    def setUpClass(cls):
        portrait = os.path.join(tempfile.gettempdir(), f"k4-portrait-{os.getpid()}.jpg")
        # A portrait with a face near the top edge: today's fill keeps only its middle.
        subprocess.run(["convert", "-size", "600x1200", "gradient:#5aa0e6-#3caa50", "-fill", "#dc3c3c",
                        "-draw", "circle 300,200 300,290", "-fill", "#f0d040", "-draw", "rectangle 200,900 400,1000",
                        portrait], check=True)
        with open(portrait, "rb") as f:
            portrait_bytes = f.read()
        os.remove(portrait)
        open_session(cls, {"quarters.png": png(480, 224, quarters), "portrait.jpg": portrait_bytes,
                           "firmware.bin": bytes(range(256)) * 8})
        cls.app.run("document.querySelector('[data-tab=wallpaper]').click()")

    def shown_pixels(self):
        return base64.b64decode(self.js(
            "const d = document.getElementById('wallpaper-1x').getContext('2d').getImageData(0, 0, 240, 112).data;"
            "let s = ''; for (const b of d) s += String.fromCharCode(b); return btoa(s);"))

    def pixel(self, pixels, x, y):
        o = (y * 240 + x) * 4
        return tuple(pixels[o:o + 3])

    def assertNear(self, got, want, what):
        self.assertTrue(all(abs(a - b) <= 3 for a, b in zip(got, want)), f"{what}: {got} is not {want}")

    def open_quarters(self):
        pick_file(self.env, self.app, "#wallpaper-pick", os.path.join(self.files, "quarters.png"))
        # The pick button stays disabled until the picture has opened (the previous one may have
        # had the same name).
        self.app.wait_for("!document.getElementById('wallpaper-pick').disabled"
                          " && document.getElementById('wallpaper-preview').dataset.name === 'quarters.png'"
                          " && !document.getElementById('wallpaper-controls').hidden", timeout=30)

    def wait_frame(self, condition):
        self.app.wait_for(f"(() => {{ const f = JSON.parse(document.getElementById('wallpaper-preview').dataset.frame || 'null');"
                          f" return f && ({condition}); }})()", timeout=10)
        settle(self.app)

    def test_1_drag_and_zoom_change_the_pixels(self):
        self.open_quarters()
        # The default frame: the whole picture, each quarter in its corner.
        pixels = self.shown_pixels()
        for (x, y), want in (((60, 28), RED), ((180, 28), GREEN), ((60, 84), BLUE), ((180, 84), YELLOW)):
            self.assertNear(self.pixel(pixels, x, y), want, "default frame")
        # Zoom in twice from the keyboard (1.25 each), then drag the picture right and down with
        # the mouse, past the corner: the top-left quarter fills the wallpaper.
        self.js("document.getElementById('wallpaper-3x').focus()")
        self.env.press_keys(self.app.main_window(), "plus")
        self.env.press_keys(self.app.main_window(), "plus")
        self.wait_frame("Math.abs(f.zoom - 1.5625) < 1e-9")
        self.assertIn("1.56× ", self.js("return document.getElementById('wallpaper-framing').textContent"))
        canvas = self.app.driver.find_element("css selector", "#wallpaper-3x")
        ActionChains(self.app.driver).move_to_element(canvas).click_and_hold().move_by_offset(60, 30) \
            .move_by_offset(60, 30).move_by_offset(60, 30).move_by_offset(60, 30).release().perform()
        self.wait_frame("f.centreX < 200 && f.centreY < 100")
        frame = self.js("return JSON.parse(document.getElementById('wallpaper-preview').dataset.frame)")
        # The drag limit: the wallpaper's edge stops at the picture's (240 / 1.5625 / 0.5 / 2 = 153.6).
        self.assertAlmostEqual(frame["centreX"], 153.6, places=6)
        self.assertAlmostEqual(frame["centreY"], 71.68, places=6)
        # The picture's top-left corner is at the wallpaper's; its quarters meet at 240 and 112
        # picture pixels, 187.5 and 87.5 wallpaper pixels at 0.78125 wallpaper pixels a pixel.
        pixels = self.shown_pixels()
        for (x, y), want in (((5, 5), RED), ((150, 50), RED), ((220, 50), GREEN), ((150, 100), BLUE), ((220, 100), YELLOW)):
            self.assertNear(self.pixel(pixels, x, y), want, "dragged to the top-left corner")
        # A quarter turn clockwise: the left column of the picture becomes its top row.
        self.js("document.getElementById('wallpaper-reset').click()")
        self.js("document.getElementById('wallpaper-turn-right').click()")
        self.wait_frame("f.turns === 1")
        pixels = self.shown_pixels()
        self.assertNear(self.pixel(pixels, 60, 20), BLUE, "turned")
        self.assertNear(self.pixel(pixels, 180, 20), RED, "turned")
        self.js("document.getElementById('wallpaper-reset').click()")
        self.wait_frame("f.turns === 0 && f.zoom === 1")
        # The wheel over the preview zooms the picture, not the page's scroll position, and the
        # preview stays where it is under the pointer (nothing above it comes or goes).
        scrolled = self.js("return document.querySelector('[data-pane=wallpaper]').scrollTop")
        where = "return document.getElementById('wallpaper-3x').getBoundingClientRect().top"
        top = self.js(where)
        ActionChains(self.app.driver).scroll_from_origin(ScrollOrigin.from_element(canvas), 0, -200).perform()
        self.wait_frame("f.zoom > 1")
        self.assertEqual(self.js("return document.querySelector('[data-pane=wallpaper]').scrollTop"), scrolled)
        self.assertEqual(self.js(where), top)
        self.js("document.getElementById('wallpaper-reset').click()")
        self.wait_frame("f.zoom === 1")

    def test_1b_a_drag_follows_the_pointer_at_any_page_zoom(self):
        # The same drag in window pixels moves the picture as far as the preview's enlargement
        # times the page's zoom says, so the picture under the pointer stays under it, at 100 %
        # and at 200 %. The real pointer, at the canvas's place in window pixels.
        self.open_quarters()
        window = str(self.app.main_window())

        def centre_shift():
            self.js("document.getElementById('wallpaper-reset').click()")
            self.wait_frame("f.zoom === 1")
            self.js("document.getElementById('wallpaper-3x').focus()")
            self.env.press_keys(window, "plus")
            self.env.press_keys(window, "plus")
            self.wait_frame("Math.abs(f.zoom - 1.5625) < 1e-9")
            before = self.js("return JSON.parse(document.getElementById('wallpaper-preview').dataset.frame).centreX")
            x, y = self.js(RECT_SCALE + """const c = document.getElementById('wallpaper-3x');
                c.scrollIntoView({block: 'center', inline: 'center'});
                const r = c.getBoundingClientRect();
                return [Math.round((r.left + r.width / 2) * k), Math.round((r.top + r.height / 2) * k)];""")
            self.env.run(["xdotool", "mousemove", "--window", window, str(x), str(y), "mousedown", "1"])
            for step in (10, 20, 30, 40):
                self.env.run(["xdotool", "mousemove", "--window", window, str(x + step), str(y)])
            self.env.run(["xdotool", "mouseup", "1"])
            self.wait_frame(f"f.centreX !== {before}")
            shift = before - self.js("return JSON.parse(document.getElementById('wallpaper-preview').dataset.frame).centreX")
            on_screen = self.js("return (Number(document.getElementById('wallpaper-3x').dataset.zoom) || 1)"
                                " * (Number(document.documentElement.dataset.zoom) || 1)")
            return shift * on_screen

        at_one = centre_shift()
        for _ in range(5):
            self.env.press_keys(window, "ctrl+plus")
        self.app.wait_for("document.documentElement.dataset.zoom === '2'")
        try:
            at_two = centre_shift()
        finally:
            self.env.press_keys(window, "ctrl+0")
            self.app.wait_for("document.documentElement.dataset.zoom === '1'")
        self.assertGreater(at_one, 0)
        self.assertAlmostEqual(at_two, at_one, delta=at_one * 0.02)
        self.js("document.getElementById('wallpaper-reset').click()")
        self.wait_frame("f.zoom === 1")

    def test_2_save_as_png_writes_the_pixels_shown(self):
        self.open_quarters()
        self.js("document.getElementById('wallpaper-turn-left').click()")
        self.wait_frame("f.turns === 3")
        # Twice: the dialog is kept and shown again for the second save.
        for name, turn in (("saved-frame.png", None), ("saved-again.png", "wallpaper-zoom-in")):
            if turn:
                self.js(f"document.getElementById('{turn}').click()")
                self.wait_frame("f.zoom > 1")
            shown = self.shown_pixels()
            target = os.path.join(self.files, name)
            self.js("document.getElementById('wallpaper-save').click()")
            self.assertTrue(k4fake.answer_open_dialog(self.env, target, title=SAVE_DIALOG), "the save dialog took the path")
            self.app.wait_for(f"document.getElementById('status').textContent.includes('{name}')", timeout=10)
            size = subprocess.run(["identify", "-format", "%w x %h", target], capture_output=True, text=True,
                                  check=True).stdout
            self.assertEqual(size, "240 x 112")
            raw = subprocess.run(["convert", target, "-depth", "8", "rgba:-"], capture_output=True, check=True).stdout
            self.assertEqual(raw, shown, name)

    def drag_from_source(self, kind, payload):
        """Drags from a helper window at the screen's corner onto the middle of the application's
        window, with the real pointer (XTEST), as a person drags a file from a file manager."""
        source = subprocess.Popen([sys.executable, os.path.join(HERE, "drag_source.py"), kind, payload],
                                  env=self.env.env, stdout=subprocess.PIPE, text=True)
        try:
            self.assertEqual(source.stdout.readline().strip(), "ready")
            geometry = self.env.window_geometry(self.app.main_window())
            tx, ty = geometry["x"] + geometry["width"] // 2, geometry["y"] + geometry["height"] // 2
            run = self.env.run
            run(["xdotool", "mousemove", "--sync", "60", "60"])
            run(["xdotool", "mousedown", "1"])
            for step in range(1, 21):
                run(["xdotool", "mousemove", "--sync", str(60 + (tx - 60) * step // 20), str(60 + (ty - 60) * step // 20)])
                time.sleep(0.03)
            time.sleep(0.3)
            run(["xdotool", "mouseup", "1"])
            time.sleep(1.0)
        finally:
            source.terminate()
            source.wait(5)

    def test_3_a_dropped_file_converts_and_dropped_text_does_nothing(self):
        self.js("window.__opened = 0; const p = document.getElementById('wallpaper-preview');"
                "new MutationObserver(() => window.__opened++).observe(p, {attributes: true, attributeFilter: ['data-name']});")
        portrait = os.path.join(self.files, "portrait.jpg")
        # Text dropped onto the window: nothing opens, the page stays.
        self.drag_from_source("text", "file:///etc/passwd")
        settle(self.app)
        self.assertEqual(self.js("return location.href"), "k4sync://app/")
        self.assertEqual(self.js("return window.__opened"), 0)
        # A folder dropped: the same clear refusal as a folder picked.
        self.drag_from_source("uri", "file://" + self.files)
        self.app.wait_for("document.getElementById('wallpaper-error').textContent.includes('图片解码失败')", timeout=10)
        self.assertEqual(self.js("return location.href"), "k4sync://app/")
        self.drag_from_source("uri", "file://" + portrait)
        self.app.wait_for("document.getElementById('wallpaper-preview').dataset.name === 'portrait.jpg'", timeout=20)
        settle(self.app)
        # The same pixels as a pick of the same file (the one-shot conversion).
        dropped = self.shown_pixels()
        self.assertEqual(len(dropped), 107520)
        pick_file(self.env, self.app, "#wallpaper-pick", portrait)
        self.app.wait_for("window.__opened >= 2", timeout=20)
        settle(self.app)
        self.assertEqual(self.shown_pixels(), dropped)
        self.assertEqual(self.js("return location.href"), "k4sync://app/")
        # Frame the portrait so that its face shows: drag it down, zoom out to fit, screenshots.
        # Shift+Up moves the picture 10 wallpaper pixels down (25 of its own at 0.4 a pixel).
        self.js("document.getElementById('wallpaper-3x').focus()")
        self.env.press_keys(self.app.main_window(), *["shift+Up"] * 14)
        self.wait_frame("Math.abs(f.centreY - 250) < 1e-6")
        self.assertIn("600 × 1,200", self.js("return document.getElementById('wallpaper-framing').textContent"))
        self.js("document.getElementById('wallpaper-pick').scrollIntoView()")
        settle(self.app)
        self.app.screenshot(os.path.join(SHOTS, "framing-portrait-face.png"))
        self.js("const m = document.getElementById('wallpaper-mode'); m.value = 'fit'; m.dispatchEvent(new Event('change'));")
        self.wait_frame("f.fit")
        self.js("document.getElementById('wallpaper-pick').scrollIntoView()")
        settle(self.app)
        self.app.screenshot(os.path.join(SHOTS, "framing-portrait-fit.png"))

    def test_4_send_shows_progress_here_and_leaves_the_upload_file_alone(self):
        pick_file(self.env, self.app, "#upload-pick", os.path.join(self.files, "firmware.bin"))
        self.app.wait_for("document.getElementById('upload-file').textContent.includes('firmware.bin')", timeout=20)
        connect_by_scan(self.app)
        self.js("document.querySelector('[data-tab=wallpaper]').click()")
        self.open_quarters()
        # Opened again, the picture offers the last frame it had (turned a quarter anticlockwise).
        self.app.wait_for("!document.getElementById('wallpaper-last-frame').hidden", timeout=10)
        self.js("document.getElementById('wallpaper-last-frame').click()")
        self.wait_frame("f.turns === 3")
        self.js("document.getElementById('wallpaper-zoom-in').click()")
        self.wait_frame("f.zoom > 1")
        shown = self.shown_pixels()
        before = len(self.bluez.writes("data"))
        upload_label = self.js("return document.getElementById('upload-file').textContent")
        self.js("document.getElementById('wallpaper-send').click()")
        self.app.wait_for("document.getElementById('wallpaper-send-state').dataset.state === 'done'", timeout=60)
        self.assertEqual(self.js("return document.querySelector('[role=tab][aria-selected=true]').dataset.tab"), "wallpaper")
        self.assertEqual(self.js("return document.getElementById('wallpaper-progress').getAttribute('aria-valuenow')"), "100")
        self.assertEqual(b"".join(self.bluez.writes("data")[before:]), shown)
        self.assertEqual(self.js("return document.getElementById('upload-file').textContent"), upload_label)
        self.assertEqual(self.js("return document.getElementById('upload-state').dataset.state"), "ready")


if __name__ == "__main__":
    unittest.main()
