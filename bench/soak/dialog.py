"""Pictures for the wallpaper conversions, and the GTK open dialog answered with xdotool."""

import os
import subprocess
import time


def make_pictures(out):
    """Three pictures of different shapes and formats (ImageMagick), in <out>/pictures."""
    folder = os.path.join(out, "pictures")
    os.makedirs(folder, exist_ok=True)
    for index, (size, fill) in enumerate([("1600x1200", "gradient:red-blue"),
                                          ("480x224", "plasma:fractal"),
                                          ("900x1600", "gradient:yellow-green")]):
        path = os.path.join(folder, f"picture{index}.png")
        if not os.path.exists(path):
            subprocess.run(["convert", "-size", size, "-seed", "4", fill, path], check=True)
    return folder


def answer_open_dialog(env, path, timeout=15.0):
    """Waits for the open dialog ("打开"), types `path` into its location field and confirms.
    False when the dialog had to be cancelled instead."""
    deadline = time.monotonic() + timeout
    windows = []
    while not windows:
        if time.monotonic() > deadline:
            raise RuntimeError("no file dialog appeared")
        windows = env.find_windows("^打开$")
        time.sleep(0.02)
    window = str(windows[0])
    env.run(["xdotool", "windowfocus", "--sync", window])
    time.sleep(0.3)
    env.run(["xdotool", "key", "--window", window, "ctrl+l"])
    time.sleep(0.1)
    env.run(["xdotool", "key", "--window", window, "ctrl+a"])
    env.run(["xdotool", "type", "--delay", "5", path])
    time.sleep(0.3)
    env.run(["xdotool", "key", "Return"])
    deadline = time.monotonic() + 10
    while time.monotonic() < deadline:
        time.sleep(0.3)
        if int(window) not in env.find_windows("^打开$"):
            return True
        env.run(["xdotool", "key", "Return"])
    # Typing went astray (a busy machine may drop keys): cancel, so that the caller may try again.
    env.run(["xdotool", "key", "--window", window, "Escape"])
    return False
