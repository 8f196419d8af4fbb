"""The console beside xterm: CPU per process while a stream of notifications is shown, the
delivered count and how long the newest line takes to appear; see bench/console/run and the
Console section of docs/benchmarks.md for the method."""

import argparse
import os
import signal
import statistics
import subprocess
import sys
import time

import dbus

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.abspath(os.path.join(HERE, "..", ".."))
sys.path.insert(0, os.path.join(ROOT, "tests", "e2e", "lib"))
sys.path.insert(0, os.path.join(ROOT, "bench", "desktop"))
import k4e2e  # noqa: E402
import k4fake  # noqa: E402
import procs  # noqa: E402
import session  # noqa: E402

SCREEN = (1280, 800)
RAMP = 2.0     # seconds of stream before the CPU window opens
PROBE = 2.0    # seconds of stream after it, watching when lines appear
TOTAL = "Number(document.querySelector('[data-total]').dataset.total)"

# Watches the console for `ms`: at every frame, the newest line in sight (its number is the first
# eight characters of its text) and when it came into sight.
PROBE_SCRIPT = r"""
const list = document.getElementById('console-log');
const shown = [];
let last = -1;
const end = performance.now() + args[0];
await new Promise((done) => {
  const step = () => {
    const box = list.getBoundingClientRect();
    let newest = -1;
    for (const row of list.querySelectorAll('.e')) {
      const r = row.getBoundingClientRect();
      if (r.height === 0 || r.top < box.top - 1 || r.bottom > box.bottom + 1) continue;
      const txt = row.querySelector('.txt');
      const n = txt ? parseInt(txt.textContent.slice(0, 8), 10) : NaN;
      if (n > newest) newest = n;
    }
    if (newest > last) { shown.push([newest, Date.now()]); last = newest; }
    if (performance.now() < end) requestAnimationFrame(step); else done();
  };
  requestAnimationFrame(step);
});
return shown;
"""


def xvfb_pid():
    """The X server the harness started for this run (a child of this process)."""
    found = [p for p in procs.tree(os.getpid()) if procs.comm(p) == "Xvfb"]
    if not found:
        raise RuntimeError("no Xvfb of this run found")
    return found[0]


def cpu_window(pids, seconds):
    """{pid: {process name: % of a core}} over `seconds`, each tree measured over the same window."""
    before = {pid: procs.cpu_seconds(pid) for pid in pids}
    started = time.monotonic()
    time.sleep(seconds)
    after = {pid: procs.cpu_seconds(pid) for pid in pids}
    spent = time.monotonic() - started
    return {pid: {k: (v - before[pid].get(k, 0.0)) / spent * 100.0 for k, v in after[pid].items()} for pid in pids}


def waits(shown, sent_at, previous):
    """For each change of the newest line in sight: how long the oldest line it brought into sight
    had been sent (ms)."""
    out = []
    for n, at in shown:
        first = previous + 1
        if 0 <= first < len(sent_at) and sent_at[first] > 0:
            out.append(at - sent_at[first] * 1000.0)
        previous = n
    return out


def run_app(env, k4, app, rate, seconds):
    mock = k4.mock
    before = int(app.run(f"return {TOTAL}"))
    count = int(mock.Stream(session.K4_PATH, "data", dbus.UInt32(rate), dbus.UInt32(int(RAMP + seconds + PROBE + 1)),
                            dbus.UInt32(20)))
    if not count:
        raise RuntimeError("the fake K4 has no subscriber on the data channel")
    time.sleep(RAMP)
    xvfb = xvfb_pid()
    # Renders are counted over the same window as the CPU.
    frames_before = app.run("return window.__k4sync.scheduler.frames")
    usage = cpu_window([app.pid, xvfb], seconds)
    frames = app.run("return window.__k4sync.scheduler.frames") - frames_before
    shown = app.call(PROBE_SCRIPT, int(PROBE * 1000))["value"]
    while int(mock.StreamSent()) < count:
        time.sleep(0.2)
    sent_at = list(mock.StreamSentAt(dbus.Array(range(count), signature="u")))
    delivered = None
    deadline = time.monotonic() + 30
    while time.monotonic() < deadline:
        delivered = int(app.run(f"return {TOTAL}")) - before
        if delivered >= count:
            break
        time.sleep(0.2)
    previous = shown[0][0] if shown else -1
    return {"cpu": usage[app.pid], "xvfb": usage[xvfb]["total"], "frames": frames / seconds,
            "sent": count, "delivered": delivered, "waits": waits(shown[1:], sent_at, previous)}


# What any frame of this page costs, whatever the console does: a box outside the list changes 15
# times a second (nothing else changes), small (40 x 18 px) or as large as the list (736 x 478).
# A box of its own, fixed and contained, is repainted alone.
FLOOR_SCRIPT = r"""
const box = document.createElement('div');
box.id = 'bench-floor';
box.style.cssText = `position:fixed;left:0;top:0;width:${args[0]}px;height:${args[1]}px;contain:strict;z-index:9;background:#123`;
document.body.append(box);
let i = 0;
window.__benchFloor = setInterval(() => { box.style.background = (i++ % 2) ? '#123' : '#124'; }, 66);
"""
FLOOR_END = "clearInterval(window.__benchFloor); document.getElementById('bench-floor').remove();"
FLOOR_BOXES = ((40, 18), (736, 478))


