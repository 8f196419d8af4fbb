"""The soak's figures: samples.csv, result.json, memory.png, and the verdict against the goal
(after the first 100 cycles, the last sample within 5 MB of memory, and exactly equal in
descriptors, threads and match rules, to the sample at cycle 100; no native call left unsettled)."""

import csv
import json
import os

MEMORY = ["app_rss_kib", "app_pss_kib", "web_rss_kib", "web_pss_kib"]
EXACT = ["fds", "threads", "match_rules_system", "match_rules_session"]
# Shown beside the goal, not judged: the anonymous part of RSS (heaps, the script engine's memory),
# which mapped library pages and other programs' sharing of them do not move.
INFO = ["app_anon_kib", "web_anon_kib"]
MEMORY_SLACK_KIB = 5 * 1024


def baseline(rows):
    """The sample at cycle 100 (or the first one after it); for shorter runs the first after 0."""
    later = [r for r in rows if r["cycle"] >= 100]
    if len(later) >= 2:
        return later[0]
    return rows[1] if len(rows) > 2 else rows[0]


def plot(rows, path):
    import matplotlib
    matplotlib.use("Agg")
    import matplotlib.pyplot as plt
    cycles = [r["cycle"] for r in rows]
    fig, ax = plt.subplots(figsize=(6.4, 4.4), dpi=100)
    for key, label in [("app_pss_kib", "k4sync PSS"), ("app_rss_kib", "k4sync RSS"),
                       ("web_pss_kib", "web processes PSS"), ("web_rss_kib", "web processes RSS"),
                       ("app_anon_kib", "k4sync anonymous"), ("web_anon_kib", "web processes anonymous")]:
        if key in rows[0]:
            ax.plot(cycles, [r[key] / 1024 for r in rows], marker="o", markersize=3, label=label,
                    linestyle="--" if key.endswith("anon_kib") else "-")
    ax.set_xlabel("cycle")
    ax.set_ylabel("MiB")
    ax.set_title("K4Sync memory over soak cycles")
    ax.grid(True, alpha=0.3)
    # Below the axes, where it covers no line.
    ax.legend(fontsize=8, ncol=3, loc="upper center", bbox_to_anchor=(0.5, -0.16), frameon=False)
    fig.tight_layout()
    fig.savefig(path)
    plt.close(fig)


def write_report(args, rows, final):
    with open(os.path.join(args.out, "samples.csv"), "w", newline="") as out:
        # A reading through gdb can fail at one sample and not at another: every key gets a column.
        writer = csv.DictWriter(out, fieldnames=list(dict.fromkeys(key for row in rows for key in row)))
        writer.writeheader()
        writer.writerows(rows)
    base, last = baseline(rows), rows[-1]
    checks = []
    for key in MEMORY:
        delta = last[key] - base[key]
        checks.append((key, base[key], last[key], f"{delta / 1024:+.1f} MiB", abs(delta) <= MEMORY_SLACK_KIB))
    for key in EXACT:
        checks.append((key, base[key], last[key], f"{last[key] - base[key]:+d}", last[key] == base[key]))
    checks.append(("unsettled calls", "", final["pending"], "", final["pending"] == 0))
    info = [(key, base[key], last[key], f"{(last[key] - base[key]) / 1024:+.1f} MiB")
            for key in INFO if key in base and key in last]
    # What the judged cycles cost: CPU seconds (all threads) from the baseline sample to the last.
    cpu = {key: round(last[key] - base[key], 1) for key in ("app_cpu_s", "web_cpu_s") if key in base and key in last}
    plot(rows, os.path.join(args.out, "memory.png"))
    ok = all(c[4] for c in checks)
    result = {"cycles": args.cycles, "baseline_cycle": base["cycle"], "last_cycle": last["cycle"],
              "checks": [dict(zip(["measure", "at_baseline", "last", "change", "met"], c)) for c in checks],
              "info": [dict(zip(["measure", "at_baseline", "last", "change"], i)) for i in info],
              "cpu_s": cpu, "final": final, "goal_met": ok, "duration_s": last["time_s"]}
    with open(os.path.join(args.out, "result.json"), "w") as out:
        json.dump(result, out, indent=2)
    print(f"\nsoak: {final['counts']}, {final['calls']} native calls, {last['time_s']:.0f} s")
    print(f"{'measure':<22}{'cycle ' + str(base['cycle']):>14}{'cycle ' + str(last['cycle']):>14}{'change':>12}  goal")
    for measure, at_base, at_last, change, met in checks:
        print(f"{measure:<22}{at_base!s:>14}{at_last!s:>14}{change:>12}  {'met' if met else 'MISSED'}")
    for measure, at_base, at_last, change in info:
        print(f"{measure:<22}{at_base!s:>14}{at_last!s:>14}{change:>12}  (not judged)")
    for key, seconds in cpu.items():
        print(f"{key:<22}{'':>14}{'':>14}{seconds:>+11.1f}s  (CPU over the judged cycles, not judged)")
    if final["failures"]:
        print("rejected calls:", *final["failures"][:20], sep="\n  ")
    print(f"plot: {os.path.join(args.out, 'memory.png')}")
    return ok
