"""Starts an installed k4sync through WebKitWebDriver and checks that it shows its interface from
the resources beside it: the script bundle has rendered into #root, the interface font is served
from the resource directory, and the window carries its title and the WM_CLASS that the desktop
entry announces (on Wayland: the application id of its toplevel, which desktops match against the
same key).

usage: page_check.py PATH_TO_K4SYNC STARTUP_WM_CLASS [x11|wayland]
On x11 it runs inside a private X server and session bus set up by the caller; on wayland it starts
a headless Weston of its own in the caller's XDG_RUNTIME_DIR (the caller still sets up the bus).
"""
import os
import shutil
import subprocess
import sys
import tempfile
import time

from selenium import webdriver
from selenium.webdriver.webkitgtk.service import Service as WebKitGTKService

FONT = 'Fonts/fusion_pixel_12px.ttf'


def wait_for(what, predicate, seconds=20.0):
    deadline = time.monotonic() + seconds
    while time.monotonic() < deadline:
        value = predicate()
        if value:
            return value
        time.sleep(0.1)
    raise AssertionError('timed out waiting for ' + what)


def window_class(title):
    ids = subprocess.run(['xdotool', 'search', '--onlyvisible', '--name', '^%s$' % title],
                         capture_output=True, text=True).stdout.split()
    if not ids:
        return None
    out = subprocess.run(['xprop', '-id', ids[0], 'WM_CLASS'], capture_output=True, text=True).stdout
    return [part.strip().strip('"') for part in out.split('=', 1)[1].split(',')] if '=' in out else None


def wayland_app_id(weston, title):
    windows = [w for w in weston.toplevels('^%s$' % title) if w.shown]
    return [windows[0].app_id] if windows else None


def start_weston():
    """A headless Weston for this check; the application and the driver then run on it."""
    sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), '..', 'e2e', 'lib'))
    import k4wayland
    work = tempfile.mkdtemp(prefix='k4-page-check-')
    weston = k4wayland.Weston(work, os.environ['XDG_RUNTIME_DIR'])
    weston.start()
    os.environ.pop('DISPLAY', None)
    os.environ.update(WAYLAND_DISPLAY=weston.socket, GDK_BACKEND='wayland')
    return weston, work


def main():
    binary, wm_class = sys.argv[1], sys.argv[2]
    wayland = len(sys.argv) > 3 and sys.argv[3] == 'wayland'
    weston, work = start_weston() if wayland else (None, None)
    try:
        return check(binary, wm_class, weston)
    finally:
        if weston:
            weston.close()
            shutil.rmtree(work, ignore_errors=True)


def check(binary, wm_class, weston):
    resources = os.path.normpath(os.path.join(os.path.dirname(binary), '..', 'share', 'k4sync'))
    options = webdriver.WebKitGTKOptions()
    options.binary_location = binary
    options.add_argument('--automation')
    # The application reports itself to the driver under its own name.
    options.set_capability('browserName', 'K4Sync')
    # Selenium 4.8 (Debian 12) takes the driver's path here; newer ones (Debian 13) only through a
    # Service, and by its full path.
    driver_path = shutil.which('WebKitWebDriver') or 'WebKitWebDriver'
    try:
        driver = webdriver.WebKitGTK(service=WebKitGTKService(executable_path=driver_path), options=options)
    except TypeError:
        driver = webdriver.WebKitGTK(executable_path=driver_path, options=options)
    failures = []
    try:
        rendered = wait_for('the interface to render', lambda: driver.execute_script(
            "const r = document.getElementById('root'); return r && r.childElementCount;"))
        print('ok: the script bundle rendered %d element(s) into #root from %s' % (rendered, driver.current_url))

        if os.path.exists(os.path.join(resources, FONT)):
            size = driver.execute_async_script(
                "const done = arguments[arguments.length - 1];"
                "fetch(arguments[0]).then(r => r.ok ? r.arrayBuffer() : null)"
                ".then(b => done(b ? b.byteLength : -1), e => done(String(e)));", FONT)
            expected = os.path.getsize(os.path.join(resources, FONT))
            if size == expected:
                print('ok: the interface font is served from the moved resource directory')
            else:
                failures.append('font served as %r, expected %d bytes' % (size, expected))

        if weston:
            classes = wait_for('the toplevel titled K4Sync', lambda: wayland_app_id(weston, 'K4Sync'), 10)
            what = 'Wayland app_id'
        else:
            classes = wait_for('the window titled K4Sync', lambda: window_class('K4Sync'), 10)
            what = 'WM_CLASS'
        if wm_class in classes:
            print('ok: %s %s matches StartupWMClass' % (what, classes))
        else:
            failures.append('%s %s does not contain StartupWMClass %s' % (what, classes, wm_class))
    finally:
        driver.quit()
    for failure in failures:
        print('FAIL: ' + failure, file=sys.stderr)
    return 1 if failures else 0


if __name__ == '__main__':
    sys.exit(main())
