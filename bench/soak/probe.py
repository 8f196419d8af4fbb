"""What the soak benchmark samples from a running application: memory (RSS and PSS from
/proc/<pid>/smaps_rollup) and the CPU time used so far, of the application and of its web
processes; open descriptors, threads, and the match rules that its connections hold on each bus
(dbus-daemon's Debug.Stats interface)."""

import os
import re
import subprocess
import tempfile

import dbus

from k4e2e import _children  # the harness's reading of /proc/<pid>/task/*/children


def descendants(pid):
    """Every process below `pid` (the web, network and GPU processes that WebKit starts)."""
    out, todo = [], _children(pid)
    while todo:
        child = todo.pop()
        out.append(child)
        todo += _children(child)
    return out


def memory_kib(pid):
    """(RSS, PSS, anonymous) in KiB. The anonymous part is the process's own heap memory; the rest
    of RSS is mapped files (libraries, fonts) and shared memory, which grows as more of a library's
    pages are touched and which PSS divides among the processes that map the same pages."""
    values = {}
    with open(f"/proc/{pid}/smaps_rollup") as rollup:
        for line in rollup:
            parts = line.split()
            if parts[0] in ("Rss:", "Pss:", "Anonymous:"):
                values[parts[0]] = int(parts[1])
    return values.get("Rss:", 0), values.get("Pss:", 0), values.get("Anonymous:", 0)


def cpu_seconds(pid):
    """User and system time the process has used so far (all its threads), in seconds."""
    with open(f"/proc/{pid}/stat") as stat:
        fields = stat.read().rsplit(")", 1)[1].split()  # the name before ")" may hold spaces
    return (int(fields[11]) + int(fields[12])) / os.sysconf("SC_CLK_TCK")


def descriptors(pid):
    return len(os.listdir(f"/proc/{pid}/fd"))


def threads(pid):
    with open(f"/proc/{pid}/status") as status:
        for line in status:
            if line.startswith("Threads:"):
                return int(line.split()[1])
    return 0


def thread_names(pid):
    """The application's threads by name, counted ("gdbus": 1, "pool-2": 1, ...), to tell which come and go."""
    names = {}
    for task in os.listdir(f"/proc/{pid}/task"):
        try:
            with open(f"/proc/{pid}/task/{task}/comm") as comm:
                name = comm.read().strip()
        except OSError:
            continue  # ended meanwhile
        names[name] = names.get(name, 0) + 1
    return " ".join(f"{name}:{count}" for name, count in sorted(names.items()))


def process_name(pid):
    with open(f"/proc/{pid}/comm") as comm:
        return comm.read().strip()


def web_processes(app_pid):
    """The application's web processes (not its network process)."""
    return [child for child in descendants(app_pid)
            if process_name(child).startswith("WebKitWebProc")]  # the name is cut at 15 characters


def match_rules(address, pid):
    """Match rules held on the bus at `address` by the connections of process `pid`."""
    bus = dbus.bus.BusConnection(address)
    try:
        daemon = bus.get_object("org.freedesktop.DBus", "/org/freedesktop/DBus")
        names = dbus.Interface(daemon, "org.freedesktop.DBus")
        stats = dbus.Interface(daemon, "org.freedesktop.DBus.Debug.Stats")
        total = 0
        for name in names.ListNames():
            if not name.startswith(":"):
                continue
            try:
                if int(names.GetConnectionUnixProcessID(name)) != pid:
                    continue
                total += int(stats.GetConnectionStats(name).get("MatchRules", 0))
            except dbus.DBusException:
                continue  # gone meanwhile
        return total
    finally:
        bus.close()


def sample(app_pid, buses):
    """One sample: the application, its web processes (summed), and its match rules per bus."""
    rss, pss, anon = memory_kib(app_pid)
    web_rss = web_pss = web_anon = web_cpu = 0
    web = []
    for child in descendants(app_pid):
        try:
            r, p, a = memory_kib(child)
            c = cpu_seconds(child)
            web.append(process_name(child))
        except OSError:
            continue
        web_rss, web_pss, web_anon, web_cpu = web_rss + r, web_pss + p, web_anon + a, web_cpu + c
    out = {"app_rss_kib": rss, "app_pss_kib": pss, "app_anon_kib": anon, "web_rss_kib": web_rss,
           "web_pss_kib": web_pss, "web_anon_kib": web_anon, "web_processes": len(web),
           "app_cpu_s": round(cpu_seconds(app_pid), 2), "web_cpu_s": round(web_cpu, 2),
           "fds": descriptors(app_pid), "threads": threads(app_pid)}
    for label, address in buses.items():
        out[f"match_rules_{label}"] = match_rules(address, app_pid)
    return out


def _gdb(pid, script):
    """Runs a gdb command script in process `pid`, which gdb holds still meanwhile; gdb's output,
    empty when gdb fails."""
    with tempfile.NamedTemporaryFile("w", suffix=".gdb") as commands:
        commands.write(script)
        commands.flush()
        try:
            return subprocess.run(["gdb", "-nx", "-batch", "-p", str(pid), "-x", commands.name],
                                  capture_output=True, text=True, timeout=120, check=False).stdout
        except (OSError, subprocess.TimeoutExpired):
            return ""


