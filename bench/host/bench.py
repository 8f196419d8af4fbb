"""Runs the script host benchmarks; see bench/host/run."""

import argparse
import os
import statistics
import subprocess
import tempfile
import time

import k4e2e  # bench/host/run puts tests/e2e/lib on PYTHONPATH

MEASURE_BUNDLE = r"""
AppRegistry.registerComponent('PavluneK4', () => (root) => { root.textContent = 'bench'; window.__ready = true; });
"""

STARTUP_BUNDLE = r"""
(function () {
  function done() {
    if (window.NativeModules && NativeModules.K4Bench) NativeModules.K4Bench.mark('quit');
    else window.webkit.messageHandlers.mark.postMessage('quit');
  }
  if (window.AppRegistry) {
    AppRegistry.registerComponent('PavluneK4', () => (root) => { root.textContent = 'started'; done(); });
  } else {
    document.addEventListener('DOMContentLoaded', () => {
      document.getElementById('root').textContent = 'started';
      done();
    });
  }
})();
"""

BARE_PAGE = """<!DOCTYPE html>
<html><head><meta charset="utf-8"><title>K4Sync</title></head>
<body><div id="root"></div>
<script src="main.jsbundle"></script>
</body></html>
"""

# The page's clock ticks in whole milliseconds, far coarser than one call, so each sample is the
# mean of a run of `per` consecutive calls (25 by default); p99 is therefore the 99th percentile of those means.
ROUND_TRIP = r"""
const [samples, per] = args;
const P = NativeModules.PavlunePlatform;
await P.storageSet('bench.key', 'bench value');
const echo = window.webkit.messageHandlers.k4echo;
const message = JSON.stringify({t: 'call', m: 'PavlunePlatform', f: 'storageGet', a: ['bench.key']});
const bridge = [], bare = [], mainBridge = [], bareText = [], workerBridge = [];
async function viaWorkerModule() {
  const t0 = performance.now();
  for (let i = 0; i < per; ++i) if (await NativeModules.K4BenchWorker.echo('bench value') !== 'bench value') throw new Error('echo');
  return (performance.now() - t0) / per;
}
const echoText = window.webkit.messageHandlers.k4echotext;
async function viaEchoText() {
  const t0 = performance.now();
  for (let i = 0; i < per; ++i) if (await echoText.postMessage(message) !== message) throw new Error('echo broke');
  return (performance.now() - t0) / per;
}
async function viaMainModule() {
  const t0 = performance.now();
  for (let i = 0; i < per; ++i) if (await NativeModules.K4Bench.echo('bench value') !== 'bench value') throw new Error('echo');
  return (performance.now() - t0) / per;
}
async function viaBridge() {
  const t0 = performance.now();
  for (let i = 0; i < per; ++i) if (await P.storageGet('bench.key') !== 'bench value') throw new Error('wrong value');
  return (performance.now() - t0) / per;
}
async function viaEcho() {
  const t0 = performance.now();
  for (let i = 0; i < per; ++i) if (await echo.postMessage(message) !== message) throw new Error('echo broke');
  return (performance.now() - t0) / per;
}
for (let i = 0; i < 20; ++i) { await viaBridge(); await viaEcho(); }
// Alternate samples so that drift in the machine's load touches both alike.
for (let i = 0; i < samples; ++i) {
  bridge.push(await viaBridge());
  bare.push(await viaEcho());
  mainBridge.push(await viaMainModule());
  bareText.push(await viaEchoText());
  workerBridge.push(await viaWorkerModule());
}
return {bridge, bare, mainBridge, bareText, workerBridge};
"""

EVENTS = r"""
const [count, mode] = args;
const B = NativeModules.K4Bench;
let received = 0, last = -1, ordered = true, finish;
const finished = new Promise(r => finish = r);
const listener = (body) => {
  if (body.seq !== last + 1) ordered = false;
  last = body.seq;
  if (++received === count) finish();
};
let sub = null;
if (mode === 'bridge') {
  sub = new NativeEventEmitter(B).addListener('onTick', listener);
} else {
  window.__bareDeliver = (batch) => { for (const [m, name, body] of batch) listener(body); };
  // The bare run must pay for observing too, so it keeps one listener registered as well.
  sub = new NativeEventEmitter(B).addListener('onTick', () => {});
}
await new Promise(r => setTimeout(r, 50));
const t0 = performance.now();
await (mode === 'bridge' ? B.burst(String(count)) : B.rawBurst(String(count)));
await finished;
const t1 = performance.now();
sub.remove();
return {ms: t1 - t0, ordered, received};
"""


def percentile(values, fraction):
    ordered = sorted(values)
    return ordered[min(len(ordered) - 1, int(fraction * len(ordered)))]


def row(name, ours, peer, unit, better_low=True):
    ratio = ours / peer if peer else float("nan")
    print(f"  {name:<34} {ours:>12.3f} {peer:>12.3f} {unit:<9} {ratio:>6.2f}x")


