#!/usr/bin/python3
"""One activity of the soak benchmark at a time, in one session of the real application: after
each round, 20 s idle, it reads the web process's memory and WebKit's own allocator there (bytes in
objects and committed, through gdb), to tell which activity the web process grows with.

    bench/soak/activities.py [--full-collections] [--heaps DIR] ROUND[,ROUND...]

Rounds: cycles (100 plain link cycles), links (100 connects and disconnects), link-notes (100
cycles without the writes and settings), link-writes (100 cycles without the notifications),
notes (20,000 notifications on one link), writes (6,000 awaited writes on one link), calls
(20,000 native calls with a reply), sets (20,000 settings writes), webdriver (20,000 WebDriver
calls that do nothing); console-off and console-on show another tab or the console again (the
console draws its lines only while it is shown), and take no time of their own.
--full-collections makes every collection of the page's script heap a full one
(JSC_useGenerationalGC=0), so that the allocator's bytes in objects follow what stays referenced
instead of when the last full collection happened to run.
--heaps DIR writes, after each round, the allocator's report of every heap into DIR (the web
process writes it, so DIR must be one it can write to) and adds to the round's line what the heap
for everything without a heap of its own holds in blocks too big for its size classes ("large")
and the sum over the heaps of the page's layout objects ("render").
"""

import argparse
import json
import os
import time

HERE = os.path.dirname(os.path.abspath(__file__))
import soak  # bench/soak/run puts tests/e2e/lib and this directory on PYTHONPATH
import probe


def on_one_link(s, rounds, step):
    s.connect()
    for _ in range(rounds):
        step()
    s.end_link(0)


def cycles(s):
    for c in range(100):
        s.cycle(c)


def links(s):
    for c in range(100):
        s.connect()
        s.end_link(c)


def link_notes(s):
    for c in range(100):
        s.connect()
        s.notifications()
        s.end_link(c)


def link_writes(s):
    for c in range(100):
        s.connect()
        s.writes()
        s.end_link(c)
        s.settings(c)


def calls(s):
    for _ in range(20):
        s.js("const P = NativeModules.PavlunePlatform;"
             "for (let i = 0; i < 1000; i++) await s.track('get', P.storageGet('soak.' + (i % 7)));")


def sets(s):
    for c in range(20000 // soak.SETTINGS_PER_CYCLE):
        s.settings(c)


def webdriver(s):
    for _ in range(20000):
        s.js("return 1;")


def show_tab(key):
    def round_(s):
        s.js("document.getElementById(args[0]).click();", f"tab-{key}")
    return round_


ROUNDS = {
    "cycles": cycles,
    "links": links,
    "link-notes": link_notes,
    "link-writes": link_writes,
    "notes": lambda s: on_one_link(s, 20000 // soak.NOTIFICATIONS, s.notifications),
    "writes": lambda s: on_one_link(s, 100, s.writes),
    "calls": calls,
    "sets": sets,
    "webdriver": webdriver,
    "console-off": show_tab("upload"),
    "console-on": show_tab("console"),
}


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("rounds", help="comma-separated: " + ", ".join(ROUNDS))
    parser.add_argument("--full-collections", action="store_true")
    parser.add_argument("--settle", type=float, default=20.0)
    parser.add_argument("--heaps", metavar="DIR")
    args = parser.parse_args()
    rounds = args.rounds.split(",")
    unknown = [r for r in rounds if r not in ROUNDS]
    if unknown:
        parser.error(f"unknown rounds: {', '.join(unknown)}")
    # No losses, restarts or conversions: each round is the one activity it names.
    options = argparse.Namespace(cycles=1, link_losses=0, restarts=0, wallpapers=0, only="links", heap=False)
    s = soak.Soak(options, {"JSC_useGenerationalGC": "0"} if args.full_collections else None)
    if args.heaps:
        os.makedirs(args.heaps, exist_ok=True)
    try:
        for number, label in enumerate(["start"] + rounds):
            if label != "start":
                ROUNDS[label](s)
            time.sleep(args.settle)
            web = probe.web_processes(s.app.pid)[0]
            memory = probe.sample(s.app.pid, {})
            row = {"round": label, "web_anon_kib": memory["web_anon_kib"], "web_cpu_s": memory["web_cpu_s"],
                   "app_anon_kib": memory["app_anon_kib"]}
            row.update(probe.webkit_heap(web))
            row["web_heap_in_use_kib"] = probe.heap(web).get("heap_in_use_kib")
            if args.heaps:
                heaps = probe.webkit_heaps(web, os.path.join(args.heaps, f"{number:02d}-{label}.txt"))
                row["large_kib"] = heaps.get("Common Primitive large", 0) // 1024
                row["render_kib"] = sum(v for k, v in heaps.items() if k.startswith("WebCore::Render")) // 1024
            print(json.dumps(row), flush=True)
    finally:
        s.close()


if __name__ == "__main__":
    main()
