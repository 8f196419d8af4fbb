#!/usr/bin/python3
"""What the page shows must read true: fonts drawn where their pixels land, typing under a Chinese
locale with no input method, radio troubles told in their own words, English dialogs, the text
panel's facts, a zoomed window that keeps its controls in reach and a lost link that comes back."""

import os
import subprocess
import sys
import tempfile
import time
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from uikit import (RECT_SCALE, SHOTS, SessionTest, connect_by_scan, open_session, pick_file, settle)  # noqa: E402

PHASE = "document.querySelector('#conn-state').dataset.phase"
ZOOMS = "window.__k4sync.zoomSteps"

# Every element with text of its own, with the font it is drawn in and its size on screen.
FONTS_IN_USE = RECT_SCALE + """
const out = [];
for (const e of document.querySelectorAll('.app *')) {
  if (!e.offsetParent) continue;
  const own = [...e.childNodes].some(n => n.nodeType === 3 && n.textContent.trim())
    || (e.tagName === 'INPUT' && (e.value || e.placeholder));
  if (!own) continue;
  const cs = getComputedStyle(e);
  const r = e.getBoundingClientRect();
  out.push({id: e.id || e.className || e.tagName, family: cs.fontFamily.split(',')[0].replace(/"/g, '').trim(),
            size: parseFloat(cs.fontSize) * z, left: r.left * k, top: r.top * k,
            line: parseFloat(cs.lineHeight) * z, mono: e.matches('.mono, .num, .id, .t, .mono *')});
}
return out;
"""
PIXEL_FAMILIES = {"Unifont", "K4Sync UI", "fusion_pixel_12px"}


def field_crop(env, app, css, path):
    """A screen capture of one element (what a person sees there), as raw RGB bytes."""
    window = app.main_window()
    geometry = env.window_geometry(window)
    rect = app.run(RECT_SCALE + """const r = document.querySelector(arguments[0]).getBoundingClientRect();
        return [r.left * k, r.top * k, r.width * k, r.height * k].map(Math.round)""", css)
    env.capture_screen(path)
    x, y, w, h = rect[0] + geometry["x"], rect[1] + geometry["y"], rect[2], rect[3]
    return subprocess.run(["convert", path, "-crop", f"{w}x{h}+{x}+{y}", "-depth", "8", "rgb:-"],
                          capture_output=True, check=True).stdout


