"""The shell and the script host through the real application: window, font, bundle start, module
calls, events and the refusal of remote content."""

import base64
import http.server
import os
import re
import shutil
import subprocess
import tempfile
import threading
import time
import unittest

import k4e2e

SHARE = os.environ.get("K4SYNC_SHARE", "")
TESTHOST = os.environ.get("K4SYNC_TESTHOST", "")

PROBE_BUNDLE = r"""
AppRegistry.registerComponent('Other', () => () => { window.__otherStarted = true; });
AppRegistry.registerComponent('PavluneK4', () => (root, props) => {
  window.__started = { props, rootId: root && root.id, calls: (window.__started || {calls: 0}).calls + 1 };
  const probe = document.createElement('span');
  probe.id = 'probe';
  probe.textContent = 'MMMM';
  probe.style.font = '16px fusion_pixel_12px';
  root.appendChild(probe);
});
"""

PLATFORM_METHODS = ["storageGet", "storageSet", "readBundledFont", "setKeepScreenOn",
                    "pickTextFile", "pickBinaryFile", "pickWallpaperRgba240x112"]
BLE_METHODS = ["startScan", "stopScan", "connect", "disconnect", "setHighPriority", "writeRxTx", "writeOta"]


def fixture(directory, binary=None, bundle=PROBE_BUNDLE, font=True):
    files = {"main.jsbundle": bundle}
    copy_from = None
    if font:
        copy_from = SHARE
    path = k4e2e.make_fixture_tree(directory, binary=binary, files=files, copy_share_from=copy_from)
    if not font:
        shutil.rmtree(os.path.join(directory, "share", "k4sync", "Fonts"), ignore_errors=True)
    return path


