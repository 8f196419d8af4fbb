#!/usr/bin/python3
"""Shows the page with the stand-in runtime in a plain WebKitGTK view, runs a script of clicks
(JavaScript snippets, one per argument, a second apart) and saves a PNG of the window.

usage: preview.py BUNDLE OUT.png [--stress] [JS ...]   (under a display, e.g. xvfb-run)

The steps start once the page has loaded and the interface is mounted: on a busy machine that
takes seconds, and a picture taken on a fixed timer shows the empty window."""
import os, shutil, subprocess, sys, tempfile
import gi
gi.require_version("Gtk", "3.0")
gi.require_version("WebKit2", "4.1")
gi.require_version("GdkX11", "3.0")
from gi.repository import GdkX11, GLib, Gtk, WebKit2

MOUNT_TIMEOUT_S = 60

bundle, out, *rest = sys.argv[1:]
stress = "--stress" in rest
steps = [s for s in rest if s != "--stress"]
here = os.path.dirname(os.path.abspath(__file__))
work = tempfile.mkdtemp()
shutil.copy(os.path.join(here, "fake-host.js"), work)
shutil.copy(bundle, os.path.join(work, "main.jsbundle"))
with open(os.path.join(here, "preview.html")) as f:
    html = f.read().replace("../../build/share/k4sync/main.jsbundle", "main.jsbundle")
with open(os.path.join(work, "index.html"), "w") as f:
    f.write(html)

win = Gtk.Window(title="K4Sync")
win.set_default_size(int(os.environ.get("K4_PREVIEW_W", 1080)), int(os.environ.get("K4_PREVIEW_H", 760)))
view = WebKit2.WebView()
win.add(view)
win.show_all()
failure = []


def finish(message=None):
    if message:
        failure.append(message)
    Gtk.main_quit()
    return False


def printed(v, res):
    print(v.evaluate_javascript_finish(res).to_string(), flush=True)


def run(i):
    if i < len(steps):
        # "print:" steps print what the expression gives.
        if steps[i].startswith("print:"):
            view.evaluate_javascript(steps[i][6:], -1, None, None, None, printed)
        else:
            view.evaluate_javascript(steps[i], -1, None, None, None, None, None)
        GLib.timeout_add(1000, run, i + 1)
    else:
        GLib.timeout_add(500, shoot)
    return False


def shoot():
    subprocess.run(["import", "-window", str(win.get_window().get_xid()), out], check=False)
    return finish()


def mounted(v, res, waited_ms):
    try:
        ready = v.evaluate_javascript_finish(res).to_boolean()
    except GLib.Error:
        ready = False
    if ready:
        run(0)
    elif waited_ms >= MOUNT_TIMEOUT_S * 1000:
        finish(f"the interface did not mount within {MOUNT_TIMEOUT_S} s")
    else:
        GLib.timeout_add(200, poll, waited_ms + 200)


def poll(waited_ms):
    view.evaluate_javascript("!!(window.__k4sync && document.getElementById('status'))", -1, None, None, None,
                             mounted, waited_ms)
    return False


def load_changed(v, event):
    if event == WebKit2.LoadEvent.FINISHED:
        poll(0)


view.connect("load-changed", load_changed)
view.connect("load-failed", lambda v, e, uri, err: finish(f"{uri}: {err.message}") or True)
view.connect("web-process-terminated", lambda v, reason: finish(f"the web process ended ({reason.value_nick})"))
view.load_uri("file://" + work + "/index.html" + ("?stress" if stress else ""))
Gtk.main()
shutil.rmtree(work)
if failure:
    sys.exit("preview: " + failure[0])
