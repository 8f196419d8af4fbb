"""The fake K4 and what a person does with the interface, through WebDriver (bench/desktop)."""

import os
import subprocess

import dbus

import k4fake

ROOT = os.path.abspath(os.path.join(os.path.dirname(__file__), "..", ".."))
K4_NAME = "PV_K4-BENCH"
# One K4 that echoes data writes and reports its battery level every 5 s, as a real one does.
_K4 = k4fake.k4(K4_NAME, "C0:FF:EE:00:BE:01", rssi=-50, echo=True, battery_every_ms=5000)
K4_PATH = k4fake.device_path(_K4)
PARAMS = k4fake.scene(_K4)


class FakeK4(k4fake.FakeBluez):
    def __init__(self):
        super().__init__(PARAMS)

    def burst(self, count):
        return int(self.mock.Burst(K4_PATH, "data", dbus.UInt32(count), dbus.UInt32(20)))


SNAPSHOT = r"""
const css = [];
const sheets = [...document.styleSheets, ...(document.adoptedStyleSheets || [])];
for (const s of sheets) { try { for (const r of s.cssRules) css.push(r.cssText); } catch (e) {} }
const clone = document.documentElement.cloneNode(true);
for (const s of clone.querySelectorAll('script')) s.remove();
const style = document.createElement('style');
style.textContent = css.join('\n');
clone.querySelector('head').append(style);
return '<!DOCTYPE html>\n' + clone.outerHTML;
"""


def interface_ready(app):
    app.wait_for("document.getElementById('scan-toggle') !== null")


def static_page(app, directory, share):
    """Writes the interface as K4Sync shows it after start (markup and styles, no script) to
    directory/page.html beside a copy of the fonts: the bare view's page of the same size."""
    interface_ready(app)
    html = app.run(SNAPSHOT)
    os.makedirs(directory, exist_ok=True)
    subprocess.run(["cp", "-r", os.path.join(share, "Fonts"), directory], check=True)
    path = os.path.join(directory, "page.html")
    with open(path, "w") as out:
        out.write(html)
    return path


def connect(app):
    interface_ready(app)
    app.run("document.getElementById('scan-toggle').click();")
    app.wait_for(f"[...document.querySelectorAll('#device-list .name')].some(e => e.textContent === '{K4_NAME}')",
                 timeout=30)
    app.run("""[...document.querySelectorAll('#device-list li')]
        .find(li => li.querySelector('.name') && li.querySelector('.name').textContent === arguments[0])
        .querySelector('.device-connect').click();""", K4_NAME)
    app.wait_for("document.querySelector('#conn-state').dataset.phase === 'ready'", timeout=30)


def pick(env, app, button_css, path):
    """Clicks a picker button and chooses `path` in the GTK file dialog."""
    k4fake.pick_file(env, app, button_css, path)


def ordinary_session(env, app, k4, files, lines=3000):
    """Scan and connect (done before), 3 uploads, 2 wallpapers, `lines` console lines."""
    app.run("document.querySelector('[data-tab=upload]').click();")
    pick(env, app, "#upload-pick", files["firmware"])
    app.wait_for("document.getElementById('upload-file').textContent.startsWith('firmware.bin')")
    state = "document.getElementById('upload-state').dataset"
    for _ in range(3):
        run = int(app.run(f"return {state}.run"))
        app.run("document.getElementById('upload-start').click();")
        app.wait_for(f"Number({state}.run) > {run} && {state}.state !== 'running'", timeout=120)
        if app.run(f"return {state}.state") != "done":
            raise RuntimeError("an upload did not finish")
    app.run("document.querySelector('[data-tab=wallpaper]').click();")
    for name in ("wall-1.png", "wall-2.png"):
        pick(env, app, "#wallpaper-pick", files[name])
        app.wait_for(f"document.getElementById('wallpaper-preview').dataset.name === '{name}'", timeout=30)
    app.run("document.querySelector('[data-tab=console]').click();")
    total = "Number(document.querySelector('[data-total]').dataset.total)"
    before = int(app.run(f"return {total}"))
    sent = k4.burst(lines)
    app.wait_for(f"{total} >= {before + sent}", timeout=120)
