"""K4Sync beside a bare WebKitGTK view on the desktop: first paint, memory, idle CPU; see
bench/desktop/run and docs/benchmarks.md for the method."""

import argparse
import os
import random
import signal
import statistics
import struct
import subprocess
import tempfile
import time
import zlib

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.abspath(os.path.join(HERE, "..", ".."))
# bench/desktop/run puts tests/e2e/lib and this directory on PYTHONPATH.
import k4e2e
import xvfbframes
import procs
import session

MB = 1024 * 1024
SCREEN = (1280, 800)


def png(width, height, pixel):
    rows = b"".join(b"\0" + bytes(c for x in range(width) for c in pixel(x, y)) for y in range(height))

    def chunk(kind, data):
        return struct.pack(">I", len(data)) + kind + data + struct.pack(">I", zlib.crc32(kind + data))
    return (b"\x89PNG\r\n\x1a\n" + chunk(b"IHDR", struct.pack(">IIBBBBB", width, height, 8, 2, 0, 0, 0))
            + chunk(b"IDAT", zlib.compress(rows, 1)) + chunk(b"IEND", b""))


class Launcher:
    """Starts one program on the bench's display with a HOME of its own: a fresh one for a cold
    start (empty caches), the program's kept one for a warm start."""

    def __init__(self, env, name, argv):
        self.env, self.name, self.argv = env, name, argv
        self.warm_home = os.path.join(env.root, "home-" + name)

    def home(self, cold):
        home = tempfile.mkdtemp(prefix="cold-", dir=self.env.root) if cold else self.warm_home
        for sub in (".config", ".local/share", ".cache"):
            os.makedirs(os.path.join(home, sub), exist_ok=True)
        return home

    def start(self, cold):
        home = self.home(cold)
        environ = dict(self.env.env, HOME=home, XDG_CONFIG_HOME=os.path.join(home, ".config"),
                       XDG_DATA_HOME=os.path.join(home, ".local/share"), XDG_CACHE_HOME=os.path.join(home, ".cache"))
        started = time.monotonic()
        proc = subprocess.Popen(self.argv, env=environ, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        return proc, started


def stop(proc):
    if proc.poll() is None:
        proc.send_signal(signal.SIGTERM)
        try:
            proc.wait(10)
        except subprocess.TimeoutExpired:
            proc.kill()
            proc.wait(5)
    time.sleep(0.5)  # let the web processes that watched it go too


class Reference:
    """What the settled interface looks like on screen: its box and its fingerprint, once the
    screen has stayed the same for 2 s (at least 8 s after the start)."""

    def __init__(self, fb, empty, launcher, settle=8.0):
        proc, started = launcher.start(cold=False)
        time.sleep(settle)
        frame = fb.grab()
        while time.monotonic() - started < 60:
            time.sleep(2.0)
            again = fb.grab()
            if again == frame and again != empty:
                break
            frame = again
        stop(proc)
        self.box = xvfbframes.changed_box(fb, empty, frame)
        if not self.box:
            raise RuntimeError(f"{launcher.name} showed nothing")
        self.blocks = fb.row_blocks(frame, self.box)


def first_paint(fb, launcher, ref, cold, timeout=30.0):
    """Seconds from exec to the first frame that shows the interface (>= 95 % of the settled
    frame's blocks), and the number of polled frames before it in which a light fill covered
    more than 5 % of the window."""
    proc, started = launcher.start(cold)
    light = 0
    painted = None
    while time.monotonic() - started < timeout:
        now = time.monotonic()
        blocks = fb.row_blocks(None, ref.box)
        if xvfbframes.matching_share(blocks, ref.blocks) >= 0.95:
            painted = now - started
            break
        if xvfbframes.light_share(blocks, fb.little) > 0.05:
            light += 1
        time.sleep(0.005)
    return proc, started, painted, light


def median(values):
    values = [v for v in values if v is not None]
    return statistics.median(values) if values else float("nan")


def startup_rounds(fb, launchers, refs, rounds):
    """First paint cold and warm, alternating the programs; PSS 10 s after each warm start."""
    result = {name: {"cold": [], "warm": [], "light": 0, "pss": []} for name in launchers}
    for name, launcher in launchers.items():  # one warm-up so that "warm" has its caches
        proc, *_ = first_paint(fb, launcher, refs[name], cold=False)
        stop(proc)
    for _ in range(rounds):
        for cold in (True, False):
            for name, launcher in launchers.items():
                proc, started, painted, light = first_paint(fb, launcher, refs[name], cold)
                result[name]["cold" if cold else "warm"].append(painted)
                result[name]["light"] += light
                if not cold:
                    # 10 s after the start; on a loaded machine at least 5 s after the first paint.
                    time.sleep(max(0.0, started + max(10.0, (painted or 10.0) + 5.0) - time.monotonic()))
                    result[name]["pss"].append(procs.memory(proc.pid))
                stop(proc)
    return result


def pss_only(launcher, rounds):
    out = []
    for _ in range(rounds):
        proc, started = launcher.start(cold=False)
        time.sleep(10.0)
        out.append(procs.memory(proc.pid))
        stop(proc)
    return out


def idle_cpu(pid, seconds):
    """{process name: % of a core} over `seconds`, with "total"."""
    before = procs.cpu_seconds(pid)
    time.sleep(seconds)
    after = procs.cpu_seconds(pid)
    return {k: (v - before.get(k, 0.0)) / seconds * 100.0 for k, v in after.items()}


def fixtures(directory):
    rnd = random.Random(13)
    files = {"firmware": os.path.join(directory, "firmware.bin")}
    with open(files["firmware"], "wb") as out:
        out.write(bytes(rnd.randrange(256) for _ in range(32 * 1024)))
    for i, name in enumerate(("wall-1.png", "wall-2.png")):
        files[name] = os.path.join(directory, name)
        with open(files[name], "wb") as out:
            out.write(png(1600, 900, lambda x, y, i=i: ((x * 7 + i * 90) & 255, (y * 3) & 255, (x + y) & 255)))
    return files


def pss_summary(samples):
    names = sorted({k for s in samples for k in s if k not in ("total", "rss_total")})
    parts = ", ".join(f"{n} {median([s.get(n, 0) for s in samples]) / MB:.0f}" for n in names)
    return median([s["total"] for s in samples]) / MB, parts


def report(row, ours, peer, unit, goal=""):
    ratio = ours / peer if peer else float("nan")
    print(f"| {row} | {ours:.2f} {unit} | {peer:.2f} {unit} | {ratio:.2f}x | {goal} |")


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--build", required=True)
    parser.add_argument("--rounds", type=int, default=5)
    parser.add_argument("--idle", type=float, default=30.0)
    parser.add_argument("--skip-session", action="store_true")
    options = parser.parse_args()
    k4sync = os.path.join(options.build, "bin", "k4sync")
    bare = os.path.join(options.build, "bench-bin", "bench-bare-view")
    share = os.path.join(options.build, "share", "k4sync")

    k4 = session.FakeK4()
    Env = xvfbframes.XvfbWithFrames(k4e2e.Environment)
    extra = {"DBUS_SYSTEM_BUS_ADDRESS": k4.address}
    env = Env(extra_env=extra, screen=SCREEN)
    try:
        env.start()
        run(env, k4, options, k4sync, bare, share)
    finally:
        env.close()
        k4.close()


def run(env, k4, options, k4sync, bare, share):
    page_dir = os.path.join(env.root, "bare")
    with env.launch(k4sync) as app:
        page = session.static_page(app, page_dir, share)
    uri = "file://" + page
    launchers = {
        "k4sync": Launcher(env, "k4sync", [k4sync]),
        "bare": Launcher(env, "bare", [bare, "--stay", uri]),
    }
    tuned = Launcher(env, "tuned", [bare, "--stay", "--tuned", uri])
    with env.frames() as fb:
        time.sleep(1.0)
        empty = fb.grab()
        refs = {name: Reference(fb, empty, launcher) for name, launcher in launchers.items()}
        starts = startup_rounds(fb, launchers, refs, options.rounds)
    tuned_pss = pss_only(tuned, max(2, options.rounds // 2))

    proc, _ = launchers["bare"].start(cold=False)
    time.sleep(40.0)
    bare_cpu = idle_cpu(proc.pid, options.idle)
    stop(proc)
    with env.launch(k4sync) as app:
        launched = time.monotonic()
        session.connect(app)
        # Past the web process's start-up tail (its compositor runs on its own for 20 to 30 s).
        time.sleep(max(3.0, launched + 40.0 - time.monotonic()))
        k4_cpu = idle_cpu(app.pid, options.idle)
        session_pss = None
        if not options.skip_session:
            session.ordinary_session(env, app, k4, fixtures(env.root))
            time.sleep(10.0)
            session_pss = procs.memory(app.pid)

    print(f"\nK4Sync beside a bare WebKitGTK view, same run: {options.rounds} rounds, medians (Xvfb, software)\n")
    print("| measure | K4Sync | bare view | ratio | goal |\n|---|---|---|---|---|")
    k, b = starts["k4sync"], starts["bare"]
    report("first paint, cold (empty caches)", median(k["cold"]), median(b["cold"]), "s", "<= 1.1x")
    report("first paint, warm", median(k["warm"]), median(b["warm"]), "s", "<= 1.1x")
    kp, kparts = pss_summary(k["pss"])
    bp, bparts = pss_summary(b["pss"])
    tp, tparts = pss_summary(tuned_pss)
    report("PSS 10 s after start, summed", kp, bp, "MB", "<= 1.0x (untuned bare)")
    report("idle CPU over %.0f s (K4Sync connected, console shown, battery every 5 s)" % options.idle,
           k4_cpu["total"], bare_cpu["total"], "%", "<= 0.5 %")
    print(f"\nPSS per process (MB): K4Sync {kparts}; bare {bparts}; bare with K4Sync's settings {tp:.0f} ({tparts})")
    print(f"first paint samples (s): K4Sync cold {fmt(k['cold'])} warm {fmt(k['warm'])}; "
          f"bare cold {fmt(b['cold'])} warm {fmt(b['warm'])}")
    print("idle CPU per process (% of a core): K4Sync " + cpu_parts(k4_cpu) + "; bare " + cpu_parts(bare_cpu))
    print(f"polled frames with a light fill before the interface: K4Sync {k['light']}, bare {b['light']}")
    if session_pss:
        print(f"after the ordinary session: PSS {session_pss['total'] / MB:.0f} MB (goal <= 300), "
              f"RSS {session_pss['rss_total'] / MB:.0f} MB; "
              + ", ".join(f"{n} {v / MB:.0f}" for n, v in sorted(session_pss.items())
                          if n not in ("total", "rss_total")))


def cpu_parts(usage):
    return ", ".join(f"{n} {v:.2f}" for n, v in sorted(usage.items()) if n != "total")


def fmt(values):
    return " ".join("-" if v is None else f"{v:.2f}" for v in values)


if __name__ == "__main__":
    main()
