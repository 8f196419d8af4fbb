"""A process and everything it started: memory (PSS) and CPU time, from /proc."""

import os

CLOCK_TICKS = os.sysconf("SC_CLK_TCK")


def _parent_map():
    parents = {}
    for name in os.listdir("/proc"):
        if not name.isdigit():
            continue
        try:
            with open(f"/proc/{name}/stat") as stat:
                parents[int(name)] = int(stat.read().rsplit(")", 1)[1].split()[1])
        except (OSError, IndexError, ValueError):
            pass
    return parents


def tree(pid):
    """pid and all its descendants (the web processes, and their sandbox helpers, included)."""
    parents = _parent_map()
    found, todo = [], [pid]
    while todo:
        p = todo.pop()
        found.append(p)
        todo.extend(child for child, parent in parents.items() if parent == p)
    return found


def comm(pid):
    try:
        with open(f"/proc/{pid}/comm") as f:
            return f.read().strip()
    except OSError:
        return "?"


def _rollup(pid, field):
    try:
        with open(f"/proc/{pid}/smaps_rollup") as f:
            for line in f:
                if line.startswith(field + ":"):
                    return int(line.split()[1]) * 1024
    except OSError:
        pass
    return 0


def memory(pid):
    """{process name: PSS bytes} over the tree (names summed), with "total" and "rss_total"."""
    out = {}
    rss = 0
    for p in tree(pid):
        name = comm(p)
        out[name] = out.get(name, 0) + _rollup(p, "Pss")
        rss += _rollup(p, "Rss")
    out["total"] = sum(v for k, v in out.items())
    out["rss_total"] = rss
    return out


def cpu_seconds(pid):
    """{process name: user + system CPU seconds} over the tree (all threads), with "total"."""
    out = {}
    for p in tree(pid):
        try:
            with open(f"/proc/{p}/stat") as stat:
                fields = stat.read().rsplit(")", 1)[1].split()
            name = comm(p)
            out[name] = out.get(name, 0) + (int(fields[11]) + int(fields[12])) / CLOCK_TICKS
        except (OSError, IndexError, ValueError):
            pass
    out["total"] = sum(out.values())
    return out
