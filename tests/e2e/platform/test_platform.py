"""PavlunePlatform end to end: the real k4sync under Xvfb, called from the page's script, with the
user's part at the file dialog played by xdotool."""

import base64
import contextlib
import os
import signal
import sqlite3
import subprocess
import tempfile
import time
import unittest

import k4e2e
import k4fake

# The dialog speaks the interface's language (the page hands it its texts): "Open" in English.
DIALOG_TITLE = k4fake.OPEN_DIALOG
PICK_LIMIT = 128 * 1024 * 1024  # the pickers' documented size limit


class PlatformEndToEnd(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.files = tempfile.TemporaryDirectory(prefix="k4-e2e-platform-")
        cls.env = k4e2e.Environment()
        cls.env.start()
        cls.app = cls.env.launch()

    @classmethod
    def tearDownClass(cls):
        cls.app.close()
        cls.env.close()
        cls.files.cleanup()

    def tearDown(self):
        # A dialog that a failed case left open would be found by the next case as its own.
        for window in self.env.find_windows(DIALOG_TITLE):
            with contextlib.suppress(k4e2e.AppError):
                self.env.press_keys(window, "Escape")

    # -- helpers ----------------------------------------------------------------------------------
    def write(self, name, data):
        path = os.path.join(self.files.name, name)
        with open(path, "wb") as f:
            f.write(data)
        return path

    def start_pick(self, slot, method):
        """Starts a pick without waiting for it; its outcome lands in window.__picks[slot]."""
        self.app.run(
            "window.__picks = window.__picks || {};"
            "const slot = arguments[0];"
            "NativeModules.PavlunePlatform[arguments[1]]().then("
            "  (v) => { window.__picks[slot] = {ok: true, value: v}; },"
            "  (e) => { window.__picks[slot] = {ok: false, code: e.code, message: e.message}; });",
            slot, method)

    def outcome(self, slot, timeout=30):
        return self.app.wait_for(f"window.__picks && window.__picks[{slot!r}]", timeout)

    def dialogs(self, count, timeout=15):
        deadline = time.monotonic() + timeout
        while time.monotonic() < deadline:
            found = self.env.find_windows(DIALOG_TITLE)
            if len(found) >= count:
                return found
            time.sleep(0.02)
        self.fail(f"expected {count} file dialogs, found {self.env.find_windows(DIALOG_TITLE)}")

    def choose(self, window, path):
        self.assertTrue(k4fake.enter_path(self.env, str(window), path), "the dialog stayed open")

    def pick(self, slot, method, path, attempts=3):
        """Starts a pick and chooses `path` in its dialog. A dialog that would not take the path
        is cancelled (its pick must settle as a cancel does) and the pick made again, as a person
        would: typing the same path into the same dialog again did not always help."""
        for _ in range(attempts):
            self.start_pick(slot, method)
            (window,) = self.dialogs(1)
            if k4fake.enter_path(self.env, str(window), path):
                return
            self.cancel(window)
            self.assertEqual(self.outcome(slot), {"ok": True, "value": None})
            self.app.run("delete window.__picks[arguments[0]];", slot)
        self.fail(f"the dialog would not take {path} in {attempts} picks")

    def cancel(self, window):
        self.env.run(["xdotool", "windowfocus", "--sync", str(window)])
        time.sleep(0.2)
        self.env.run(["xdotool", "key", "Escape"])
        self.assertTrue(k4fake.wait_gone(self.env, window, 5), "the dialog stayed open")

    def platform(self, method, *args):
        return self.app.call(f"return await NativeModules.PavlunePlatform.{method}(...args)", *args)

    # -- tests ------------------------------------------------------------------------------------
    def test_cancelling_resolves_null(self):
        self.start_pick("cancel", "pickTextFile")
        (window,) = self.dialogs(1)
        self.cancel(window)
        self.assertEqual(self.outcome("cancel"), {"ok": True, "value": None})

    def test_text_file_comes_back_decoded_and_trimmed(self):
        path = self.write("Notes 2024.TXT", "\n\n  第一行\n\n第二行  \n\n".encode("gb18030"))
        self.pick("text", "pickTextFile", path)
        self.assertEqual(self.outcome("text"),
                         {"ok": True, "value": {"name": "Notes 2024.TXT", "text": "第一行\n\n第二行"}})

    def test_binary_file_comes_back_as_base64(self):
        data = bytes(range(256)) * 5
        path = self.write("firmware.bin", data)
        self.pick("binary", "pickBinaryFile", path)
        result = self.outcome("binary")
        self.assertTrue(result["ok"])
        self.assertEqual(result["value"]["name"], "firmware.bin")
        self.assertEqual(base64.b64decode(result["value"]["base64"], validate=True), data)

    def test_two_dialogs_at_once_settle_their_own_promises(self):
        path = self.write("first.txt", b"first")
        self.start_pick("a", "pickTextFile")
        (first,) = self.dialogs(1)
        self.start_pick("b", "pickBinaryFile")
        windows = self.dialogs(2)
        second = next(w for w in windows if w != first)
        self.cancel(second)
        self.assertEqual(self.outcome("b"), {"ok": True, "value": None})
        self.assertFalse(self.app.run("return !!(window.__picks && window.__picks.a)"))
        self.choose(first, path)
        self.assertEqual(self.outcome("a"), {"ok": True, "value": {"name": "first.txt", "text": "first"}})

    def test_wallpaper_pixels_and_rejection(self):
        picture = os.path.join(self.files.name, "sunset photo.png")
        subprocess.run(["vips", "black", picture, "480", "224", "--bands", "3"], check=True)
        self.pick("wall", "pickWallpaperRgba240x112", picture)
        result = self.outcome("wall")
        self.assertTrue(result["ok"], result)
        self.assertEqual(result["value"]["name"], "sunset photo.png")
        self.assertEqual(len(result["value"]["base64Rgba"]), 143360)
        pixels = base64.b64decode(result["value"]["base64Rgba"], validate=True)
        self.assertEqual(pixels[:8], bytes([0, 0, 0, 255, 0, 0, 0, 255]))

        fake = self.write("fake.png", b"not a picture at all")
        self.pick("fake", "pickWallpaperRgba240x112", fake)
        self.assertEqual(self.outcome("fake"), {"ok": False, "code": "IMG_DECODE", "message": "图片解码失败"})

    def test_settings_fonts_and_keep_screen_on(self):
        self.assertEqual(self.platform("storageSet", "e2e key", "值 with spaces ✓"), {"ok": True, "value": None})
        self.assertEqual(self.platform("storageGet", "e2e key"), {"ok": True, "value": "值 with spaces ✓"})
        self.assertEqual(self.platform("storageGet", "never set"), {"ok": True, "value": None})
        self.assertEqual(self.platform("setKeepScreenOn", True), {"ok": True, "value": None})
        self.assertEqual(self.platform("readBundledFont", "../Fonts/k4_demo_4x6"), {"ok": True, "value": None})
        font = self.platform("readBundledFont", "k4_demo_4x6")
        self.assertTrue(font["ok"])
        self.assertIsNotNone(font["value"])
        share = os.environ.get("K4SYNC_SHARE")
        if share:
            with open(os.path.join(share, "Fonts", "k4_demo_4x6.fnt1"), "rb") as f:
                self.assertEqual(base64.b64decode(font["value"]), f.read())


    def test_odd_files_give_the_pickers_failure_at_once(self):
        pipe = os.path.join(self.files.name, "pipe.txt")
        os.mkfifo(pipe)
        big = os.path.join(self.files.name, "big.bin")
        with open(big, "wb") as f:
            f.truncate(PICK_LIMIT + 1)  # sparse: only the size counts
        every = ["pickTextFile", "pickBinaryFile", "pickWallpaperRgba240x112"]
        cases = [(pipe, every), ("/dev/zero", every), (big, ["pickTextFile", "pickBinaryFile"])]
        for path, methods in cases:
            for method in methods:
                slot = f"{method}:{path}"
                self.pick(slot, method, path)
                expected = {"ok": False, "code": "IMG_DECODE", "message": "图片解码失败"} \
                    if method == "pickWallpaperRgba240x112" else {"ok": True, "value": None}
                self.assertEqual(self.outcome(slot, timeout=10), expected, slot)
        # Nothing hangs behind them: the next pick works as ever.
        path = self.write("after.txt", b"still fine")
        self.pick("after", "pickTextFile", path)
        self.assertEqual(self.outcome("after"), {"ok": True, "value": {"name": "after.txt", "text": "still fine"}})


# Strings that are not valid Unicode, or hold NUL: they are built, stored, read back and compared
# inside the page, since WebDriver itself cannot carry a lone surrogate faithfully.
ODD_STRINGS_JS = r"""
const strings = ['\u0000', 'a\u0000b\u0000', '\ud800', '\udfff', 'x\udc00y', '\ud83d\ude00',
  '\ude00\ud83d', '\ud83d\ud83d\ude00', 'tail \udbff', '\udbff\u0041', '\ufffe\uffff',
  '\u2028\u2029', 'é 中文 😀', '', '\u0000'.repeat(1000) + '\ud800'.repeat(1000)];
"""


class StringsThroughTheBridge(unittest.TestCase):
    def test_every_script_string_round_trips_through_settings_and_a_relaunch(self):
        store = ODD_STRINGS_JS + r"""
            const P = NativeModules.PavlunePlatform;
            const out = [];
            for (let i = 0; i < strings.length; ++i) {
              const key = 'k' + i + strings[i];
              await P.storageSet(key, strings[i]);
              out.push((await P.storageGet(key)) === strings[i]);
            }
            await P.storageSet('plain', 'é 中文 😀');
            return out;"""
        read = ODD_STRINGS_JS + r"""
            const P = NativeModules.PavlunePlatform;
            const out = [];
            for (let i = 0; i < strings.length; ++i) out.push((await P.storageGet('k' + i + strings[i])) === strings[i]);
            return out;"""
        with k4e2e.Environment() as env:
            with env.launch() as app:
                result = app.call(store)
                self.assertTrue(result["ok"], result)
                self.assertEqual(result["value"], [True] * 15)
            with env.launch() as app:
                result = app.call(read)
                self.assertTrue(result["ok"], result)
                self.assertEqual(result["value"], [True] * 15)
            # Valid text is stored as plain UTF-8, as any SQLite client reads it.
            db = os.path.join(env.env["XDG_CONFIG_HOME"], "k4sync", "settings.db")
            with contextlib.closing(sqlite3.connect(db)) as connection:
                row = connection.execute("select value from settings where key = ?", (b"plain",)).fetchone()
            self.assertEqual(bytes(row[0]).decode("utf-8"), "é 中文 😀")

    def test_methods_that_need_valid_text_answer_as_for_any_bad_input(self):
        with k4e2e.Environment() as env, env.launch() as app:
            result = app.call(r"""
                const out = {};
                const settle = (p) => p.then((v) => ({ok: true, v}), (e) => ({ok: false, code: e.code}));
                out.font = await settle(NativeModules.PavlunePlatform.readBundledFont('\ud800'));
                out.fontNul = await settle(NativeModules.PavlunePlatform.readBundledFont('k4_demo_4x6\u0000'));
                out.connect = await settle(NativeModules.PavluneBle.connect('\udc00\u0000'));
                out.write = await settle(NativeModules.PavluneBle.writeRxTx('\ud800', false));
                return out;""")
            self.assertTrue(result["ok"], result)
            value = result["value"]
            self.assertEqual(value["font"], {"ok": True, "v": None})
            self.assertEqual(value["fontNul"], {"ok": True, "v": None})
            for name in ("connect", "write"):
                self.assertFalse(str(value[name].get("code")).startswith("HOST_"), value)

    def test_messages_no_method_can_take_are_refused(self):
        with k4e2e.Environment() as env, env.launch() as app:
            result = app.call(r"""
                const P = NativeModules.PavlunePlatform;
                const codeOf = (p) => p.then(() => 'resolved', (e) => e.code);
                const huge = new Array(3000000).fill(1);
                const codes = [await codeOf(P.storageGet(...huge.slice(0, 100000))), await codeOf(P.storageGet(huge)),
                               await codeOf(P.storageGet({a: [[[]]]})), await codeOf(P.storageSet('k', ['v']))];
                // A page that bypasses the runtime is refused too, after reading a few items.
                const raw = '{"t":"call","m":"PavlunePlatform","f":"storageGet","a":[' + '1,'.repeat(3000000) + '1]}';
                const answer = JSON.parse(await window.webkit.messageHandlers.k4sync.postMessage(raw));
                return {codes, raw: answer.code};""")
            self.assertTrue(result["ok"], result)
            self.assertEqual(result["value"]["codes"], ["HOST_BAD_ARGS"] * 4)
            self.assertEqual(result["value"]["raw"], "HOST_BAD_MESSAGE")


class SettingsAcrossLaunches(unittest.TestCase):

    def test_a_value_survives_quitting_and_relaunching(self):
        with k4e2e.Environment() as env:
            with env.launch() as app:
                app.call("return await NativeModules.PavlunePlatform.storageSet('persist', 'kept ✓')")
            with env.launch() as app:
                self.assertEqual(app.call("return await NativeModules.PavlunePlatform.storageGet('persist')"),
                                 {"ok": True, "value": "kept ✓"})


    def test_sets_made_just_before_sigterm_are_kept(self):
        with k4e2e.Environment() as env:
            with env.launch() as app:
                result = app.call(r"""
                    const P = NativeModules.PavlunePlatform;
                    for (let i = 0; i < 200; ++i) P.storageSet('late' + i, 'value ' + i + ' '.repeat(500));
                    // Answered on the main thread at once: every set above has reached the host.
                    await window.webkit.messageHandlers.k4sync.postMessage('{"t":"call","m":"None","f":"x","a":[]}');
                    return true;""")
                self.assertTrue(result["ok"], result)
                os.kill(app.pid, signal.SIGTERM)
                deadline = time.monotonic() + 15
                while app.is_running() and time.monotonic() < deadline:
                    time.sleep(0.05)
                self.assertFalse(app.is_running())
            with env.launch() as app:
                result = app.call(r"""
                    const P = NativeModules.PavlunePlatform;
                    let kept = 0;
                    for (let i = 0; i < 200; ++i) kept += (await P.storageGet('late' + i)) === 'value ' + i + ' '.repeat(500);
                    return kept;""")
                self.assertEqual(result, {"ok": True, "value": 200})


if __name__ == "__main__":

    unittest.main()