def measure_in_page(env, binary, rounds, per):
    with env.launch(binary) as app:
        app.wait_for("window.__ready === true")
        app.driver.set_script_timeout(300)
        resolution = app.run("""
            const seen = new Set(); const end = performance.now() + 20;
            let prev = performance.now(), step = Infinity;
            while (performance.now() < end) { const t = performance.now(); if (t > prev) { step = Math.min(step, t - prev); prev = t; } }
            return step;""")
        trip = app.call(ROUND_TRIP, rounds, per)
        if not trip["ok"]:
            raise RuntimeError(trip)
        events = {}
        for mode in ("bare", "bridge", "bare", "bridge"):
            result = app.call(EVENTS, 100000, mode)
            if not result["ok"]:
                raise RuntimeError(result)
            value = result["value"]
            if not value["ordered"] or value["received"] != 100000:
                raise RuntimeError(f"{mode} events out of order or lost: {value}")
            events.setdefault(mode, []).append(value["ms"])
        return resolution, trip["value"], events


def startup(env, command, runs=5):
    times = []
    for _ in range(runs):
        start = time.monotonic()
        done = subprocess.run(command, env=env.env, capture_output=True, text=True, timeout=60)
        marks = [line for line in done.stdout.splitlines() if line.startswith("mark ")]
        if not marks:
            raise RuntimeError(f"{command[0]} printed no mark: {done.stdout} {done.stderr[-500:]}")
        times.append(int(marks[0].split()[1]) / 1e6 - start)
    return times


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--build", required=True)
    parser.add_argument("--rounds", type=int, default=200, help="round-trip samples")
    parser.add_argument("--per", type=int, default=25, help="calls per round-trip sample")
    parser.add_argument("--starts", type=int, default=5)
    options = parser.parse_args()
    benchhost = os.path.join(options.build, "bench-bin", "k4sync-benchhost")
    bare_view = os.path.join(options.build, "bench-bin", "bench-bare-view")
    share = os.path.join(options.build, "share", "k4sync")

    with tempfile.TemporaryDirectory(prefix="k4-bench-host-") as tmp:
        measure_bin = k4e2e.make_fixture_tree(os.path.join(tmp, "measure"), binary=benchhost,
                                              copy_share_from=share, files={"main.jsbundle": MEASURE_BUNDLE})
        start_bin = k4e2e.make_fixture_tree(os.path.join(tmp, "start"), binary=benchhost,
                                            copy_share_from=share, files={"main.jsbundle": STARTUP_BUNDLE})
        page_dir = os.path.join(tmp, "bare")
        os.makedirs(page_dir)
        with open(os.path.join(page_dir, "index.html"), "w") as out:
            out.write(BARE_PAGE)
        with open(os.path.join(page_dir, "main.jsbundle"), "w") as out:
            out.write(STARTUP_BUNDLE)

        with k4e2e.Environment() as env:
            resolution, trip, events = measure_in_page(env, measure_bin, options.rounds, options.per)
            ours_start, bare_start = [], []
            # Alternate the two programs so both meet the same conditions.
            for _ in range(options.starts):
                ours_start += startup(env, [start_bin], runs=1)
                bare_start += startup(env, [bare_view, "file://" + os.path.join(page_dir, "index.html")], runs=1)

    print("script host benchmarks (ours vs bare peer, same run; ratio = ours / peer)")
    print(f"  {'':<34} {'ours':>12} {'peer':>12} {'unit':<9} {'ratio':>7}")
    print(f"  call round trip: storageGet through the bridge vs bare echo handler "
          f"({len(trip['bridge'])} samples of {options.per} calls each; page timer step {resolution * 1000:.0f} us)")
    row("p50", statistics.median(trip["bridge"]), statistics.median(trip["bare"]), "ms")
    row("p99", percentile(trip["bridge"], 0.99), percentile(trip["bare"], 0.99), "ms")
    ours_rate = 100000 / (min(events["bridge"]) / 1000)
    bare_rate = 100000 / (min(events["bare"]) / 1000)
    print("  the same through a main-thread module (no worker hop, no storage) vs bare echo")
    row("p50", statistics.median(trip["mainBridge"]), statistics.median(trip["bare"]), "ms")
    row("p99", percentile(trip["mainBridge"], 0.99), percentile(trip["bare"], 0.99), "ms")
    print("  the same through a worker-thread module (thread hop, no storage) vs bare echo")
    row("p50", statistics.median(trip["workerBridge"]), statistics.median(trip["bare"]), "ms")
    row("p99", percentile(trip["workerBridge"], 0.99), percentile(trip["bare"], 0.99), "ms")
    print("  bare echo answering with a new text value vs bare echo (what converting costs)")
    row("p50", statistics.median(trip["bareText"]), statistics.median(trip["bare"]), "ms")
    print("  100,000 events into one listener, in order (best of 2)")
    row("events per second", ours_rate, bare_rate, "ev/s")
    print(f"  start-up to the bundle running (median of {options.starts})")
    row("exec -> root component running", statistics.median(ours_start) * 1000,
        statistics.median(bare_start) * 1000, "ms")
    print("  goals: round trip p50 <= 1.2x; events >= 300,000/s and >= 0.5x; start-up <= 1.2x")


if __name__ == "__main__":
    main()
