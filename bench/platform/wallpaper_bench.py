"""Wallpaper conversion benchmark, like for like.

Whole processes: our converter as a small program (one conversion per process, libvips started
each time) beside vipsthumbnail, ImageMagick's convert and djpeg -scale 1/8, each run as its own
process. Warm in-process: our conversion beside vips_thumbnail and a libjpeg-turbo decode at 1/8,
all called in one process (wallpaper_inprocess). Both in shuffled rounds; the figures are medians
of CPU time (every thread; steadier than wall time on a shared machine). Quality: PSNR of ours
against ImageMagick's Lanczos rendering of the same geometry from the full picture, on
photographs from a Debian package and on generated pictures. Peak RSS of our process. Then base64
against GLib."""

import math
import os
import random
import statistics
import subprocess
import sys
import tempfile
import time

BIN = sys.argv[1]
PHOTO_DIR = sys.argv[2] if len(sys.argv) > 2 else ""
CONVERT = "/usr/bin/convert"  # ImageMagick 6
ROUNDS = int(os.environ.get("K4_BENCH_ROUNDS", "5"))
# Photographs of lomiri-wallpapers-16.04, as shipped (mostly progressive JPEG), plus two of them
# saved as PNG and WebP.
PHOTOS = ["Bridge_by_Sander_Klootwijk.jpg", "Dragonfly_by_Bolly.jpg", "seeding_by_Clements_Engelhardt.jpg",
          "umang_by_Abhishek_Mudgal.jpg", "picosdeeuropa_by_Aitzol_Berasategi.jpg", "Wine_by_Jakkub_Mede.jpg"]
PHOTO_COPIES = [("Dragonfly_by_Bolly.jpg", "Dragonfly.png"), ("seeding_by_Clements_Engelhardt.jpg", "seeding.webp[Q=90]")]


def run_measured(argv):
    """Runs argv as its own process; returns (wall ms, cpu ms, peak RSS kB, stdout)."""
    start = time.perf_counter()
    proc = subprocess.Popen(argv, stdout=subprocess.PIPE, stderr=subprocess.DEVNULL)
    out = proc.stdout.read().decode()
    _, status, usage = os.wait4(proc.pid, 0)
    wall = (time.perf_counter() - start) * 1e3
    if os.waitstatus_to_exitcode(status) != 0:
        raise RuntimeError("failed: " + " ".join(argv))
    return wall, (usage.ru_utime + usage.ru_stime) * 1e3, usage.ru_maxrss, out


def upright_size(path):
    out = subprocess.run(["vipsheader", "-a", path], capture_output=True, text=True).stdout
    fields = dict(line.split(":", 1) for line in out.splitlines() if ":" in line)
    w, h = int(fields["width"]), int(fields["height"])
    orientation = int((fields.get("orientation", "1").split() or ["1"])[0])
    return (h, w) if 5 <= orientation <= 8 else (w, h)


def reference(path, out_rgb):
    """ImageMagick's Lanczos, from the full upright picture, placed exactly as ours places it."""
    w, h = upright_size(path)
    tw, th = w, h
    if max(w, h) > 1024:
        f = 1024 / max(w, h)
        tw, th = max(1, round(w * f)), max(1, round(h * f))
    s = max(240 / tw, 112 / th)
    srt = f"{w / 2},{h / 2} {s * tw / w},{s * th / h} 0 120,56"
    subprocess.run([CONVERT, path + "[0]", "-auto-orient", "-colorspace", "sRGB", "-alpha", "set",
                    "-virtual-pixel", "edge", "-filter", "Lanczos",
                    "-define", "distort:viewport=240x112+0+0", "-distort", "SRT", srt,
                    "+repage", "-background", "white", "-alpha", "remove", "-alpha", "off",
                    "-depth", "8", "rgb:" + out_rgb], check=True, stderr=subprocess.DEVNULL)


def psnr(ours_rgba, ref_rgb):
    a, b = open(ours_rgba, "rb").read(), open(ref_rgb, "rb").read()
    if len(a) != 107520 or len(b) != 80640:
        return float("nan")
    se = sum((a[i * 4 + c] - b[i * 3 + c]) ** 2 for i in range(26880) for c in range(3))
    return float("inf") if se == 0 else 10 * math.log10(255 * 255 / (se / 80640))


def whole_process_tools(path, tmp):
    tools = {
        "ours": [f"{BIN}/wallpaper_convert", "--out", os.path.join(tmp, "ours.rgba"), path],
        "vipsthumbnail": ["vipsthumbnail", path, "-s", "240x112", "-c", "-o", os.path.join(tmp, "vt.png")],
        "ImageMagick": [CONVERT, path + "[0]", "-auto-orient", "-resize", "240x112^", "-gravity", "center",
                        "-extent", "240x112", "-background", "white", "-alpha", "remove",
                        os.path.join(tmp, "im.png")],
    }
    if path.endswith(".jpg"):
        tools["djpeg 1/8"] = ["djpeg", "-scale", "1/8", "-outfile", os.devnull, path]
    return tools


def whole_processes(pictures, tmp):
    """{(picture, tool): [cpu ms...]}, and our peak RSS per picture, over shuffled rounds."""
    jobs = []
    for name, path in pictures:
        tools = whole_process_tools(path, tmp) if not name.startswith("bomb") else \
            {"ours": whole_process_tools(path, tmp)["ours"]}
        jobs += [(name, tool, argv) for tool, argv in tools.items()]
    cpu, peak = {}, {}
    rng = random.Random(2024)
    for _ in range(ROUNDS):
        rng.shuffle(jobs)
        for name, tool, argv in jobs:
            _, c, rss, _ = run_measured(argv)
            cpu.setdefault((name, tool), []).append(c)
            if tool == "ours":
                peak[name] = max(peak.get(name, 0), rss)
    return {k: statistics.median(v) for k, v in cpu.items()}, peak


