"""Wallpaper conversion benchmark: ours (in-process, as the application runs it) beside
vipsthumbnail, ImageMagick's convert and djpeg -scale 1/8, on generated pictures; PSNR of ours
against ImageMagick's Lanczos rendering of the same geometry from the full picture; peak memory.
Then base64 against GLib. Times are the fastest of several runs; CPU time counts every thread and
is steadier than wall time on a shared machine."""

import math
import os
import subprocess
import sys
import tempfile
import time

BIN = sys.argv[1]
CONVERT = "/usr/bin/convert"  # ImageMagick 6
RUNS = 5


def run_measured(argv, stdout=subprocess.DEVNULL):
    """Runs argv once; returns (wall s, cpu s, peak RSS kB, stdout text)."""
    start = time.perf_counter()
    proc = subprocess.Popen(argv, stdout=subprocess.PIPE if stdout is None else stdout,
                            stderr=subprocess.DEVNULL)
    out = proc.stdout.read().decode() if stdout is None else ""
    _, status, usage = os.wait4(proc.pid, 0)
    wall = time.perf_counter() - start
    if os.waitstatus_to_exitcode(status) != 0:
        raise RuntimeError("failed: " + " ".join(argv))
    return wall, usage.ru_utime + usage.ru_stime, usage.ru_maxrss, out


def best_of(argv, runs=RUNS):
    results = [run_measured(argv) for _ in range(runs)]
    return min(r[0] for r in results), min(r[1] for r in results), max(r[2] for r in results)


def header(path):
    out = subprocess.run(["vipsheader", "-a", path], capture_output=True, text=True).stdout
    fields = {}
    for line in out.splitlines():
        if ":" in line:
            k, v = line.split(":", 1)
            fields[k.strip()] = v.strip()
    w, h = int(fields["width"]), int(fields["height"])
    orientation = int(fields.get("orientation", "1").split()[0] or 1)
    return (h, w) if 5 <= orientation <= 8 else (w, h)


def geometry(w, h):
    tw, th = w, h
    if max(w, h) > 1024:
        f = 1024 / max(w, h)
        tw, th = max(1, round(w * f)), max(1, round(h * f))
    s = max(240 / tw, 112 / th)
    return tw, th, s


def reference(path, out_rgb):
    """ImageMagick's Lanczos, from the full upright picture, placed exactly as ours places it."""
    w, h = header(path)
    tw, th, s = geometry(w, h)
    sx, sy = s * tw / w, s * th / h
    srt = f"{w / 2},{h / 2} {sx},{sy} 0 120,56"
    subprocess.run([CONVERT, path + "[0]", "-auto-orient", "-colorspace", "sRGB", "-alpha", "set",
                    "-virtual-pixel", "edge", "-filter", "Lanczos",
                    "-define", "distort:viewport=240x112+0+0", "-distort", "SRT", srt,
                    "+repage", "-background", "white", "-alpha", "remove", "-alpha", "off",
                    "-depth", "8", "rgb:" + out_rgb], check=True, stderr=subprocess.DEVNULL)


def psnr(ours_rgba, ref_rgb):
    a = open(ours_rgba, "rb").read()
    b = open(ref_rgb, "rb").read()
    if len(a) != 107520 or len(b) != 80640:
        return float("nan")
    se = 0
    for i in range(26880):
        for c in range(3):
            d = a[i * 4 + c] - b[i * 3 + c]
            se += d * d
    mse = se / 80640
    return float("inf") if mse == 0 else 10 * math.log10(255 * 255 / mse)


def ours(path, out_rgba):
    """In-process: fastest of several conversions in one process; peak RSS of that process."""
    _, _, rss, text = run_measured([f"{BIN}/wallpaper_convert", "--repeat", str(RUNS), "--out", out_rgba, path],
                                   stdout=None)
    fields = dict(zip(text.split()[::2], text.split()[1::2]))
    return float(fields["ms"]) / 1000, float(fields["cpu_ms"]) / 1000, rss


def main():
    with tempfile.TemporaryDirectory(prefix="k4-bench-") as tmp:
        subprocess.run([f"{BIN}/bench_pictures", tmp], check=True, stdout=subprocess.DEVNULL)
        pictures = sorted(p for p in os.listdir(tmp))
        print("Wallpaper 240 x 112: time (wall / CPU, ms; fastest of %d), ratio ours / peer on CPU time" % RUNS)
        print(f"{'picture':30} {'ours':>13} {'vipsthumbnail':>19} {'IM convert':>19} {'djpeg 1/8':>19}"
              f" {'PSNR dB':>8} {'peak MB':>8}")
        for name in pictures:
            path = os.path.join(tmp, name)
            out = os.path.join(tmp, name + ".rgba")
            wall, cpu, rss = ours(path, out)
            row = f"{name:30} {wall * 1e3:6.0f}/{cpu * 1e3:6.0f}"

            def peer(argv):
                pw, pc, _ = best_of(argv)
                return f" {pw * 1e3:6.0f}/{pc * 1e3:6.0f} {cpu / pc:4.2f}x"

            bomb = name.startswith("bomb")
            row += peer(["vipsthumbnail", path, "-s", "240x112", "-c", "-o", os.path.join(tmp, "vt.png")]) \
                if not bomb else f" {'(skipped)':>19}"
            row += peer([CONVERT, path + "[0]", "-auto-orient", "-resize", "240x112^", "-gravity", "center",
                         "-extent", "240x112", "-background", "white", "-alpha", "remove",
                         os.path.join(tmp, "im.png")]) if not bomb else f" {'(skipped)':>19}"
            row += peer(["djpeg", "-scale", "1/8", "-outfile", os.devnull, path]) \
                if name.endswith(".jpg") else f" {'-':>19}"
            if bomb:
                quality = "-"
            else:
                ref = os.path.join(tmp, name + ".ref.rgb")
                reference(path, ref)
                quality = f"{psnr(out, ref):.1f}"
            print(row + f" {quality:>8} {rss / 1024:8.0f}", flush=True)
    print()
    subprocess.run([f"{BIN}/base64_bench"], check=True)


main()