class Legible(SessionTest):
    GB = "K4 壁纸说明\n第二行".encode("gb18030")

    @classmethod
    def setUpClass(cls):
        open_session(cls, {"gb.txt": cls.GB, "k4.bin": bytes(range(256)) * 4})

    def connect(self):
        connect_by_scan(self.app)

    def test_1_the_pixel_font_only_on_its_grid_and_ids_in_monospace_at_every_zoom(self):
        self.connect()
        self.js("window.__k4sync.console.addLog('7E0AA7B3-0332-598B')")
        try:
            for zoom in self.js(f"return {ZOOMS}"):
                self.js("window.__k4sync.zoom.apply(arguments[0])", zoom)
                settle(self.app)
                fonts = self.js(FONTS_IN_USE)
                self.assertTrue(fonts)
                pixel = [f for f in fonts if f["family"] in PIXEL_FAMILIES]
                self.assertTrue(pixel, "the brand keeps the pixel font")
                for f in pixel:
                    where = f"{f['id']} at {zoom}"
                    self.assertTrue(any(abs(f["size"] - s) < 0.01 for s in (16, 32)), f"{where}: {f['size']} px")
                    # Each glyph starts on a whole screen pixel, and so does its line (layout keeps
                    # positions in 64ths of a page pixel: within that of a whole screen pixel).
                    for key in ("left", "top", "line"):
                        self.assertAlmostEqual(f[key], round(f[key]), delta=zoom / 64 + 0.001, msg=f"{where} {key}")
                others = {f["family"] for f in fonts if f not in pixel and not f["mono"]}
                self.assertEqual(others, {"Inter"}, zoom)
                self.assertEqual({f["family"] for f in fonts if f["mono"]}, {"DejaVu Sans Mono"}, zoom)
        finally:
            self.js("window.__k4sync.zoom.apply(1)")

    def test_2_typing_under_a_chinese_locale_without_an_input_method(self):
        # The test's desktop runs no ibus or fcitx and announces no XIM server.
        self.connect()
        self.js("const i = document.getElementById('console-input'); i.value = ''; i.focus();")
        settle(self.app)
        with tempfile.TemporaryDirectory() as tmp:
            before = field_crop(self.env, self.app, "#console-input", os.path.join(tmp, "before.png"))
            window = self.app.main_window()
            self.env.run(["xdotool", "windowfocus", "--sync", str(window)])
            self.js("document.getElementById('console-input').focus()")
            self.env.run(["xdotool", "type", "--delay", "40", "01 ab"])
            self.app.wait_for("document.getElementById('console-input').value === '01 ab'", timeout=10)
            # The screen shows it too: a window that stopped painting still has the text in its
            # field but shows the empty one.
            deadline = time.monotonic() + 5
            while True:
                after = field_crop(self.env, self.app, "#console-input", os.path.join(SHOTS, "legible-typed.png"))
                if after != before or time.monotonic() > deadline:
                    break
                time.sleep(0.2)
            self.assertNotEqual(after, before, "the typed text never reached the screen")

    def test_3_the_text_panel_tells_the_encoding_and_size_and_refuses_binary(self):
        self.js("window.__k4sync.tabs.select('text')")
        pick_file(self.env, self.app, "#text-pick", os.path.join(self.files, "gb.txt"))
        self.app.wait_for("document.getElementById('text-facts').textContent.includes('GB 18030')")
        facts = self.js("return document.getElementById('text-facts').textContent")
        self.assertIn(f"{len(self.GB)} 字节", facts)
        self.assertIn("2 行", facts)
        self.assertEqual(self.js("return document.getElementById('text-body').textContent"), "K4 壁纸说明\n第二行")
        pick_file(self.env, self.app, "#text-pick", os.path.join(self.files, "k4.bin"))
        self.app.wait_for("document.getElementById('text-name').textContent === '不是文本文件'")
        status = self.js("const s = document.getElementById('status'); return [s.dataset.level, s.textContent]")
        self.assertEqual(status[0], "error")
        self.assertIn("不是文本文件", status[1])
        self.assertEqual(self.js("return document.getElementById('text-body').textContent"), "")

    def test_4_a_lost_link_comes_back_by_itself_but_not_after_the_users_disconnect(self):
        from uikit import K4_PATH
        self.connect()
        self.bluez.mock.DropLink(K4_PATH)
        self.app.wait_for(f"{PHASE} === 'lost'", timeout=15)
        self.app.wait_for("document.getElementById('conn-retry').textContent.includes('自动重新连接')")
        self.app.wait_for(f"{PHASE} === 'ready'", timeout=30)
        self.assertEqual(self.js("return document.getElementById('conn-retry').textContent"), "")
        self.js("document.getElementById('disconnect').click()")
        self.app.wait_for(f"{PHASE} === 'disconnected'")
        time.sleep(4)  # longer than the first pause before a try by itself
        self.assertEqual(self.js(f"return {PHASE}"), "disconnected")
        self.assertEqual(self.js("return document.getElementById('conn-retry').textContent"), "")

    def test_5_every_zoom_keeps_send_clear_and_the_console_rows_in_reach(self):
        self.connect()
        self.js("window.__k4sync.tabs.select('console')")
        for i in range(40):
            self.js("window.__k4sync.console.addLog(arguments[0])", f"line {i}")
        window = str(self.app.main_window())
        in_view = RECT_SCALE + """const W = innerWidth / k, H = innerHeight / k;
            const whole = (e) => { const r = e.getBoundingClientRect();
              return r.width > 0 && r.left >= -0.5 && r.top >= -0.5 && r.right <= W + 0.5 && r.bottom <= H + 0.5; };
            const rows = [...document.querySelectorAll('#console-log .e:not([data-idle])')].filter(whole).length;
            const sideways = [...document.querySelectorAll('.app, .main, .side, .content, .pane[data-active], .topbar, .tabs')]
              .filter(e => e.scrollWidth > e.clientWidth + 1).map(e => e.className);
            const lines = (css) => new Set([...document.querySelectorAll(css)].filter(e => e.offsetParent).map(e => { const r = e.getBoundingClientRect(); return Math.round((r.top + r.bottom) / 2); }));
            const line = document.querySelector('#conn-device .dline');
            return {send: whole(document.getElementById('console-send')), clear: whole(document.getElementById('console-clear')),
                    rows, sideways, filters: [...document.querySelectorAll('.filters .check, .filters .num')].every(whole),
                    hint: document.getElementById('console-reason').getBoundingClientRect().height * k / z,
                    toolbar: [lines('.finder .find > *').size, lines('.finder .actions > *').size, lines('.finder > *').size],
                    tabs: lines('[role=tab]').size, address: line.scrollWidth <= line.clientWidth};"""
        try:
            for size, zooms in (((1080, 760), self.js(f"return {ZOOMS}")), ((840, 580), [1])):
                self.env.run(["xdotool", "windowsize", "--sync", window, str(size[0]), str(size[1])])
                self.app.wait_for(f"innerWidth === {size[0]}")
                for zoom in zooms:
                    if zoom < 0.85:
                        continue
                    self.js("window.__k4sync.zoom.apply(arguments[0])", zoom)
                    settle(self.app)
                    seen = self.js(in_view)
                    where = f"{size} at {zoom}"
                    self.assertTrue(seen["send"] and seen["clear"], f"{where}: {seen}")
                    self.assertGreaterEqual(seen["rows"], 3, where)
                    self.assertEqual(seen["sideways"], [], where)
                    # The filters and the count stay in sight, the hint line under the field takes one
                    # line (in the page's own pixels), each toolbar group keeps to one line (both on one at 840 x 580), the tabs
                    # keep to one line and the address with its type is never cut.
                    self.assertTrue(seen["filters"], f"{where}: {seen}")
                    self.assertLessEqual(seen["hint"], 22, where)
                    self.assertEqual(seen["toolbar"][:2], [1, 1], where)
                    if size == (840, 580):
                        self.assertEqual(seen["toolbar"][2], 1, where)
                    self.assertEqual(seen["tabs"], 1, where)
                    self.assertTrue(seen["address"], where)
            self.env.run(["xdotool", "windowsize", "--sync", window, "1080", "760"])
            self.js("window.__k4sync.zoom.apply(2)")
            settle(self.app)
            self.app.screenshot(os.path.join(SHOTS, "legible-zoom-200.png"))
        finally:
            self.js("window.__k4sync.zoom.apply(1)")
            self.env.run(["xdotool", "windowsize", "--sync", window, "1080", "760"])

    def test_9_bluetoothd_stopping_while_connected_is_told_as_such(self):
        # Last in this session: the fake bluetoothd goes for good.
        self.connect()
        self.bluez.mock.Crash(-1)
        started = time.monotonic()
        self.app.wait_for(f"""{PHASE} === 'lost'
            && document.getElementById('conn-reason').textContent.includes('bluetoothd')""", timeout=10)
        self.assertLess(time.monotonic() - started, 10)
        self.assertIn("bluetoothd", self.js("return document.getElementById('status').textContent"))
        listed = self.js("return document.getElementById('device-list').textContent")
        self.assertNotIn("打开 K4 的电源", listed)
        self.app.screenshot(os.path.join(SHOTS, "legible-bluetoothd-stopped.png"))