def run_floor(app, seconds):
    """{(w, h): {process: ms of CPU per frame}} for a box of each size changing 15 times a second,
    less what the same process spends at rest over a window as long."""
    rest = cpu_window([app.pid], seconds)[app.pid]
    out = {}
    for w, h in FLOOR_BOXES:
        app.call(FLOOR_SCRIPT, w, h)
        time.sleep(1.0)
        frames = seconds * 1000.0 / 66.0
        usage = cpu_window([app.pid], seconds)[app.pid]
        app.run(FLOOR_END)
        time.sleep(2.0)
        out[(w, h)] = {k: (v - rest.get(k, 0.0)) * 10.0 * seconds / frames for k, v in usage.items()}
    return rest, out


def run_xterm(env, rate, seconds):
    argv = ["xterm", "-geometry", "150x45+0+0", "-title", "bench-console", "-e", sys.executable,
            os.path.join(HERE, "printer.py"), str(rate), str(RAMP + seconds + 1), "1.0"]
    proc = subprocess.Popen(argv, env=env.env, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    try:
        time.sleep(1.0 + RAMP)
        xvfb = xvfb_pid()
        usage = cpu_window([proc.pid, xvfb], seconds)
    finally:
        for p in reversed(procs.tree(proc.pid)):
            try:
                os.kill(p, signal.SIGTERM)
            except OSError:
                pass
        proc.wait(10)
    return {"cpu": usage[proc.pid], "xvfb": usage[xvfb]["total"]}


def parts(usage):
    return ", ".join(f"{n} {v:.1f}" for n, v in sorted(usage.items()) if n != "total" and v >= 0.05)


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--build", required=True)
    parser.add_argument("--rates", default="20,200,2000")
    parser.add_argument("--seconds", type=float, default=20.0)
    parser.add_argument("--floor", action="store_true",
                        help="also measure what one frame of the page costs, whatever the console does")
    options = parser.parse_args()
    rates = [int(r) for r in options.rates.split(",")]
    k4sync = os.path.join(options.build, "bin", "k4sync")

    k4 = k4fake.FakeBluez({"adapters": session.PARAMS["adapters"],
                           "devices": [dict(session.PARAMS["devices"][0], battery_every_ms=0)]})
    env = k4e2e.Environment(extra_env={"DBUS_SYSTEM_BUS_ADDRESS": k4.address}, screen=SCREEN)
    results = []
    floor = None
    try:
        env.start()
        with env.launch(k4sync) as app:
            session.connect(app)
            app.run("document.querySelector('[data-tab=console]').click();")
            time.sleep(15.0)  # past the start-up tail of the web process
            if options.floor:
                floor = run_floor(app, options.seconds)
            for rate in rates:
                ours = run_app(env, k4, app, rate, options.seconds)
                time.sleep(3.0)
                term = run_xterm(env, rate, options.seconds)
                results.append((rate, ours, term))
                time.sleep(2.0)
    finally:
        env.close()
        k4.close()
    report(results, options.seconds)
    if floor:
        report_floor(*floor)


def report_floor(rest, boxes):
    print(f"\none frame of the page, whatever the console does (at rest: {parts(rest)}):")
    for (w, h), per in boxes.items():
        web = sum(v for k, v in per.items() if k.startswith("WebKitWeb"))
        print(f"  a {w} x {h} px box changing 15 times a second: {per['total']:.2f} ms of CPU per frame"
              f" (web process {web:.2f}, k4sync {per.get('k4sync', 0.0):.2f})")


def report(results, seconds):
    print(f"\nThe console beside xterm, same run, {seconds:.0f} s per rate (Xvfb, software painting)\n")
    print("| notifications/s | K4Sync (k4sync + web processes) | xterm (+ printer) | ratio | goal <= 3x "
          "| delivered | renders/s | newest in sight after (median / max) |")
    print("|---|---|---|---|---|---|---|---|")
    for rate, ours, term in results:
        o, t = ours["cpu"]["total"], term["cpu"]["total"]
        ratio = o / t if t else float("nan")
        w = ours["waits"]
        wait = f"{statistics.median(w):.0f} / {max(w):.0f} ms" if w else "-"
        print(f"| {rate:,} | {o:.1f} % | {t:.1f} % | {ratio:.1f}x | {'met' if ratio <= 3 else 'missed'} "
              f"| {ours['delivered']:,} of {ours['sent']:,} | {ours['frames']:.1f} | {wait} |")
    print("\nper process (% of a core), and the X server over the same window:")
    for rate, ours, term in results:
        fr = ours["frames"]
        web = sum(v for k, v in ours["cpu"].items() if k.startswith("WebKitWeb"))
        per = f"{web * 10.0 / fr:.2f} ms of web process per render" if fr else "no renders"
        print(f"  {rate:>5}/s  K4Sync: {parts(ours['cpu'])}; Xvfb {ours['xvfb']:.1f}; {per}"
              f"  |  xterm: {parts(term['cpu'])}; Xvfb {term['xvfb']:.1f}")


if __name__ == "__main__":
    main()
