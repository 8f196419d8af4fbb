"""Pictures for the wallpaper conversions, and the GTK open dialog answered with xdotool."""

import os
import subprocess

import k4fake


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
    """The open dialog answered with `path`; False when it had to be cancelled (see k4fake)."""
    return k4fake.answer_open_dialog(env, path, timeout)