class NoSystemBus(unittest.TestCase):
    """In English, on a desktop whose system bus is not there at all."""

    @classmethod
    def setUpClass(cls):
        import k4e2e
        cls.tmp = tempfile.mkdtemp(prefix="k4ui-nobus-")
        cls.env = k4e2e.Environment(extra_env={"LANG": "en_US.UTF-8",
                                               "DBUS_SYSTEM_BUS_ADDRESS": f"unix:path={cls.tmp}/no-bus"})
        cls.env.start()
        cls.app = cls.env.launch()
        cls.app.wait_for("window.__k4sync !== undefined")

    @classmethod
    def tearDownClass(cls):
        cls.env.close()
        subprocess.run(["rm", "-rf", cls.tmp])

    def test_scan_says_the_system_bus_is_missing_within_10_s(self):
        started = time.monotonic()
        self.app.run("document.getElementById('scan-toggle').click()")
        self.app.wait_for("document.getElementById('device-list').textContent.includes('system bus (D-Bus)')", timeout=10)
        self.assertLess(time.monotonic() - started, 10)
        self.app.wait_for("document.getElementById('scan-toggle').textContent === 'Scan'", timeout=5)
        self.assertNotIn("Scanning", self.app.run("return document.getElementById('scan-count').textContent"))
        # Said whole, never cut short.
        status = self.app.run("""const s = document.getElementById('status');
            return [s.textContent, s.scrollWidth <= s.clientWidth + 1, getComputedStyle(s).textOverflow]""")
        self.assertIn("make sure the dbus service runs", status[0])
        self.assertTrue(status[1])
        self.assertNotEqual(status[2], "ellipsis")

    def test_the_file_dialog_speaks_english(self):
        self.app.run("window.__k4sync.tabs.select('text')")
        self.app.run("document.getElementById('text-pick').click()")
        deadline = time.monotonic() + 15
        while not self.env.find_windows("^Open$"):
            self.assertLess(time.monotonic(), deadline, "no dialog titled Open")
            time.sleep(0.05)
        self.assertEqual(self.env.find_windows("^打开$"), [])
        window = self.env.find_windows("^Open$")[0]
        time.sleep(0.5)
        self.env.capture_screen(os.path.join(SHOTS, "legible-dialog-en.png"))
        self.env.press_keys(window, "Escape")
        self.app.wait_for("!document.getElementById('text-pick').disabled", timeout=10)


if __name__ == "__main__":
    unittest.main()
