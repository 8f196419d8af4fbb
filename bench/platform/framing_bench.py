"""Wallpaper framing benchmark, like for like, warm in one process: frames drawn from the kept
working copy (median and 95th percentile, from a new frame to its pixels in base64) beside a fresh
vips_thumbnail of the same picture in the same rounds; the quality of framed results (the lower
PSNR of two, zoomed off-centre and turned a quarter, against ImageMagick's Lanczos rendering of the
same crop from the full picture); the peak RSS of a process that opens the picture for framing and
draws its deepest frame."""

import math
import os
import subprocess
import sys
import tempfile

BIN = sys.argv[1]
ROUNDS = int(os.environ.get("K4_BENCH_ROUNDS", "5"))
CONVERT = "/usr/bin/convert"
PICTURES = ["photo-6000x4000.jpg", "photo-8k-progressive.jpg", "alpha-4000x3000.png", "photo-4000x3000.webp"]


def reference(path, turns, cx, cy, sx, sy, out_rgb):
    """ImageMagick's Lanczos from the full picture, turned by `turns` quarters clockwise: the point
    (cx, cy) of the turned picture to the wallpaper's middle."""
    subprocess.run([CONVERT, path + "[0]", "-auto-orient", "-rotate", str(90 * int(turns)), "-colorspace", "sRGB", "-alpha", "set",
                    "-virtual-pixel", "edge", "-filter", "Lanczos",
                    "-define", "distort:viewport=240x112+0+0", "-distort", "SRT", f"{cx},{cy} {sx},{sy} 0 120,56",
                    "+repage", "-background", "white", "-alpha", "remove", "-alpha", "off",
                    "-depth", "8", "rgb:" + out_rgb], check=True, stderr=subprocess.DEVNULL)


def psnr(ours_rgba, ref_rgb):
    a, b = open(ours_rgba, "rb").read(), open(ref_rgb, "rb").read()
    se = sum((a[i * 4 + c] - b[i * 3 + c]) ** 2 for i in range(26880) for c in range(3))
    return float("inf") if se == 0 else 10 * math.log10(255 * 255 / (se / 80640))


def peak_kb(path):
    proc = subprocess.Popen([f"{BIN}/framing_bench", "--hold", path], stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    _, status, usage = os.wait4(proc.pid, 0)
    return usage.ru_maxrss if os.waitstatus_to_exitcode(status) == 0 else None


def main():
    with tempfile.TemporaryDirectory(prefix="k4-framing-") as tmp:
        subprocess.run([f"{BIN}/bench_pictures", tmp], check=True, stdout=subprocess.DEVNULL)
        paths = [os.path.join(tmp, p) for p in PICTURES]
        out = subprocess.run([f"{BIN}/framing_bench", str(ROUNDS), tmp] + paths, capture_output=True, text=True,
                             check=True).stdout
        rows, quality = {}, {}
        for line in out.splitlines():
            f = line.split()
            if f[0] == "FRAME":
                ref = os.path.join(tmp, "ref.rgb")
                reference(f[1], *f[3:8], ref)
                quality[f[1]] = min(quality.get(f[1], float("inf")), psnr(f[2], ref))
            else:
                rows[f[0]] = [float(v) for v in f[1:]]
        print(f"Wallpaper framing, warm in one process, wall ms ({ROUNDS} rounds of 40 frames); ratio = thumbnail / reframe")
        print(f"{'picture':28} {'open':>8} {'reframe p50':>12} {'p95':>7} {'vips_thumbnail':>15} {'ratio':>7} {'PSNR dB':>8} {'peak MiB':>8}")
        met = True
        for path in paths:
            name = os.path.basename(path)
            if path not in rows:
                print(f"{name:28} failed")
                met = False
                continue
            opened, p50, p95, thumb, _ = rows[path]
            peak = peak_kb(path)
            q = quality.get(path, float("nan"))
            print(f"{name:28} {opened:8.1f} {p50:12.2f} {p95:7.2f} {thumb:15.1f} {thumb / p50:6.1f}x {q:8.1f} "
                  f"{(peak or 0) / 1024:8.1f}")
            met &= p50 <= 30 and p95 <= 100 and thumb / p50 >= 5 and q >= 40 and peak is not None and peak < 256 * 1024
        print("goals (p50 <= 30 ms, p95 <= 100 ms, >= 5x a fresh thumbnail, PSNR >= 40 dB, peak < 256 MiB):",
              "met" if met else "MISSED")


main()
