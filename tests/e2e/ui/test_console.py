#!/usr/bin/python3
"""The console as a developer keeps it open: the real application under Xvfb against the fake
BlueZ with a simulated K4 (echoing data writes), driven through WebKitWebDriver. The cases run in
order on one session: pinned to the newest line, whole rows, sent lines with their outcome, the
history after an upload, search, and Save as… through the real GTK save dialog."""

import os
import random
import sys
import time
import unittest

import dbus
from selenium.webdriver.common.by import By
from selenium.webdriver.support.ui import Select

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from uikit import K4_NAME, K4_PATH, SHOTS, SessionTest, open_session, pick_file, settle  # noqa: E402
import k4e2e  # noqa: E402

needs_x11 = unittest.skipIf(k4e2e.default_display_server() == "wayland",
                            "types into windows with xdotool (X11 only)")
SAVE_DIALOG = "^(另存为|Save as)$"

# Whether the newest line the filters show is drawn in a row that lies wholly inside the list.
NEWEST_IN_SIGHT = """(() => {
  const c = window.__k4sync.console;
  const n = c.log.shown();
  if (!n) return false;
  const newest = c.log.slice(n - 1, 1)[0];
  const row = c.rows.find((r) => r.ref === newest && !r.hasAttribute('data-idle'));
  if (!row) return false;
  const box = c.list.getBoundingClientRect(), r = row.getBoundingClientRect();
  return r.top >= box.top - 1 && r.bottom <= box.bottom + 1;
})()"""
TOTAL = "Number(document.querySelector('[data-total]').dataset.total)"