def heap(pid):
    """A process's malloc heap as glibc reports it (malloc_info, called through gdb): arenas,
    bytes taken from the system, bytes free inside them, and bytes in use. Growth in use is memory
    still referenced; growth of free bytes is memory the allocator keeps. Empty when gdb fails."""
    with tempfile.NamedTemporaryFile(suffix=".xml") as out:
        os.chmod(out.name, 0o666)
        _gdb(pid, "set auto-solib-add off\nsharedlibrary libc\\.so\n"
                  f'set $f = (void *) fopen("{out.name}", "w")\n'
                  "call (int) malloc_info(0, $f)\ncall (int) fclose($f)\ndetach\n")
        text = open(out.name).read()
    if not text:
        return {}
    tail = text[text.rfind("</heap>"):]  # the totals over all arenas follow the last arena
    def total(kind, attr="size"):
        found = re.search(rf'<(?:total|system) type="{kind}" count="\d+" size="(\d+)"', tail) if attr == "size" \
            else re.search(rf'<system type="{kind}" size="(\d+)"', tail)
        return int(found.group(1)) // 1024 if found else 0
    system = total("current", "system")
    free = total("fast") + total("rest")
    mmap = total("mmap")
    return {"heap_arenas": text.count("<heap nr="), "heap_system_kib": system, "heap_free_kib": free,
            "heap_in_use_kib": system - free + mmap, "heap_mmap_kib": mmap}


# The summary is returned by value, so the caller's space for it goes first: a page mapped for it,
# since malloc could wait forever on an arena lock that a stopped thread holds. The heaps are walked
# under their lock, taken here by hand while gdb holds every thread still, and left alone if a
# thread held it at that moment (the figures would be torn).
_LIBPAS_SUMMARY = r"""set auto-solib-add off
sharedlibrary libjavascriptcoregtk
sharedlibrary libc\.so
set scheduler-locking on
if *(unsigned char *) &pas_heap_lock == 0
  set $summary = (unsigned long *) mmap(0, 4096, 3, 0x22, -1, 0)
  set *(unsigned char *) &pas_heap_lock = 1
  call ((void *(*)(void *)) pas_all_heaps_compute_total_non_utility_summary)($summary)
  set *(unsigned char *) &pas_heap_lock = 0
  printf "SUMMARY %lu %lu\n", $summary[1], $summary[3]
  call (int) munmap($summary, 4096)
end
detach
"""


def webkit_heap(pid):
    """WebKit's own allocator (libpas, behind WebKit's and the script engine's malloc) in a web
    process, summed over its heaps through gdb: bytes in objects and bytes committed. Empty when
    gdb fails or the allocator was busy at that moment."""
    found = re.search(r"^SUMMARY (\d+) (\d+)$", _gdb(pid, _LIBPAS_SUMMARY), re.MULTILINE)
    if not found:
        return {}
    allocated, committed = (int(value) // 1024 for value in found.groups())
    return {"libpas_allocated_kib": allocated, "libpas_committed_kib": committed}


# The allocator's own report of every heap (one per kind of WebKit object that has a heap of its
# own, one for everything else), written by the web process itself into a file that gdb opens for
# it; the same lock rule as above. At level 3 the report also splits each heap by object size.
_LIBPAS_HEAPS = r"""set auto-solib-add off
sharedlibrary libjavascriptcoregtk
sharedlibrary libc\.so
set scheduler-locking on
if *(unsigned char *) &pas_heap_lock == 0
  set $fd = (int) open("{path}", 0x241, 0644)
  set $stream = (unsigned long *) mmap(0, 4096, 3, 0x22, -1, 0)
  call ((void (*)(void *, int)) pas_fd_stream_construct)($stream, $fd)
  set *(unsigned char *) &pas_heap_lock = 1
  set $level = *(unsigned int *) &pas_status_reporter_enabled
  set *(unsigned int *) &pas_status_reporter_enabled = 3
  call ((void (*)(void *)) pas_status_reporter_dump_all_heaps)($stream)
  set *(unsigned int *) &pas_status_reporter_enabled = $level
  set *(unsigned char *) &pas_heap_lock = 0
  call (int) close($fd)
  call (int) munmap($stream, 4096)
end
detach
"""


def webkit_heaps(pid, path):
    """Writes WebKit's allocator's report of every heap in web process `pid` to `path` and returns
    the bytes in objects per heap ({"Common Primitive": ..., "WebCore::Text": ...}); a heap's
    objects too big for its size classes are counted again apart, under its name plus " large".
    Empty when gdb fails or the allocator was busy."""
    if os.path.exists(path):
        os.unlink(path)
    _gdb(pid, _LIBPAS_HEAPS.replace("{path}", path))
    if not os.path.exists(path):
        return {}
    with open(path) as report:
        return parse_webkit_heaps(report)


def parse_webkit_heaps(lines):
    """Bytes in objects per heap from the report's lines: each heap's name line, then its total,
    then, last, the line of its objects too big for a size class."""
    heaps, name = {}, None
    for line in lines:
        found = re.match(r"\s+\w+, (?:Size = \d+, Alignment = \d+, Type = )?(.*)$", line)
        if found and name is None:
            name = found.group(1).strip()
            continue
        found = re.match(r"\s+Total Summary: \d+% Alloc: (\d+)/", line)
        if found and name is not None:
            heaps[name] = heaps.get(name, 0) + int(found.group(1))
            continue
        found = re.match(r"\s+Large \S+: \d+% Alloc: (\d+)/", line)
        if found and name is not None:
            heaps[name + " large"] = heaps.get(name + " large", 0) + int(found.group(1))
            name = None
    return heaps
