#!/usr/bin/python3
"""Everyday paths through the interface, as a person takes them: the wallpaper stays drawn when its
panel comes back and its bytes can be sent; the remembered device is found and connected after a
restart; a lost link mid-upload is reconnected and the upload resumed; the console scrolled by the
wheel stays put while lines arrive; everything reachable by keyboard alone; the texts in English
with glossed native messages; Ctrl+W and Ctrl+Q."""

import base64
import os
import random
import sys
import time
import unittest

import dbus
from selenium.webdriver.common.action_chains import ActionChains
from selenium.webdriver.common.actions.wheel_input import ScrollOrigin
from selenium.webdriver.common.keys import Keys
from selenium.webdriver.support.ui import Select

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from uikit import (K4_NAME, K4_PATH, SHOTS, FakeBluez, SessionTest, connect_by_scan, open_session, pick_file,  # noqa: E402
                   pixel_at, png, settle)
import k4e2e  # noqa: E402

PHASE = "document.querySelector('#conn-state').dataset.phase"
RED, BLUE = (255, 0, 0), (0, 0, 255)


class Everyday(SessionTest):
    @classmethod
    def setUpClass(cls):
        cls.big = bytes(random.Random(7).randrange(256) for _ in range(48 * 1024))
        open_session(cls, {"halves.png": png(480, 224, lambda x, y: RED if x < 240 else BLUE), "big.bin": cls.big})

    def text(self, css):
        return self.js("const e = document.querySelector(arguments[0]); return e ? e.textContent : null;", css)

    def click(self, css):
        self.js("document.querySelector(arguments[0]).click()", css)

    def connect_by_scan(self):
        connect_by_scan(self.app)

    def writes(self, kind="data"):
        return self.bluez.mock.Writes(K4_PATH, kind)

    def test_1_the_wallpaper_is_drawn_again_when_its_panel_comes_back(self):
        self.click("[data-tab=wallpaper]")
        pick_file(self.env, self.app, "#wallpaper-pick", os.path.join(self.files, "halves.png"))
        self.app.wait_for("document.getElementById('wallpaper-preview').dataset.name === 'halves.png'")
        self.click("[data-tab=console]")
        settle(self.app)
        self.click("[data-tab=wallpaper]")
        settle(self.app)
        shot = os.path.join(SHOTS, "everyday-wallpaper-again.png")
        self.app.screenshot(shot)
        # What reaches the screen, not what the canvas holds: a canvas that is not repainted shows white.
        for css in ("#wallpaper-1x", "#wallpaper-3x"):
            r = self.js("const r = document.querySelector(arguments[0]).getBoundingClientRect();"
                        "return [r.left, r.top, r.width, r.height];", css)
            left, top, width, height = r
            self.assertEqual(pixel_at(shot, left + width * 0.25, top + height / 2), RED, css)
            self.assertEqual(pixel_at(shot, left + width * 0.75, top + height / 2), BLUE, css)
        self.assertIn("240 × 112", self.text("#wallpaper-fit"))

    def test_2_the_remembered_device_is_looked_for_and_connected_after_a_restart(self):
        self.connect_by_scan()
        self.click("#disconnect")
        self.app.wait_for(f"{PHASE} === 'disconnected'")
        # The console's channel, format and filters and the preview's zoom come back after the restart.
        chosen = """return [document.getElementById('console-target').value, document.getElementById('console-format').value,
            [...document.querySelectorAll('[data-filter]')].filter(b => !b.checked).map(b => b.dataset.filter).join(),
            document.getElementById('wallpaper-zoom').value]"""
        self.js("""const pick = (id, v) => { const s = document.getElementById(id); s.value = v; s.dispatchEvent(new Event('change')); };
            pick('console-target', 'ota'); pick('console-format', 'base64'); pick('wallpaper-zoom', '2');
            document.querySelector('[data-filter=battery]').click();""")
        self.assertEqual(self.js(chosen), ["ota", "base64", "battery", "2"])
        stored = "return await NativeModules.PavlunePlatform.storageGet('k4sync.console.filters')"
        deadline = time.monotonic() + 10
        while self.app.call(stored).get("value") != "rxtx,ota,log,tx" and time.monotonic() < deadline:
            time.sleep(0.1)
        self.app.close()
        type(self).app = self.env.launch()
        self.app.wait_for("!document.getElementById('last-device-connect').hidden")
        self.app.wait_for("document.getElementById('wallpaper-zoom').value === '2'")
        self.assertEqual(self.js(chosen), ["ota", "base64", "battery", "2"])
        self.assertEqual(self.js("return window.__k4sync.console.shown.has('battery')"), False)
        self.js("""const pick = (id, v) => { const s = document.getElementById(id); s.value = v; s.dispatchEvent(new Event('change')); };
            pick('console-target', 'rxtx-resp'); pick('console-format', 'hex'); pick('wallpaper-zoom', '3');
            document.querySelector('[data-filter=battery]').click();""")
        # Record every phase the link passes through: the search may be shorter than a frame.
        self.js("window.__phases = []; const l = window.__k4sync.link; l.onChange(() => window.__phases.push(l.phase));"
                "window.__said = []; const s = document.getElementById('status');"
                "new MutationObserver(() => window.__said.push(s.textContent)).observe(s, {childList: true, subtree: true, characterData: true});")
        self.click("#last-device-connect")
        self.app.wait_for(f"{PHASE} === 'ready'", timeout=30)
        self.assertIn("seeking", self.js("return window.__phases"))
        # The radio's own lines while the search's scan starts go to the console; the status line
        # keeps telling what the user asked for, then how it went.
        said = self.js("return window.__said")
        logs = self.js("return window.__k4sync.console.log.kept().filter(e => e.kind === 'log').map(e => e.text)")
        self.assertEqual(said[0], f"正在寻找 {K4_NAME}…")
        self.assertEqual(said[-1], f"{K4_NAME} 已就绪")
        self.assertEqual([t for t in said if t in logs], [], "a native line took the status line")
        self.assertEqual(self.text("#scan-toggle"), "开始扫描", "the scan started for the search stops")
        self.assertTrue(self.js("return document.getElementById('last-device-connect').hidden"), "no 连接 while connected")
        self.assertIn("已连接", self.js("return document.querySelector('#last-device h2').dataset.note"))
        self.click("#disconnect")
        self.app.wait_for(f"{PHASE} === 'disconnected'")

        # A device that is not around: the search can be cancelled, and ends in a message by itself.
        self.js("const l = window.__k4sync.link; l.seekMs = 1500;"
                "l.lastDevice = {id: 'DEADBEEF-0000-5000-8000-000000000000', name: 'PV_K4-GONE'}; l.changed();")
        self.click("#last-device-connect")
        self.app.wait_for(f"{PHASE} === 'seeking'")
        self.assertEqual(self.text("#last-device-connect"), "取消")
        self.click("#last-device-connect")
        self.app.wait_for(f"{PHASE} === 'idle'")
        self.click("#last-device-connect")
        self.app.wait_for(f"{PHASE} === 'notfound'", timeout=15)
        self.assertIn("没有找到 PV_K4-GONE", self.text("#conn-reason"))
        self.assertEqual(self.js("return document.getElementById('status').dataset.level"), "error")
        settle(self.app)
        self.app.screenshot(os.path.join(SHOTS, "everyday-not-found.png"))

    def test_3_a_lost_link_mid_upload_is_reconnected_and_the_upload_resumed(self):
        self.connect_by_scan()
        self.click("[data-tab=upload]")
        pick_file(self.env, self.app, "#upload-pick", os.path.join(self.files, "big.bin"))
        self.app.wait_for("document.getElementById('upload-file').textContent.startsWith('big.bin')")
        self.js("const c = document.getElementById('upload-chunk'); c.value = '200'; c.dispatchEvent(new Event('change'));")
        Select(self.app.driver.find_element("css selector", "#upload-channel")).select_by_value("rxtx-resp")
        before = len(self.writes())
        self.bluez.mock.SetFault(K4_PATH, "write_delay_ms", dbus.Int32(30, variant_level=1))
        # The link would come back by itself (e2e.ui.legible covers that); here the user brings it back.
        self.js("window.__k4sync.link.autoReconnect = false")
        try:
            self.click("#upload-start")
            self.app.wait_for("document.getElementById('upload-figures').dataset.remaining !== ''", timeout=30)
            self.assertRegex(self.text("#upload-figures"), r"剩余约 \d+")
            self.assertEqual(self.js("return document.getElementById('upload-progress').getAttribute('role')"), "progressbar")
            self.bluez.mock.DropLink(K4_PATH)
            self.app.wait_for(f"{PHASE} === 'lost'", timeout=15)
            self.app.wait_for("document.getElementById('upload-state').dataset.state === 'failed'")
        finally:
            self.bluez.mock.SetFault(K4_PATH, "write_delay_ms", dbus.Int32(0, variant_level=1))
        self.assertEqual(self.js("return document.getElementById('upload-progress').dataset.state"), "failed")
        bar = self.js("return getComputedStyle(document.querySelector('#upload-progress > div')).backgroundColor")
        self.assertEqual(bar, "rgb(234, 91, 91)", "the bar turns to the failure colour")
        settle(self.app)
        self.app.screenshot(os.path.join(SHOTS, "everyday-lost-upload.png"))
        offset = int(self.js("return document.getElementById('upload-resume').dataset.offset"))
        self.assertTrue(0 < offset < len(self.big) and offset % 200 == 0, offset)
        first_run = b"".join(bytes(w) for w in self.writes()[before:])
        self.assertEqual(first_run[:offset], self.big[:offset])

        # 重新连接 is offered in the device column and in the panel the user is looking at.
        self.assertFalse(self.js("return document.getElementById('reconnect').hidden"))
        self.click("#upload-reconnect")
        self.app.wait_for(f"{PHASE} === 'ready'", timeout=30)
        self.js("window.__k4sync.link.autoReconnect = true")
        resumed_from = len(self.writes())
        self.click("#upload-resume")
        self.app.wait_for("document.getElementById('upload-state').dataset.state === 'done'", timeout=60)
        self.assertEqual(b"".join(bytes(w) for w in self.writes()[resumed_from:]), self.big[offset:])
        self.assertEqual(self.js("return document.getElementById('upload-progress').getAttribute('aria-valuenow')"), "100")

    def test_6_the_wallpaper_is_sent_as_its_converted_bytes(self):
        self.connect_by_scan()
        self.click("[data-tab=wallpaper]")
        pick_file(self.env, self.app, "#wallpaper-pick", os.path.join(self.files, "halves.png"))
        self.app.wait_for("document.getElementById('wallpaper-preview').dataset.name === 'halves.png'")
        self.app.wait_for("!document.getElementById('wallpaper-send').disabled")
        # A real click: the page may write the clipboard only while handling one.
        self.app.driver.find_element("css selector", "#wallpaper-copy").click()
        self.app.wait_for("document.getElementById('status').textContent.includes('PNG')")
        self.assertEqual(self.js("return document.getElementById('status').dataset.level"), "ok")
        self.assertIn("107,520", self.text("#wallpaper-send"))
        Select(self.app.driver.find_element("css selector", "#wallpaper-channel")).select_by_value("ota")
        chunk = int(self.js("return document.getElementById('upload-chunk').value"))
        before = len(self.writes("ota"))
        # Sent from the wallpaper panel itself, with its progress there: the Upload panel is left alone.
        self.click("#wallpaper-send")
        self.app.wait_for("document.getElementById('wallpaper-send-state').dataset.state === 'done'", timeout=60)
        self.assertEqual(self.js("return document.querySelector('[role=tab][aria-selected=true]').dataset.tab"), "wallpaper")
        sent = [bytes(w) for w in self.writes("ota")[before:]]
        # The converted pixels as the preview holds them (opaque, so they read back unchanged).
        converted = base64.b64decode(self.js(
            "const d = document.getElementById('wallpaper-1x').getContext('2d').getImageData(0, 0, 240, 112).data;"
            "let s = ''; for (const b of d) s += String.fromCharCode(b); return btoa(s);"))
        self.assertEqual(len(converted), 107520)
        self.assertEqual(b"".join(sent), converted)
        # The picture was red on the left and blue on the right.
        self.assertEqual((sent[0][:4], converted[-4:]), (bytes([255, 0, 0, 255]), bytes([0, 0, 255, 255])))
        self.assertEqual({len(w) for w in sent[:-1]}, {chunk})

    def test_7_keyboard_alone_scans_connects_and_sends(self):
        self.click("#disconnect")
        self.app.wait_for(f"{PHASE} === 'disconnected'")
        if self.text("#scan-toggle") == "停止扫描":
            self.click("#scan-toggle")
            self.app.wait_for("document.getElementById('scan-toggle').textContent === '开始扫描'")
        self.js("document.activeElement && document.activeElement.blur()")
        self.tab_to("#scan-toggle")
        self.keys(Keys.ENTER)
        self.app.wait_for(f"[...document.querySelectorAll('#device-list .name')].some(e => e.textContent === '{K4_NAME}')")
        self.tab_to("#device-list .device-connect")
        self.assertEqual(self.js("return document.activeElement.getAttribute('aria-label')"), f"连接 {K4_NAME}")
        self.keys(Keys.ENTER)
        self.app.wait_for(f"{PHASE} === 'ready'", timeout=20)
        # The tab list is one Tab stop; arrows, Home and End move the selection and show the panel.
        self.tab_to("[role=tab][aria-selected=true]")
        selected = "return document.querySelector('[role=tab][aria-selected=true]').dataset.tab"
        for key, want in ((Keys.HOME, "console"), (Keys.ARROW_RIGHT, "upload"), (Keys.END, "fonts"),
                          (Keys.ARROW_RIGHT, "console"), (Keys.ARROW_LEFT, "fonts"), (Keys.HOME, "console")):
            self.keys(key)
            self.assertEqual(self.js(selected), want)
            self.assertEqual(self.js("return document.activeElement.dataset.tab"), want)
        self.assertEqual(self.js("return [...document.querySelectorAll('[role=tab]')].filter(t => t.tabIndex === 0).length"), 1)
        self.assertEqual(self.js("return document.getElementById('pane-console').getAttribute('aria-labelledby')"), "tab-console")
        self.tab_to("#console-input")
        before = len(self.writes())
        self.keys("4B 34")
        self.keys(Keys.ENTER)
        self.app.wait_for("document.querySelectorAll('#console-log .e[data-kind=tx]').length > 0")
        deadline = time.monotonic() + 10
        while len(self.writes()) == before and time.monotonic() < deadline:
            time.sleep(0.1)
        self.assertEqual(bytes(self.writes()[-1]), b"K4")
        # Ctrl+plus zooms the whole interface and the zoom is stored (the next launch restores it).
        ActionChains(self.app.driver).key_down(Keys.CONTROL).send_keys("=").key_up(Keys.CONTROL).perform()
        self.app.wait_for("document.documentElement.dataset.zoom === '1.15'")
        self.assertEqual(self.app.call("return await NativeModules.PavlunePlatform.storageGet('k4sync.zoom')")["value"], "1.15")

    def keys(self, *keys):
        ActionChains(self.app.driver).send_keys(*keys).perform()

    def tab_to(self, css, limit=60):
        """Presses Tab until the focused element matches `css`: it must be reachable by keyboard."""
        for _ in range(limit):
            self.keys(Keys.TAB)
            if self.js("return document.activeElement && document.activeElement.matches(arguments[0])", css):
                return
        self.fail(f"{css} is not reachable with Tab")

    def still(self, css):
        """The scroll offset of the box `css` once it has stopped moving: a wheel turn scrolls it
        smoothly, in an animation that takes longer on a slow machine than any fixed wait."""
        outcome = self.app.call("""const box = document.querySelector(args[0]);
            let last = box.scrollTop, same = 0;
            for (let frames = 0; same < 10; frames++) {
              if (frames > 600) throw new Error('it kept scrolling');
              await new Promise((r) => requestAnimationFrame(r));
              same = box.scrollTop === last ? same + 1 : 0;
              last = box.scrollTop;
            }
            return last;""", css)
        self.assertTrue(outcome["ok"], outcome)
        return outcome["value"]

    def test_8_the_console_stays_where_the_wheel_put_it_and_follows_again_from_the_bottom(self):
        # The console's box is scrolled by the page itself: a wheel turned over it moves it, lines
        # that arrive meanwhile leave it where it was put, and back at the bottom it follows again.
        self.click("[data-tab=console]")
        add = "for (let i = 0; i < arguments[0]; i++) window.__k4sync.console.addLog(arguments[1] + ' ' + i)"
        where = "const l = document.getElementById('console-log'); return [l.scrollTop, l.scrollHeight - l.clientHeight];"
        at_bottom = "(l => l.scrollHeight - l.clientHeight - l.scrollTop < 2)(document.getElementById('console-log'))"
        self.js(add, 300, "before")
        self.app.wait_for(at_bottom)
        box = self.app.driver.find_element("id", "console-log")
        ActionChains(self.app.driver).scroll_from_origin(ScrollOrigin.from_element(box), 0, -400).perform()
        self.app.wait_for(f"!({at_bottom})")
        put = self.still("#console-log")
        self.js(add, 50, "meanwhile")
        settle(self.app)
        top, bottom = self.js(where)
        self.assertEqual(top, put)
        self.assertGreater(bottom - top, 300)
        ActionChains(self.app.driver).scroll_from_origin(ScrollOrigin.from_element(box), 0, 100000).perform()
        self.app.wait_for(at_bottom)
        self.still("#console-log")
        self.js(add, 50, "after")
        # The rows are drawn in the next frame: the newest line comes into view with the box at the bottom.
        self.app.wait_for("document.getElementById('console-log').textContent.includes('after 49')")
        self.app.wait_for(at_bottom)

    def test_9_ctrl_w_closes_the_window_and_ctrl_q_quits(self):
        for key in ("ctrl+w", "ctrl+q"):
            self.env.press_keys(self.app.main_window(), key)
            deadline = time.monotonic() + 15
            while self.app.is_running() and time.monotonic() < deadline:
                time.sleep(0.1)
            self.assertFalse(self.app.is_running(), f"{key} did not end the application")
            self.app.close()
            if key == "ctrl+w":
                type(self).app = self.env.launch()
                self.app.wait_for("window.__k4sync !== undefined")
                self.app.wait_for("document.documentElement.dataset.zoom === '1.15'")
                ActionChains(self.app.driver).key_down(Keys.CONTROL).send_keys("0").key_up(Keys.CONTROL).perform()
                self.app.wait_for("document.documentElement.dataset.zoom === '1'")