class Console(SessionTest):
    @classmethod
    def setUpClass(cls):
        rnd = random.Random(30)
        cls.upload = bytes(rnd.randrange(256) for _ in range(300 * 1024))
        open_session(cls, {"upload.bin": cls.upload})

    def el(self, css):
        return self.app.driver.find_element(By.CSS_SELECTOR, css)

    def shot(self, name):
        settle(self.app)
        self.app.screenshot(os.path.join(SHOTS, "console-" + name + ".png"))

    def notify(self, value):
        before = int(self.js(f"return {TOTAL}"))
        self.assertTrue(self.bluez.mock.Notify(K4_PATH, "data", dbus.ByteArray(value)))
        self.app.wait_for(f"{TOTAL} > {before}")

    def burst(self, count):
        before = int(self.js(f"return {TOTAL}"))
        self.assertEqual(self.bluez.mock.Burst(K4_PATH, "data", dbus.UInt32(count), dbus.UInt32(20)), count)
        self.app.wait_for(f"{TOTAL} >= {before + count}", timeout=60)

    def send(self, target, hex_text):
        Select(self.el("#console-target")).select_by_value(target)
        Select(self.el("#console-format")).select_by_value("hex")
        self.el("#console-input").clear()
        self.el("#console-input").send_keys(hex_text)
        # Send waits for input it can send, as a person waits for the button to light up.
        self.app.wait_for("!document.getElementById('console-send').disabled")
        self.el("#console-send").click()
        self.app.wait_for("window.__k4sync.console.log.kept().filter(e => e.kind === 'tx').at(-1).state !== 'pending'", timeout=20)
        return self.js("return window.__k4sync.console.log.kept().filter(e => e.kind === 'tx').at(-1)")

    def test_01_connected_with_the_console_shown(self):
        self.el("#scan-toggle").click()
        self.app.wait_for(f"[...document.querySelectorAll('#device-list .name')].some(e => e.textContent === '{K4_NAME}')")
        self.js("""[...document.querySelectorAll('#device-list li')]
            .find(li => li.querySelector('.name').textContent === arguments[0]).querySelector('.device-connect').click();""", K4_NAME)
        self.app.wait_for("document.querySelector('#conn-state').dataset.phase === 'ready'", timeout=30)
        self.el("[data-tab=console]").click()

    def test_02_the_newest_line_stays_in_sight_across_a_resize_and_a_zoom_step_and_after_jump_to_newest(self):
        self.burst(300)
        self.app.wait_for(NEWEST_IN_SIGHT)
        window = str(self.app.main_window())
        # Smaller, then larger: the list loses and gains rows without a line arriving.
        for width, height in ((900, 600), (1080, 760)):
            self.env.run(["xdotool", "windowsize", "--sync", window, str(width), str(height)])
            self.app.wait_for(f"innerHeight === {height}")
            self.app.wait_for(NEWEST_IN_SIGHT)
        self.env.press_keys(window, "ctrl+plus")
        self.app.wait_for("document.documentElement.dataset.zoom !== '1'")
        self.app.wait_for(NEWEST_IN_SIGHT)
        self.shot("pinned-zoomed")
        self.env.press_keys(window, "ctrl+0")
        self.app.wait_for("document.documentElement.dataset.zoom === '1'")
        self.app.wait_for(NEWEST_IN_SIGHT)
        # Another panel and back.
        self.el("[data-tab=upload]").click()
        self.burst(4)
        self.el("[data-tab=console]").click()
        self.app.wait_for(NEWEST_IN_SIGHT)

        # Scrolled away, the view stays put and counts what came since; "jump to newest" follows again.
        self.js("document.getElementById('console-log').scrollTop = 0")
        self.app.wait_for("document.getElementById('console-log').dataset.pinned === 'false'")
        self.burst(7)
        self.app.wait_for("Number(document.getElementById('console-jump').dataset.unseen) >= 7")
        self.assertFalse(self.js(f"return {NEWEST_IN_SIGHT}"))
        self.assertEqual(self.js("return document.getElementById('console-log').scrollTop"), 0)
        self.shot("scrolled-away")
        self.el("#console-jump").click()
        self.app.wait_for(NEWEST_IN_SIGHT)
        self.burst(3)
        self.app.wait_for(NEWEST_IN_SIGHT)
        self.assertTrue(self.js("return document.getElementById('console-jump').hidden"))

        # Paused, the view holds still while the lines keep being recorded.
        self.el("#console-pause").click()
        self.app.wait_for("document.getElementById('console-pause').getAttribute('aria-pressed') === 'true'")
        before = self.js("return window.__k4sync.console.count")
        self.burst(5)
        self.app.wait_for("Number(document.getElementById('console-jump').dataset.unseen) === 5")
        self.assertEqual(self.js("return window.__k4sync.console.count"), before)
        self.el("#console-pause").click()
        self.app.wait_for(NEWEST_IN_SIGHT)

    def test_03_an_expanded_row_shows_every_byte(self):
        for size in (128, 300):
            payload = bytes((i * 7 + size) & 0xFF for i in range(size))
            self.notify(payload)
            self.app.wait_for(NEWEST_IN_SIGHT)
            self.js("""const c = window.__k4sync.console; const newest = c.log.slice(c.log.shown() - 1, 1)[0];
                c.rows.find((r) => r.ref === newest).click();""")
            self.app.wait_for("!document.getElementById('console-detail').hidden")
            hex_text = self.js("return document.getElementById('console-detail-hex').textContent")
            self.assertEqual(bytes.fromhex(hex_text), payload)
            self.assertIn(f"{size} 字节", self.js("return document.getElementById('console-detail').textContent"))
        # The row itself is cut after 128 bytes and says how many more there are; selected and
        # copied, it copies whole.
        self.assertIn("…(+172)", self.js("return document.querySelector('#console-log .e[data-selected] .mono').textContent"))
        copied = self.js("""const row = document.querySelector('#console-log .e[data-selected]');
            const range = document.createRange(); range.selectNodeContents(row);
            const selection = document.getSelection(); selection.removeAllRanges(); selection.addRange(range);
            const data = new DataTransfer();
            document.getElementById('console-log').dispatchEvent(new ClipboardEvent('copy', {clipboardData: data, bubbles: true}));
            selection.removeAllRanges();
            return data.getData('text/plain');""")
        self.assertIn(payload.hex(" ").upper(), copied)
        self.shot("detail")
        self.el("#console-detail-close").click()
        self.app.wait_for("document.getElementById('console-detail').hidden")

    def test_04_a_sent_line_says_its_write_type_outcome_and_time(self):
        line = self.send("rxtx", "01 02 03")
        self.assertEqual(line["state"], "ok")
        self.assertRegex(line["text"], r"^数据，无响应 · 已接受 · \d+ ms$")
        line = self.send("rxtx-resp", "04")
        self.assertRegex(line["text"], r"^数据，等待响应 · 已接受 · \d+ ms$")
        self.bluez.mock.SetFault(K4_PATH, "command_refuse", dbus.String("Not permitted", variant_level=1))
        try:
            line = self.send("rxtx", "05")
        finally:
            self.bluez.mock.SetFault(K4_PATH, "command_refuse", dbus.String("", variant_level=1))
        self.assertEqual(line["state"], "failed")
        self.assertRegex(line["text"], r"^数据，无响应 · 失败：.+ · \d+ ms$")
        self.app.wait_for("document.querySelector('#console-log .e[data-kind=tx][data-state=failed]') !== null")
        self.shot("sent")

    @needs_x11
    def test_05_after_a_300_kb_upload_the_sent_and_link_lines_are_still_there(self):
        before = self.js("""return window.__k4sync.console.log.kept().filter(e => e.kind === 'tx' || e.kind === 'link')
            .map(e => e.label + e.text)""")
        self.assertGreaterEqual(len(before), 4)
        self.el("[data-tab=upload]").click()
        pick_file(self.env, self.app, "#upload-pick", os.path.join(self.files, "upload.bin"))
        self.app.wait_for("document.getElementById('upload-file').textContent.startsWith('upload.bin')")
        self.el("#upload-chunk").clear()
        self.el("#upload-chunk").send_keys("100\t")
        Select(self.el("#upload-channel")).select_by_value("rxtx")
        run = int(self.js("return document.getElementById('upload-state').dataset.run"))
        self.el("#upload-start").click()
        self.app.wait_for(f"Number(document.getElementById('upload-state').dataset.run) > {run}"
                          " && document.getElementById('upload-state').dataset.state !== 'running'", timeout=240)
        self.assertEqual(self.js("return document.getElementById('upload-state').dataset.state"), "done")
        self.el("[data-tab=console]").click()
        # Every chunk came back as a notification: far more than a console that kept 2,000 lines in all.
        self.app.wait_for(f"{TOTAL} > 3072")
        after = self.js("""return window.__k4sync.console.log.kept().filter(e => e.kind === 'tx' || e.kind === 'link')
            .map(e => e.label + e.text)""")
        self.assertEqual(after[:len(before)], before)
        # A stream's count is written at most once a second while the list stands still: wait for the words to catch up.
        self.app.wait_for("(c => c.textContent.replaceAll(',', '').includes(c.dataset.kept))(document.querySelector('[data-total]'))")
        counter = self.js("const c = document.querySelector('[data-total]'); return [c.textContent, c.dataset.kept, c.dataset.shown]")
        self.assertEqual(counter[1], counter[2])
        self.assertEqual(counter[0], f"共 {int(counter[1]):,} 条")

    def test_06_search_finds_a_hex_pattern(self):
        self.notify(b"\x13\x37\xbe\xef marker")
        self.burst(50)
        box = self.el("#console-search")
        box.clear()
        box.send_keys("1337beef")
        self.app.wait_for("Number(document.getElementById('console-hits').dataset.count) === 1")
        self.el("#console-find-next").click()
        self.app.wait_for("document.querySelector('#console-log .e[data-current]') !== null")
        row = self.js("""const r = document.querySelector('#console-log .e[data-current]');
            const box = document.getElementById('console-log').getBoundingClientRect(), at = r.getBoundingClientRect();
            return [r.querySelector('.mono').textContent, at.top >= box.top && at.bottom <= box.bottom]""")
        self.assertTrue(row[0].startswith("13 37 BE EF"), row[0])
        self.assertTrue(row[1], "the match is in sight")
        self.assertEqual(self.js("return document.getElementById('console-hits').textContent"), "1 / 1")
        self.shot("search")
        box.clear()
        box.send_keys("nothing like it")
        self.app.wait_for("document.getElementById('console-hits').dataset.count === '0'")

    @needs_x11
    def test_07_save_as_writes_the_filtered_lines_through_the_save_dialog(self):
        for kind in ("rxtx", "ota", "battery", "log"):
            self.js("document.querySelector(`[data-filter=${arguments[0]}]`).click()", kind)
        # Sent lines, and the errors that no filter hides (the refused write's among them).
        count = self.js("return window.__k4sync.console.log.kept().filter(e => e.filter === 'tx' || e.filter === 'err').length")
        self.app.wait_for(f"document.querySelector('[data-total]').dataset.shown === '{count}'")
        want = "\n".join(self.js("return window.__k4sync.console.shownText()")) + "\n"
        target = os.path.join(self.files, "saved lines.txt")
        self.el("#console-save").click()
        self.answer_save_dialog(target)
        self.app.wait_for(f"document.getElementById('status').textContent.includes('已把 {count} 条日志存到')", timeout=20)
        with open(target, encoding="utf-8") as f:
            saved = f.read()
        self.assertEqual(saved, want)
        lines = saved.splitlines()
        self.assertEqual(len(lines), count)
        self.assertEqual(sum("→数据" in line for line in lines), 3, saved)
        self.assertFalse(any("  数据  " in line for line in lines), "a notification got past the filters")

    def test_08_the_hint_line_saying_why_leaves_the_newest_line_in_sight(self):
        for kind in ("rxtx", "ota", "battery", "log"):
            self.js("document.querySelector(`[data-filter=${arguments[0]}]`).click()", kind)
        self.burst(40)
        self.app.wait_for(NEWEST_IN_SIGHT)
        reason = "document.getElementById('console-reason')"
        self.assertEqual(self.js(f"return {reason}.textContent.trim()"), "")
        self.bluez.mock.DropLink(K4_PATH)
        self.app.wait_for(f"!{reason}.hidden && {reason}.textContent.includes('重新连接')")
        self.app.wait_for(NEWEST_IN_SIGHT)
        self.shot("hint")

    def answer_save_dialog(self, path, timeout=15.0):
        deadline = time.monotonic() + timeout
        windows = []
        while not windows:
            self.assertLess(time.monotonic(), deadline, "no save dialog appeared")
            windows = self.env.find_windows(SAVE_DIALOG)
            time.sleep(0.05)
        window = str(windows[0])
        # The name field has the focus: the whole path typed into it names the file.
        for _ in range(3):
            self.env.run(["xdotool", "windowfocus", "--sync", window])
            time.sleep(0.3)
            self.env.press_keys(window, "ctrl+a")
            self.env.run(["xdotool", "type", "--delay", "12", path])
            time.sleep(0.4)
            for _ in range(5):
                try:
                    self.env.press_keys(window, "Return")
                except k4e2e.AppError:
                    return  # gone while pressing
                time.sleep(0.6)
                if int(window) not in self.env.find_windows(SAVE_DIALOG):
                    return
        self.fail("the save dialog would not take the path")


if __name__ == "__main__":
    unittest.main()