def in_process(pictures):
    paths = [path for name, path in pictures if not name.startswith("bomb")]
    out = subprocess.run([f"{BIN}/wallpaper_inprocess", str(ROUNDS)] + paths, capture_output=True, text=True,
                         check=True).stdout
    by_path = {path: name for name, path in pictures}
    result = {}
    for line in out.splitlines():
        path, method, _wall, cpu = line.split()
        result[(by_path[path], method)] = float(cpu)
    return result


def prepare(tmp):
    subprocess.run([f"{BIN}/bench_pictures", tmp], check=True, stdout=subprocess.DEVNULL)
    pictures = sorted((name, os.path.join(tmp, name)) for name in os.listdir(tmp))
    photos = []
    for name in PHOTOS:
        if PHOTO_DIR and os.path.exists(os.path.join(PHOTO_DIR, name)):
            photos.append(("deb-" + name, os.path.join(PHOTO_DIR, name)))
    for source, target in PHOTO_COPIES:
        if PHOTO_DIR and os.path.exists(os.path.join(PHOTO_DIR, source)):
            subprocess.run(["vips", "copy", os.path.join(PHOTO_DIR, source), os.path.join(tmp, target)], check=True)
            plain = target.split("[")[0]
            photos.append(("deb-" + plain, os.path.join(tmp, plain)))
    return photos + pictures


def ratio(a, b):
    return f"{a / b:5.2f}x" if a and b else "    -"


def report(pictures, quality, whole, peak, inproc):
    print(f"Wallpaper 240 x 112, CPU ms (median of {ROUNDS} shuffled rounds); ratio = ours / peer")
    print(f"{'':34} {'whole processes':^52} | {'warm, in one process':^42} |")
    print(f"{'picture':34} {'ours':>6} {'vipsthumb':>15} {'ImageMagick':>15} {'djpeg 1/8':>15} |"
          f" {'ours':>6} {'vips_thumbnail':>17} {'libjpeg 1/8':>17} | {'PSNR':>5} {'peak MB':>7}")
    for name, _ in pictures:
        w = lambda tool: whole.get((name, tool))
        i = lambda method: inproc.get((name, method))
        cell = lambda ours, peer: f"{peer:7.0f} {ratio(ours, peer)}" if peer else f"{'-':>15}"
        row = f"{name[:34]:34} {w('ours'):6.0f} {cell(w('ours'), w('vipsthumbnail'))}" \
              f" {cell(w('ours'), w('ImageMagick'))} {cell(w('ours'), w('djpeg 1/8'))} |"
        if i("ours"):
            row += f" {i('ours'):6.0f} {cell(i('ours'), i('vips_thumbnail')):>17} {cell(i('ours'), i('libjpeg_1/8')):>17} |"
        else:
            row += f" {'-':>6} {'-':>17} {'-':>17} |"
        q = quality.get(name)
        print(row + f" {q:5.1f}" if q is not None else row + f" {'-':>5}", f"{peak[name] / 1024:7.0f}")


def goals(pictures, quality, whole, peak, inproc):
    def worst(values):
        return max(values) if values else float("nan")
    verdict = lambda ok: "met" if ok else "MISSED"
    kinds = {".jpg": "JPEG", ".png": "PNG", ".webp": "WebP"}
    print("\nGoals (worst case over the pictures):")
    for suffix, kind in kinds.items():
        r = worst([inproc[(n, "ours")] / inproc[(n, "vips_thumbnail")] for n, _ in pictures
                   if n.endswith(suffix) and (n, "ours") in inproc])
        print(f"  in-process <= 0.80x vips_thumbnail on {kind:5}: {r:5.2f}x  {verdict(r <= 0.8)}")
    r = worst([inproc[(n, "ours")] / inproc[(n, "libjpeg_1/8")] for n, _ in pictures if (n, "libjpeg_1/8") in inproc])
    print(f"  in-process <= 1.30x libjpeg-turbo 1/8 on JPEG: {r:5.2f}x  {verdict(r <= 1.3)}")
    r = worst([whole[(n, "ours")] / whole[(n, "vipsthumbnail")] for n, _ in pictures if (n, "vipsthumbnail") in whole])
    print(f"  whole process <= 1.00x vipsthumbnail:        {r:5.2f}x  {verdict(r <= 1.0)}")
    q = min([quality[n] for n, _ in pictures if n.startswith("deb-") and n in quality] or [float("nan")])
    print(f"  PSNR >= 40 dB on photographs:                {q:5.1f} dB {verdict(q >= 40)}")
    m = max(peak.values()) / 1024
    print(f"  peak RSS <= 256 MB for any input:            {m:5.0f} MB {verdict(m <= 256)}")


def main():
    with tempfile.TemporaryDirectory(prefix="k4-bench-") as tmp:
        pictures = prepare(tmp)
        if not any(n.startswith("deb-") for n, _ in pictures):
            print("(no photographs: lomiri-wallpapers-16.04 is not installed)")
        quality = {}
        for name, path in pictures:
            if name.startswith("bomb"):
                continue
            out, ref = os.path.join(tmp, "q.rgba"), os.path.join(tmp, "q.rgb")
            run_measured([f"{BIN}/wallpaper_convert", "--out", out, path])
            reference(path, ref)
            quality[name] = psnr(out, ref)
        whole, peak = whole_processes(pictures, tmp)
        inproc = in_process(pictures)
        report(pictures, quality, whole, peak, inproc)
        goals(pictures, quality, whole, peak, inproc)
    print()
    subprocess.run([f"{BIN}/base64_bench"], check=True)


main()