class ShellAndBridge(unittest.TestCase):
    """One application on a probe bundle: window, font, start of the root component, modules."""

    @classmethod
    def setUpClass(cls):
        cls.tmp = tempfile.mkdtemp(prefix="k4-host-e2e-")
        cls.binary = fixture(os.path.join(cls.tmp, "root"))
        cls.env = k4e2e.Environment().__enter__()
        cls.app = cls.env.launch(cls.binary)
        cls.app.wait_for("window.__started !== undefined")

    @classmethod
    def tearDownClass(cls):
        cls.env.close()
        shutil.rmtree(cls.tmp, ignore_errors=True)

    def test_window_is_titled_sized_and_centred(self):
        window = self.app.main_window()
        self.assertEqual(self.env.window_title(window), "K4Sync")
        # The web view is the window's whole content.
        self.assertEqual(self.app.run("return [window.innerWidth, window.innerHeight]"), [1080, 760])
        geometry = self.env.window_geometry(window)
        if self.env.wayland:
            # GTK draws its own title bar on Wayland, inside the window geometry and the minimum
            # size alike; where the window goes is the compositor's decision, so no position.
            bar = geometry["height"] - 760
            self.assertEqual(geometry["width"], 1080)
            self.assertGreater(bar, 0)
            self.assertEqual(self.env.window_min_size(window), (840, 580 + bar))
            return
        self.assertEqual((geometry["width"], geometry["height"]), (1080, 760))
        self.assertEqual(self.env.window_min_size(window), (840, 580))
        screen_w, screen_h = self.env.screen
        self.assertLessEqual(abs(geometry["x"] - (screen_w - 1080) // 2), 1)
        self.assertLessEqual(abs(geometry["y"] - (screen_h - 760) // 2), 1)

    def test_window_cannot_shrink_below_the_minimum_content(self):
        try:
            self.app.driver.set_window_rect(width=500, height=400)
            self.app.wait_for("window.innerWidth < 1080")
            self.assertEqual(self.app.run("return [window.innerWidth, window.innerHeight]"), [840, 580])
        finally:
            self.app.driver.set_window_rect(width=1080, height=760)
            self.app.wait_for("window.innerWidth === 1080 && window.innerHeight === 760")

    def test_automation_session_names_the_application(self):
        self.assertEqual(self.app.capabilities.get("browserName"), "K4Sync")
        self.assertTrue(self.app.capabilities.get("browserVersion"))

    def test_root_component_started_once_with_empty_properties(self):
        started = self.app.run("return window.__started")
        self.assertEqual(started, {"props": {}, "rootId": "root", "calls": 1})
        self.assertIsNone(self.app.run("return window.__otherStarted === undefined ? null : true"))

    def test_interface_font_is_loaded_and_used(self):
        result = self.app.call("""
            await document.fonts.ready;
            // Faces load when something asks for them; the interface asks for the alias only.
            await document.fonts.load('16px Unifont');
            const loaded = [...document.fonts].filter(f => f.status === 'loaded').map(f => f.family);
            const probe = document.getElementById('probe');
            return {loaded, check: document.fonts.check('16px fusion_pixel_12px'),
                    width: probe.getBoundingClientRect().width};""")
        self.assertTrue(result["ok"], result)
        value = result["value"]
        self.assertIn("Unifont", [f.strip('"') for f in value["loaded"]])
        self.assertTrue(value["check"])
        # The pixel font is 8 pixels per Latin letter at 16px: four letters, 32 pixels.
        self.assertEqual(value["width"], 32)

    def test_modules_have_exactly_the_declared_methods(self):
        listing = self.app.run("""
            const out = {};
            for (const name of Object.keys(NativeModules)) out[name] = Object.keys(NativeModules[name]);
            return out;""")
        # The two modules keep exactly their methods; whatever else the page needs is the desktop
        # extension module's.
        self.assertEqual(sorted(listing), ["K4Desktop", "PavluneBle", "PavlunePlatform"])
        self.assertEqual(listing["PavluneBle"], BLE_METHODS)
        self.assertEqual(listing["PavlunePlatform"], PLATFORM_METHODS)
        self.assertIn("about", listing["K4Desktop"])
        about = self.app.call("return await NativeModules.K4Desktop.about()")
        self.assertTrue(about["ok"], about)
        self.assertEqual(sorted(about["value"]), ["gtk", "session", "version"])
        self.assertEqual(about["value"]["session"], "x11" if k4e2e.default_display_server() == "x11" else "wayland")
        returns_promise = self.app.run("""
            const p = NativeModules.PavlunePlatform.setKeepScreenOn(true);
            const q = NativeModules.PavluneBle.stopScan();
            return p instanceof Promise && q instanceof Promise;""")
        self.assertTrue(returns_promise)

    def test_platform_methods_answer_through_the_bridge(self):
        result = self.app.call("""
            const p = NativeModules.PavlunePlatform;
            const missing = await p.storageGet('never set');
            await p.storageSet('Key ü.1', '');
            const empty = await p.storageGet('Key ü.1');
            await p.storageSet('Key ü.1', '值');
            await p.storageSet('Key ü.1', 'second');
            return {missing, empty, second: await p.storageGet('Key ü.1'),
                    other: await p.storageGet('key ü.1'),
                    font: await p.readBundledFont('k4_demo_4x6'),
                    nofont: await p.readBundledFont('no such font'),
                    keep: await p.setKeepScreenOn(false)};""")
        self.assertTrue(result["ok"], result)
        value = result["value"]
        self.assertEqual(value["missing"], None)
        self.assertEqual(value["empty"], "")
        self.assertEqual(value["second"], "second")
        self.assertEqual(value["other"], None)
        with open(os.path.join(SHARE, "Fonts", "k4_demo_4x6.fnt1"), "rb") as demo:
            self.assertEqual(value["font"], base64.b64encode(demo.read()).decode())
        self.assertIsNone(value["nofont"])
        self.assertIsNone(value["keep"])

    def test_mismatched_arguments_are_rejected_by_the_host(self):
        for call in ["NativeModules.PavlunePlatform.storageSet('only key')",
                     "NativeModules.PavlunePlatform.storageGet(7)",
                     "NativeModules.PavlunePlatform.setKeepScreenOn('yes')",
                     "NativeModules.PavluneBle.writeRxTx(true, 'AAAA')",
                     "NativeModules.PavluneBle.connect()"]:
            result = self.app.call("return await " + call)
            self.assertFalse(result["ok"], call)
            self.assertEqual(result["code"], "HOST_BAD_ARGS", call)
            self.assertTrue(any(ord(c) > 0x3000 for c in result["message"]), result["message"])

    def test_remote_content_is_refused(self):
        hits = []

        class Handler(http.server.BaseHTTPRequestHandler):
            def do_GET(self):
                hits.append(self.path)
                self.send_response(200)
                self.end_headers()
                self.wfile.write(b"remote")

            def log_message(self, *args):
                pass

        server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), Handler)
        threading.Thread(target=server.serve_forever, daemon=True).start()
        url = f"http://127.0.0.1:{server.server_address[1]}"
        try:
            result = self.app.call("""
                const url = args[0];
                const outcome = {};
                try { await fetch(url + '/fetch'); outcome.fetch = 'loaded'; }
                catch (e) { outcome.fetch = 'refused'; }
                const img = new Image();
                outcome.image = await new Promise(r => { img.onload = () => r('loaded');
                                                         img.onerror = () => r('refused');
                                                         img.src = url + '/image'; });
                try { new WebSocket(url.replace('http', 'ws') + '/ws'); } catch (e) {}
                const frame = document.createElement('iframe');
                frame.src = url + '/frame';
                document.body.appendChild(frame);
                await new Promise(r => setTimeout(r, 500));
                return outcome;""", url)
            self.assertEqual(result["value"], {"fetch": "refused", "image": "refused"})
            self.app.run("window.location.href = arguments[0] + '/navigate';", url)
            time.sleep(1.0)
            self.assertEqual(self.app.run("return window.location.href"), "k4sync://app/")
            self.assertEqual(self.app.run("return window.__started.calls"), 1)
            self.assertEqual(hits, [])
        finally:
            server.shutdown()
            server.server_close()

    def test_a_context_menu_opens_only_in_text_fields(self):
        if self.env.wayland:
            # The right click comes from xdotool, which reaches X11 only; the menu filter itself is
            # the same code on both and is covered by the unit tests.
            self.skipTest("clicks with xdotool (X11 only)")
        self.app.run("const field = document.createElement('input'); field.id = 'ctx-field';"
                     "field.style.cssText = 'position:fixed;left:40px;top:40px;width:300px;height:40px';"
                     "document.body.appendChild(field); document.body.style.background = '#fff';")
        window = self.app.main_window()
        origin = self.env.window_geometry(window)
        shots = tempfile.mkdtemp(prefix="k4-ctx-", dir=self.tmp)

        def right_click_changes(x, y, wait):
            """Right-clicks at (x, y) in the window; whether the area below and right of it changed
            (a menu opened there) within `wait` seconds."""
            box = f"100x70+{origin['x'] + x + 10}+{origin['y'] + y + 30}"
            before = os.path.join(shots, "before.png")
            self.env.capture_screen(before)
            self.env.run(["xdotool", "mousemove", "--window", str(window), str(x), str(y), "click", "3"])
            deadline = time.monotonic() + wait
            changed = False
            while not changed and time.monotonic() < deadline:
                after = os.path.join(shots, "after.png")
                self.env.capture_screen(after)
                diff = self.env.run(["compare", "-metric", "AE", "-extract", box, before, after, "null:"])
                changed = diff.stderr.strip().split()[0] not in ("0", "")
            self.env.run(["xdotool", "key", "Escape"])
            return changed

        self.assertTrue(right_click_changes(60, 60, 20), "no menu in a text field")
        self.assertFalse(right_click_changes(600, 400, 3), "a menu opened on the page")
        self.app.run("document.getElementById('ctx-field').remove();")

    def test_resources_outside_the_directory_are_not_served(self):
        result = self.app.call("""
            const statuses = [];
            for (const path of ['Fonts/k4_demo_4x6.fnt1', '../../bin/k4sync', '%2e%2e/%2e%2e/bin/k4sync',
                                'nothing-here']) {
              try { statuses.push((await fetch(path)).status); } catch (e) { statuses.push('error'); }
            }
            const page = await fetch('k4sync://app/Fonts/k4_demo_4x6.fnt1');
            return {statuses, csp: page.headers.get('Content-Security-Policy') !== null};""")
        statuses = result["value"]["statuses"]
        self.assertEqual(statuses[0], 200)
        self.assertTrue(all(s in (404, "error") for s in statuses[1:]), statuses)
        self.assertTrue(result["value"]["csp"])


class Events(unittest.TestCase):
    """Event delivery through the test host's emitter module."""

    @classmethod
    def setUpClass(cls):
        if not TESTHOST:
            raise unittest.SkipTest("no test host binary")
        cls.tmp = tempfile.mkdtemp(prefix="k4-host-e2e-")
        cls.binary = fixture(os.path.join(cls.tmp, "root"), binary=TESTHOST)
        cls.env = k4e2e.Environment().__enter__()
        cls.app = cls.env.launch(cls.binary)
        cls.app.wait_for("window.__started !== undefined")

    @classmethod
    def tearDownClass(cls):
        cls.env.close()
        shutil.rmtree(cls.tmp, ignore_errors=True)

    def test_events_reach_a_listener_only_while_it_is_registered(self):
        result = self.app.call("""
            const m = NativeModules.K4Test;
            const emitter = new NativeEventEmitter(m);
            const ticks = [], others = [];
            await m.emit('onTick', '3');
            const observedBefore = await m.isObserving();
            const sub = emitter.addListener('onTick', body => ticks.push(body.seq));
            const otherSub = emitter.addListener('onOther', body => others.push(body.seq));
            await m.emit('onTick', '5');
            await m.emit('onSecret', '2');
            const during = ticks.slice();
            const observedDuring = await m.isObserving();
            const counts = [emitter.listenerCount('onTick'), emitter.listenerCount('onOther')];
            sub.remove();
            sub.remove();
            await m.emit('onTick', '2');
            const stillObserved = await m.isObserving();
            otherSub.remove();
            const observedAfter = await m.isObserving();
            await new Promise(r => setTimeout(r, 100));
            return {observedBefore, during, observedDuring, counts, stillObserved, observedAfter,
                    ticks, others, countAfter: emitter.listenerCount('onTick')};""")
        self.assertTrue(result["ok"], result)
        self.assertEqual(result["value"], {
            "observedBefore": False, "during": [0, 1, 2, 3, 4], "observedDuring": True,
            "counts": [1, 1], "stillObserved": True, "observedAfter": False,
            "ticks": [0, 1, 2, 3, 4], "others": [], "countAfter": 0})

    def test_many_events_arrive_in_order(self):
        result = self.app.call("""
            const m = NativeModules.K4Test;
            const emitter = new NativeEventEmitter(m);
            const seen = [];
            const sub = emitter.addListener('onTick', body => seen.push(body.seq));
            await m.emit('onTick', '20000');
            sub.remove();
            emitter.removeAllListeners('onTick');
            return {n: seen.length, ordered: seen.every((v, i) => v === i)};""")
        self.assertEqual(result["value"], {"n": 20000, "ordered": True})

    def test_each_call_settles_once_and_a_dropped_promise_rejects(self):
        self.assertEqual(self.app.call("return await NativeModules.K4Test.settleTwice()"),
                         {"ok": True, "value": "first"})
        dropped = self.app.call("return await NativeModules.K4Test.dropPromise()")
        self.assertEqual(dropped["code"], "HOST_DROPPED")
        echo = self.app.call("return await NativeModules.K4Test.echo('文字', false)")
        self.assertEqual(echo["value"], {"text": "文字", "flag": False})

    def test_a_reload_counts_as_no_listeners(self):
        self.app.run("new NativeEventEmitter(NativeModules.K4Test).addListener('onTick', () => {});")
        self.assertEqual(self.app.call("return await NativeModules.K4Test.isObserving()")["value"], True)
        self.app.run("window.location.reload();")
        self.app.wait_for("window.__started !== undefined && document.readyState === 'complete'")
        self.assertEqual(self.app.call("return await NativeModules.K4Test.isObserving()")["value"], False)


class Launches(unittest.TestCase):
    """Whole launches: missing resources, settings across a relaunch, closing, a second launch."""

    def setUp(self):
        self.tmp = tempfile.mkdtemp(prefix="k4-host-e2e-")

    def tearDown(self):
        shutil.rmtree(self.tmp, ignore_errors=True)

    def test_missing_bundle_and_font_give_an_empty_window(self):
        binary = fixture(os.path.join(self.tmp, "bare"), bundle=None, font=False)
        with k4e2e.Environment() as env, env.launch(binary) as app:
            app.wait_for("document.readyState === 'complete'")
            self.assertEqual(app.run("return document.getElementById('root').childElementCount"), 0)
            self.assertEqual(app.run("return Object.keys(NativeModules).length"), 3)
            self.assertEqual(env.window_title(app.main_window()), "K4Sync")

    def test_settings_survive_a_relaunch_and_closing_the_window_quits(self):
        binary = fixture(os.path.join(self.tmp, "root"))
        with k4e2e.Environment() as env:
            with env.launch(binary) as app:
                app.wait_for("window.__started !== undefined")
                self.assertTrue(app.call("await NativeModules.PavlunePlatform.storageSet('k', 'kept')")["ok"])
                app.driver.close()  # closes the main view, hence the window
                deadline = time.monotonic() + 10
                while app.is_running() and time.monotonic() < deadline:
                    time.sleep(0.05)
                self.assertFalse(app.is_running())
            with env.launch(binary) as app:
                app.wait_for("window.__started !== undefined")
                self.assertEqual(app.call("return await NativeModules.PavlunePlatform.storageGet('k')"),
                                 {"ok": True, "value": "kept"})

    def test_a_portal_asked_for_but_absent_leaves_the_gtk_file_dialog(self):
        # GTK_USE_PORTAL=1 and no portal on the session bus: GTK alone would show no dialog and
        # settle the pick at once, as if cancelled.
        binary = fixture(os.path.join(self.tmp, "root"))
        with k4e2e.Environment(extra_env={"GTK_USE_PORTAL": "1"}) as env, env.launch(binary) as app:
            app.wait_for("window.__started !== undefined")
            app.run("window.__pick = 'open';"
                    "NativeModules.PavlunePlatform.pickTextFile().then((v) => { window.__pick = v; });")
            deadline = time.monotonic() + 15
            while not env.find_windows("^打开$") and time.monotonic() < deadline:
                time.sleep(0.05)
            self.assertEqual(len(env.find_windows("^打开$")), 1)
            self.assertEqual(app.run("return window.__pick"), "open")

    def test_a_second_launch_presents_the_first_window(self):
        binary = fixture(os.path.join(self.tmp, "root"))
        with k4e2e.Environment() as env:
            first = subprocess.Popen([binary], env=env.env, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
            try:
                deadline = time.monotonic() + 20
                while not env.find_windows("^K4Sync$") and time.monotonic() < deadline:
                    time.sleep(0.05)
                (window,) = env.find_windows("^K4Sync$")
                if not env.wayland:
                    # The user went on to something else: the focus leaves the window.
                    env.run(["xdotool", "windowfocus", "--sync", str(root_window(env))])
                    self.assertNotEqual(focused_window(env), window)
                # Launched the way a desktop launches it, with the launcher's activation token
                # (a startup id on X11, an xdg-activation token on Wayland).
                second = subprocess.run([binary], env={**env.env, **LAUNCHER_TOKENS}, timeout=20, capture_output=True)
                self.assertEqual(second.returncode, 0, second.stderr)
                self.assertIsNone(first.poll())
                self.assertEqual(env.find_windows("^K4Sync$"), [window])
                if not env.wayland:
                    # Without a window manager GTK raises the window and gives it the focus itself.
                    deadline = time.monotonic() + 10
                    while focused_window(env) != window and time.monotonic() < deadline:
                        time.sleep(0.05)
                    self.assertEqual(focused_window(env), window)
                # The end of a session closes the window and ends the process cleanly.
                first.terminate()
                self.assertEqual(first.wait(10), 0)
            finally:
                if first.poll() is None:
                    first.kill()
                    first.wait(10)


# The tokens a desktop hands to what it launches. On X11 the startup id carries the time of the
# user's action ("_TIME0": no time, so the focus request is not refused as stale).
LAUNCHER_TOKENS = {"DESKTOP_STARTUP_ID": "k4e2e-launcher_TIME0", "XDG_ACTIVATION_TOKEN": "k4e2e-launcher-token"}


def root_window(env):
    out = env.run(["xwininfo", "-root"]).stdout
    return int(re.search(r"Window id: (0x[0-9a-f]+)", out).group(1), 16)


def focused_window(env):
    out = env.run(["xdotool", "getwindowfocus", "-f"]).stdout.strip()
    return int(out) if out.isdigit() else None

if __name__ == "__main__":
    unittest.main()
