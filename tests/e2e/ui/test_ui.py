#!/usr/bin/python3
"""The K4Sync user interface as a person uses it: the real application under Xvfb against the fake
BlueZ with a simulated K4, driven through WebKitWebDriver, file dialogs answered with xdotool.

The cases run in order on one application session (scanning leads to connecting, connecting to
writing); the last one restarts the application on the same settings. Screenshots of the main
states go to $K4_UI_SHOTS (default: ./screenshots)."""

import os
import random
import sys
import time
import unittest

import dbus
from selenium.webdriver.common.by import By
from selenium.webdriver.common.keys import Keys
from selenium.webdriver.support.ui import Select

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from uikit import K4_NAME, K4_PATH, SHOTS, SessionTest, open_session, pick_file, png, settle  # noqa: E402
import k4e2e  # noqa: E402  (tests/e2e/lib, put on the path by uikit)

# The file dialog is answered with xdotool, which reaches X11 only: the headless Wayland
# compositor has no seat, so nothing can type into a dialog there.
needs_file_dialog = unittest.skipIf(k4e2e.default_display_server() == "wayland",
                                    "answers the GTK file dialog with xdotool (X11 only)")


class UserInterface(SessionTest):
    @classmethod
    def setUpClass(cls):
        rnd = random.Random(4)
        cls.firmware = bytes(rnd.randrange(256) for _ in range(9000))
        cls.big = bytes(rnd.randrange(256) for _ in range(64 * 1024))
        cls.fixtures = {
            "firmware.bin": cls.firmware,
            "big.bin": cls.big,
            # Left half red, right half blue, twice the wallpaper size: scaled to exactly 240 x 112.
            "halves.png": png(480, 224, lambda x, y: (255, 0, 0) if x < 240 else (0, 0, 255)),
            "broken.png": b"this is not a picture\n",
            "notes.txt": "K4 你好\n第二行\n".encode(),
        }
        open_session(cls, cls.fixtures)

    def el(self, css):
        return self.app.driver.find_element(By.CSS_SELECTOR, css)

    def text(self, css):
        return self.app.run("const e = document.querySelector(arguments[0]); return e ? e.textContent : null;", css)

    def shot(self, name):
        settle(self.app)
        self.app.screenshot(os.path.join(SHOTS, name + ".png"))

    def pick(self, button_css, name):
        """Clicks a picker button and chooses `name` from the fixtures in the GTK dialog."""
        pick_file(self.env, self.app, button_css, os.path.join(self.files, name))

    def connect_ready(self):
        self.app.wait_for(f"document.querySelector('#device-list li[data-id] .name')"
                          f" && [...document.querySelectorAll('#device-list .name')].some(e => e.textContent === '{K4_NAME}')")
        self.app.run("""[...document.querySelectorAll('#device-list li')]
            .find(li => li.querySelector('.name').textContent === arguments[0])
            .querySelector('.device-connect').click();""", K4_NAME)
        self.app.wait_for("document.querySelector('#conn-state').dataset.phase !== 'idle'")
        self.app.wait_for("document.querySelector('#conn-state').dataset.phase !== 'connecting'", timeout=20)
        self.assertEqual(self.app.run("return document.querySelector('#conn-state').dataset.phase"), "ready",
                         self.text("#conn-reason"))

    # -- cases --------------------------------------------------------------------------------
    def test_01_scan_lists_the_k4_with_its_signal(self):
        self.assertEqual(self.text("#banner"), "", "the page found every native method")
        self.el("#scan-toggle").click()
        self.app.wait_for(f"[...document.querySelectorAll('#device-list .name')].some(e => e.textContent === '{K4_NAME}')")
        row = self.app.run("""const li = [...document.querySelectorAll('#device-list li')]
            .find(li => li.querySelector('.name').textContent === arguments[0]);
            return {id: li.dataset.id, rssi: li.querySelector('.rssi').textContent,
                    bars: li.querySelectorAll('.bars i[data-on]').length};""", K4_NAME)
        self.assertRegex(row["id"], r"^[0-9A-F]{8}-[0-9A-F]{4}-[0-9A-F]{4}-[0-9A-F]{4}-[0-9A-F]{12}$")
        self.assertEqual(row["rssi"], "-52 dBm")
        self.assertEqual(row["bars"], 4)
        self.shot("1-scan")

    def test_02_connect_reaches_ready_and_shows_the_battery(self):
        self.connect_ready()
        self.assertIn(K4_NAME, self.text("#top-phase"))
        # No level yet: the battery says it is being read rather than showing a bare dash.
        self.app.wait_for("document.getElementById('battery-level').textContent.includes('读取中')")
        self.assertTrue(self.bluez.mock.Notify(K4_PATH, "battery", dbus.ByteArray(bytes([87]))))
        self.app.wait_for("document.getElementById('battery-level').textContent === '87%'")
        self.shot("2-ready")

    def test_03_console_write_comes_back_as_a_notification(self):
        before = len(self.bluez.writes())
        self.el("#console-input").clear()
        self.el("#console-input").send_keys("48 69 4b 34")
        # Send waits for input it can send, as a person waits for the button to light up.
        self.app.wait_for("!document.getElementById('console-send').disabled")
        self.el("#console-send").click()
        self.app.wait_for("[...document.querySelectorAll('#console-log .e[data-kind=rx][data-channel=rxtx]')]"
                          ".some(e => e.textContent.includes('48 69 4B 34'))")
        self.assertEqual(self.bluez.writes()[before:], [b"HiK4"])
        self.shot("3-console")
        # Text the user cannot send is said under the field, Send is disabled and Enter writes
        # nothing; the mistake is no console line. An empty field disables Send without a word.
        errors = "document.querySelectorAll('#console-log .e[data-kind=err]').length"
        errors_before = self.app.run(f"return {errors}")
        self.el("#console-input").clear()
        self.app.wait_for("document.getElementById('console-send').disabled")
        self.assertEqual(self.text("#console-reason").strip(), "")
        self.el("#console-input").send_keys("4G")
        self.app.wait_for("document.getElementById('console-reason').textContent.includes('不是十六进制')")
        self.assertTrue(self.app.run("return document.getElementById('console-send').disabled"))
        self.el("#console-input").send_keys(Keys.ENTER)
        self.el("#console-input").send_keys(Keys.BACKSPACE, "B")
        self.app.wait_for("!document.getElementById('console-send').disabled")
        self.assertEqual(self.text("#console-reason").strip(), "")
        self.assertEqual(len(self.bluez.writes()), before + 1)
        self.assertEqual(self.app.run(f"return {errors}"), errors_before)
        if self.env.wayland:
            # GTK 3 dereferences the missing seat of the headless compositor when it takes the
            # clipboard (any GTK 3 program crashes there); every desktop session has a seat.
            return
        self.el("#console-copy").click()
        self.app.wait_for("document.getElementById('status').textContent.startsWith('已复制')")

    @needs_file_dialog
    def test_04_upload_reaches_100_percent_and_the_device_gets_every_byte_on_each_channel(self):
        self.el("[data-tab=upload]").click()
        self.pick("#upload-pick", "firmware.bin")
        self.app.wait_for("document.getElementById('upload-file').textContent.startsWith('firmware.bin')")
        self.el("#upload-chunk").clear()
        self.el("#upload-chunk").send_keys("244")
        state = "document.getElementById('upload-state').dataset.state"
        for channel, kind in (("rxtx-resp", "data"), ("rxtx", "data"), ("ota", "ota")):
            Select(self.el("#upload-channel")).select_by_value(channel)
            before = len(self.bluez.writes(kind))
            run = int(self.app.run("return document.getElementById('upload-state').dataset.run"))
            self.el("#upload-start").click()
            self.app.wait_for(f"Number(document.getElementById('upload-state').dataset.run) > {run}"
                              f" && {state} !== 'running'", timeout=60)
            self.assertEqual(self.app.run(f"return {state}"), "done", self.text("#upload-state"))
            self.assertEqual(self.app.run("return document.getElementById('upload-progress').dataset.percent"), "100")
            chunks = self.bluez.writes(kind)[before:]
            self.assertEqual(b"".join(chunks), self.firmware, channel)
            self.assertEqual([len(c) for c in chunks[:-1]], [244] * (len(chunks) - 1), channel)
        Select(self.el("#upload-channel")).select_by_value("rxtx-resp")
        self.shot("4-upload-done")

    @needs_file_dialog
    def test_05_a_cancelled_upload_stops_writing(self):
        self.pick("#upload-pick", "big.bin")
        self.app.wait_for("document.getElementById('upload-file').textContent.startsWith('big.bin')")
        self.bluez.mock.SetFault(K4_PATH, "write_delay_ms", dbus.Int32(40, variant_level=1))
        try:
            self.el("#upload-start").click()
            self.app.wait_for("Number(document.getElementById('upload-progress').dataset.percent) >= 2", timeout=30)
            self.assertEqual(self.text("#upload-screen"), "屏幕保持常亮")
            self.el("#upload-cancel").click()
            self.app.wait_for("document.getElementById('upload-state').dataset.state === 'cancelled'", timeout=5)
            time.sleep(0.5)  # the one write in flight when the user cancelled may still land
            settled = len(self.bluez.writes())
            time.sleep(1.0)
            self.assertEqual(len(self.bluez.writes()), settled, "writes went on after cancel")
            self.assertLess(int(self.app.run("return document.getElementById('upload-progress').dataset.percent")), 100)
            self.app.wait_for("document.getElementById('upload-screen').textContent === ''")
            self.shot("5-upload-cancelled")
        finally:
            self.bluez.mock.SetFault(K4_PATH, "write_delay_ms", dbus.Int32(0, variant_level=1))

    @needs_file_dialog
    def test_06_wallpaper_preview_is_pixel_exact_and_a_bad_file_is_explained(self):
        self.el("[data-tab=wallpaper]").click()
        self.pick("#wallpaper-pick", "halves.png")
        self.app.wait_for("document.getElementById('wallpaper-preview').dataset.name === 'halves.png'")
        pixels = self.app.run("""const c = document.getElementById('wallpaper-1x').getContext('2d');
            const at = (x, y) => [...c.getImageData(x, y, 1, 1).data];
            return [at(0, 0), at(239, 111), at(10, 56), at(229, 56)];""")
        self.assertEqual(pixels, [[255, 0, 0, 255], [0, 0, 255, 255], [255, 0, 0, 255], [0, 0, 255, 255]])
        self.assertEqual(self.app.run("return getComputedStyle(document.getElementById('wallpaper-3x')).width"), "720px")
        self.assertEqual(self.text("#wallpaper-name"), "halves.png")
        self.shot("6-wallpaper")
        # Good news of the panel clears on leaving it too, as its errors do.
        self.assertIn("halves.png", self.text("#status"))
        self.el("[data-tab=console]").click()
        self.app.wait_for("document.getElementById('status').textContent === ''")
        self.el("[data-tab=wallpaper]").click()
        self.pick("#wallpaper-pick", "broken.png")
        self.app.wait_for("document.getElementById('wallpaper-error').textContent !== ''")
        self.assertIn("图片解码失败", self.text("#wallpaper-error"))
        self.shot("6-wallpaper-error")

    @needs_file_dialog
    def test_07_text_file_and_fonts(self):
        self.el("[data-tab=text]").click()
        # The wallpaper panel's error is no longer news once the user has left that panel.
        self.assertIn("图片解码失败", self.app.run("return window.__k4sync.console.log.kept().at(-1).text"))
        self.app.wait_for("document.getElementById('status').dataset.level !== 'error'")
        self.pick("#text-pick", "notes.txt")
        self.app.wait_for("document.getElementById('text-body').textContent !== ''")
        self.assertEqual(self.text("#text-body"), "K4 你好\n第二行")
        self.assertIn("notes.txt", self.text("#text-name"))
        self.el("[data-tab=fonts]").click()
        # The fonts that ship are offered by name; reading one says its size and shows its bytes.
        self.assertIn("k4_demo_4x6", self.app.run("return [...document.querySelectorAll('#font-name option')].map(o => o.value)"))
        Select(self.el("#font-name")).select_by_value("k4_demo_4x6")
        self.el("#font-read").click()
        self.app.wait_for("document.getElementById('font-result').dataset.name === 'k4_demo_4x6'")
        self.assertIn("21 字节", self.text("#font-result"))
        self.assertRegex(self.text("#font-hex"), r"^0000  [0-9A-F]{2}( [0-9A-F]{2})*")
        self.assertIn("k4_demo_4x6", self.text("#status"))

    def test_08_a_notification_flood_is_kept_whole_and_few_rows_are_drawn(self):
        self.el("[data-tab=console]").click()
        total = int(self.app.run("return document.querySelector('[data-pane=console] [data-total]').dataset.total"))
        count = 5000
        # How long the page's main thread is held: the gaps of a 10 ms timer chain.
        self.app.run("""window.__gaps = []; let last = performance.now();
            const loop = () => { const t = performance.now(); window.__gaps.push(t - last); last = t;
                                 if (window.__gaps.length < 3000) setTimeout(loop, 10); };
            setTimeout(loop, 10);""")
        self.app.run("const s = window.__k4sync.scheduler; s.frames = 0; s.busyMs = 0; s.maxMs = 0;"
                     "window.__countText = document.querySelector('[data-total]').firstChild;"
                     "window.__rows = [...document.querySelectorAll('#console-log .e')];"
                     "window.__rowTexts = window.__rows.map((r) => [...r.children].map((c) => c.firstChild));")
        started = time.monotonic()
        self.assertEqual(self.bluez.mock.Burst(K4_PATH, "data", dbus.UInt32(count), dbus.UInt32(20)), count)
        self.assertTrue(self.bluez.mock.Notify(K4_PATH, "data", dbus.ByteArray(b"END!")))
        want = total + count + 1
        self.app.wait_for(f"Number(document.querySelector('[data-total]').dataset.total) >= {want}", timeout=60)
        drained = time.monotonic() - started
        probe = time.monotonic()
        self.app.run("return 1")
        gaps = self.app.run("const g = window.__gaps.slice().sort((a, b) => a - b);"
                            "return [g[g.length >> 1], g[g.length - 1]];")
        frames = self.app.run("const s = window.__k4sync.scheduler; return [s.frames, s.busyMs, s.maxMs];")
        print(f"\n  {count} notifications shown in {drained:.2f} s; page held for median {gaps[0]:.0f} ms, "
              f"longest {gaps[1]:.0f} ms; {frames[0]} renders took {frames[1]:.0f} ms in all, the longest "
              f"{frames[2]:.0f} ms; a script round trip after: {(time.monotonic() - probe) * 1000:.0f} ms",
              file=sys.stderr)
        # Every line is kept (the console keeps the last 100,000 notifications).
        self.assertEqual(self.app.run("const c = document.querySelector('[data-kept]'); return c.dataset.kept === c.dataset.total"), True)
        # The count changes inside its own text node on every frame: a new node each time left every
        # old count in WebKit's cache of laid-out text, which grew the web process through a stream.
        # A stream's count is written at most once a second while the list stands still: wait for the words to catch up.
        self.app.wait_for("(c => c.textContent.replaceAll(',', '').includes(c.dataset.total))(document.querySelector('[data-total]'))")
        self.assertEqual(self.app.run("const c = document.querySelector('[data-total]');"
                                      "return [c.firstChild === window.__countText, c.childNodes.length,"
                                      " c.textContent.replaceAll(',', '').includes(c.dataset.total)];"),
                         [True, 1, True])
        # So do the rows: the same rows in the same order, each column with the text node it had
        # (rows taken out of the page left their text in that cache the same way).
        self.assertEqual(self.app.run("""const now = [...document.querySelectorAll('#console-log .e')];
            return [window.__rows.length > 0, window.__rows.every((r, i) => now[i] === r),
                    window.__rows.every((r, i) => [...r.children].every((c, j) => c.firstChild === window.__rowTexts[i][j]
                                                                             && c.childNodes.length === 1))];"""),
                         [True, True, True])
        self.assertLess(self.app.run("return document.querySelectorAll('#console-log .e').length"), 100)
        last = self.app.run("""return [...document.querySelectorAll('#console-log .e:not([data-idle])')]
            .sort((a, b) => parseFloat(a.style.top) - parseFloat(b.style.top)).at(-1).querySelector('.mono').textContent""")
        self.assertTrue(last.startswith("45 4E 44 21"), f"the newest entry is not in sight: {last}")
        self.shot("8-flood")

    def test_09_link_loss_shows_as_lost_and_ends_a_running_upload(self):
        self.el("[data-tab=upload]").click()
        self.bluez.mock.SetFault(K4_PATH, "write_delay_ms", dbus.Int32(40, variant_level=1))
        # The upload sends the file chosen in the dialog cases, which run on X11 only; on Wayland
        # the loss alone is shown.
        uploading = not self.env.wayland
        try:
            if uploading:
                run = int(self.app.run("return document.getElementById('upload-state').dataset.run"))
                self.el("#upload-start").click()
                self.app.wait_for(f"Number(document.getElementById('upload-state').dataset.run) > {run}"
                                  " && Number(document.getElementById('upload-progress').dataset.percent) >= 2", timeout=30)
            self.bluez.mock.DropLink(K4_PATH)
            self.app.wait_for("document.querySelector('#conn-state').dataset.phase === 'lost'", timeout=15)
            self.assertNotEqual(self.text("#conn-reason"), "")
            self.app.wait_for("document.getElementById('battery').dataset.unknown !== undefined")
            if uploading:
                self.app.wait_for("document.getElementById('upload-state').dataset.state === 'failed'")
                # The write in flight is refused by the loss itself, or the loss is seen first.
                self.assertRegex(self.text("#upload-state"), "连接已断开|未被接受")
                self.app.wait_for("document.getElementById('upload-screen').textContent === ''")
            self.shot("9-lost")
        finally:
            self.bluez.mock.SetFault(K4_PATH, "write_delay_ms", dbus.Int32(0, variant_level=1))

    def test_10_after_a_restart_the_last_device_is_offered_and_a_failure_is_explained(self):
        self.app.close()
        type(self).app = self.env.launch()
        self.app.wait_for("document.getElementById('last-device') && document.getElementById('last-device').dataset.state === 'offer'")
        self.assertIn(K4_NAME, self.text("#last-device"))
        self.shot("10-restart-offer")
        list_top = "return document.getElementById('device-list').getBoundingClientRect().top"
        top = self.app.run(list_top)
        phase = "document.querySelector('#conn-state').dataset.phase"
        # The remembered device is first looked for (this run of the application has not heard it).
        settled = f"!['idle', 'seeking', 'connecting'].includes({phase})"
        self.bluez.mock.SetFault(K4_PATH, "connect_fail", dbus.String("le-connection-abort-by-local", variant_level=1))
        try:
            self.el("#last-device-connect").click()
            self.app.wait_for(settled, timeout=20)
            self.assertEqual(self.app.run(f"return {phase}"), "failed")
            self.assertIn("连接失败", self.text("#conn-reason"))
            # The reason appeared and the device list did not move under the pointer.
            self.assertEqual(self.app.run(list_top), top)
            self.shot("10-connect-failed")
        finally:
            self.bluez.mock.SetFault(K4_PATH, "connect_fail", dbus.String("", variant_level=1))
        # After the failure the connection card's 重新连接 is the one control for this device.
        self.assertFalse(self.el("#last-device-connect").is_displayed())
        self.el("#reconnect").click()
        self.app.wait_for(f"{phase} === 'connecting'")
        self.app.wait_for(settled, timeout=20)
        self.assertEqual(self.app.run(f"return {phase}"), "ready", self.text("#conn-reason"))
        self.el("#disconnect").click()
        self.app.wait_for(f"{phase} === 'disconnected'")

    def test_11_scanning_with_the_radio_off_says_so(self):
        self.bluez.mock.SetPowered("hci0", False)
        try:
            # The application learns of the switch-off through BlueZ's signals; until then a scan
            # may still start, so stop it and ask again.
            for _ in range(20):
                self.el("#scan-toggle").click()
                self.app.wait_for("!document.getElementById('scan-toggle').disabled")
                if "蓝牙未开启" in self.text("#status"):
                    break
                if self.text("#scan-toggle") == "停止扫描":
                    self.el("#scan-toggle").click()
                    self.app.wait_for("document.getElementById('scan-toggle').textContent === '开始扫描'")
                time.sleep(0.2)
            self.assertEqual(self.app.run("return document.getElementById('status').dataset.level"), "error")
            self.assertIn("蓝牙未开启，请先打开系统蓝牙", self.text("#status"))
            self.assertEqual(self.text("#scan-toggle"), "开始扫描")
            self.shot("11-radio-off")
        finally:
            self.bluez.mock.SetPowered("hci0", True)

    def test_12_odd_event_bodies_do_not_break_the_page(self):
        # Delivered the way the host delivers native events, so they take the page's real path.
        if not self.app.run("return typeof window.__k4deliver === 'function'"):
            self.skipTest("the host delivers events differently")
        self.el("[data-tab=console]").click()
        self.app.run("""window.__errors = [];
            window.addEventListener('error', (e) => window.__errors.push(String(e.message)));
            window.addEventListener('unhandledrejection', (e) => window.__errors.push(String(e.reason)));""")
        odd = [
            ["onScanResult", None], ["onScanResult", {"id": 5}], ["onScanResult", {"id": "", "name": "x"}],
            ["onScanResult", {"id": "ODD-1", "name": {"a": 1}, "rssi": "strong"}],
            ["onConnectionState", {}], ["onConnectionState", {"connected": "yes", "id": 3}],
            ["onNotify", {"channel": "toString", "base64": "@@@"}], ["onNotify", {"channel": 7}],
            ["onNotify", {"channel": "battery", "base64": "ZQ=="}],
            ["onLog", {"message": 42}], ["onLog", {}], ["onLog", None],
        ]
        self.app.run("window.__k4deliver(arguments[0]);", [["PavluneBle", name, body] for name, body in odd])
        self.app.wait_for("[...document.querySelectorAll('#device-list li[data-id]')].some(li => li.dataset.id === 'ODD-1')")
        self.assertEqual(self.app.run("""const li = document.querySelector('#device-list li[data-id="ODD-1"]');
            return [li.querySelector('.name').textContent, li.querySelector('.rssi').textContent];"""),
            ["PV_K4", "— dBm"])
        self.app.wait_for("[...document.querySelectorAll('#console-log .e')].some(e => e.textContent.includes('无法解码的通知（toString）'))")
        self.assertEqual(self.app.run("return document.querySelector('#conn-state').dataset.phase"), "disconnected")
        self.assertNotEqual(self.text("#battery-level"), "101%", "a battery byte above 100 is not a level")
        self.assertEqual(self.app.run("return window.__errors"), [])
        self.el("#scan-toggle").click()
        self.app.wait_for("document.getElementById('scan-toggle').textContent === '停止扫描'")


if __name__ == "__main__":
    unittest.main()