class English(unittest.TestCase):
    """Another locale: the texts are English, native messages come as they are with a gloss."""

    def test_texts_are_english_and_native_messages_are_glossed(self):
        bluez = FakeBluez()
        try:
            extra = {"LANG": "en_US.UTF-8", "DBUS_SYSTEM_BUS_ADDRESS": bluez.address}
            with k4e2e.Environment(extra_env=extra) as env, env.launch() as app:
                app.wait_for("window.__k4sync !== undefined")
                settle(app)
                self.assertEqual(app.run("return document.documentElement.lang"), "en")
                self.assertEqual(app.run("return [...document.querySelectorAll('[role=tab]')].map(t => t.textContent)"),
                                 ["Console", "Upload", "Wallpaper", "Text", "Fonts"])
                self.assertEqual(app.run("return document.getElementById('scan-toggle').textContent"), "Scan")
                # At the minimum size (in English, the longer texts) no panel overflows sideways and the
                # console's filter row stays on one line.
                window = str(app.main_window())
                env.run(["xdotool", "windowsize", "--sync", window, "840", "580"])
                app.wait_for("innerWidth === 840")
                # The longest count: six-digit figures with a filter off ("60,000 of 100,000 lines").
                app.run("""const c = window.__k4sync.console;
                    for (let i = 0; i < 40000; i++) c.addNotify({channel: 'rxtx', base64: 'AAAA'});
                    for (let i = 0; i < 60000; i++) c.addLog('line ' + i);
                    document.querySelector('[data-filter=rxtx]').click();""")
                for tab in ("console", "upload", "wallpaper", "text", "fonts"):
                    app.run("window.__k4sync.tabs.select(arguments[0])", tab)
                    settle(app)
                    wide = app.run("""return [...document.querySelectorAll('.app, .side, .pane[data-active], .topbar, .tabs')]
                        .filter(e => e.scrollWidth > e.clientWidth + 1).map(e => e.className || e.id)""")
                    self.assertEqual(wide, [], tab)
                    # No text is cut short, but for device ids in the list (whole in the link's card)
                    # and console lines (whole when copied).
                    cut = app.run("""return [...document.querySelectorAll('body *')].filter(e => e.offsetParent
                        && getComputedStyle(e).textOverflow === 'ellipsis' && e.scrollWidth > e.clientWidth + 1
                        && !e.matches('.devices .id, .log .e .mono, .log .e .txt')).map(e => e.textContent)""")
                    self.assertEqual(cut, [], tab)
                count = app.run("const c = document.querySelector('.filters .num'); return [c.textContent, c.dataset.shown, c.dataset.kept]")
                self.assertGreaterEqual(int(count[1]), 60000)
                self.assertEqual(count[0], f"{int(count[1]):,} of {int(count[2]):,} lines")
                rows = app.run("""const r = document.querySelector('.filters'); return [r.offsetHeight,
                    Math.max(...[...r.children].map(c => c.offsetHeight))]""")
                self.assertLessEqual(rows[0], rows[1] + 2, "the filter row wraps")
                bluez.mock.SetPowered("hci0", False)
                for _ in range(20):
                    app.run("document.getElementById('scan-toggle').click()")
                    app.wait_for("!document.getElementById('scan-toggle').disabled")
                    if "蓝牙未开启" in app.run("return document.getElementById('status').textContent"):
                        break
                    if app.run("return document.getElementById('scan-toggle').textContent") == "Stop scanning":
                        app.run("document.getElementById('scan-toggle').click()")
                        app.wait_for("document.getElementById('scan-toggle').textContent === 'Scan'")
                    time.sleep(0.2)
                self.assertEqual(app.run("return document.getElementById('status').textContent"),
                                 "Cannot scan: 蓝牙未开启，请先打开系统蓝牙 (Bluetooth is off; turn it on first)")
        finally:
            bluez.close()


if __name__ == "__main__":
    unittest.main()
