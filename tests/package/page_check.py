"""Starts an installed k4sync through WebKitWebDriver and checks that it shows its interface from
the resources beside it: the script bundle has rendered into #root, the interface font is served
from the resource directory, and the window carries its title and the WM_CLASS that the desktop
entry announces.

usage: page_check.py PATH_TO_K4SYNC STARTUP_WM_CLASS
Runs inside a private X server and session bus set up by the caller.
"""
import os
import subprocess
import sys
import time

from selenium import webdriver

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


def main():
    binary, wm_class = sys.argv[1], sys.argv[2]
    resources = os.path.normpath(os.path.join(os.path.dirname(binary), '..', 'share', 'k4sync'))
    options = webdriver.WebKitGTKOptions()
    options.binary_location = binary
    options.add_argument('--automation')
    # The application reports itself to the driver under its own name.
    options.set_capability('browserName', 'K4Sync')
    driver = webdriver.WebKitGTK(executable_path='WebKitWebDriver', options=options)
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

        classes = wait_for('the window titled K4Sync', lambda: window_class('K4Sync'), 10)
        if wm_class in classes:
            print('ok: WM_CLASS %s matches StartupWMClass' % classes)
        else:
            failures.append('WM_CLASS %s does not contain StartupWMClass %s' % (classes, wm_class))
    finally:
        driver.quit()
    for failure in failures:
        print('FAIL: ' + failure, file=sys.stderr)
    return 1 if failures else 0


if __name__ == '__main__':
    sys.exit(main())
