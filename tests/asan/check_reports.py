#!/usr/bin/python3
"""Reads the sanitizer reports of a sanitized run and fails on every one, with one exception that
no suppression file can express: GLib's retired quark arrays.

GLib keeps its quarks (interned strings) in an array that grows in blocks of 2,048 entries. On
each growth it copies the array and drops the old one without freeing it, on purpose, so that
lookups can stay lock-free (gquark.c says so beside the code). A process that registers more than
2,048 quarks (GTK's file chooser does, with all its types and properties) therefore ends with one
unreferenced 16 KiB block, and one of 32 KiB more past 4,096 quarks. GLib has no frame pointers, so
a stack that LeakSanitizer records the fast way ends at g_malloc, and one recorded in full names
only g_malloc among GLib's functions: a suppression would have to name g_malloc itself and would
hide every GLib allocation of ours. So this check accepts exactly that block and nothing else: a
direct leak whose size is a whole number of 16 KiB blocks, allocated by
g_malloc, whose stack either stops there (recorded the fast way, from frame pointers) or, recorded in
full, goes on through GLib's own code alone into the dynamic loader running GLib's initialiser,
which makes the first array. An allocation of ours through g_malloc always shows our own frames
below g_malloc (our code keeps its frame pointers).

Usage: check_reports.py REPORT...   exit status 1 when any report is left after the exception.
"""

import re
import sys

QUARK_BLOCK_BYTES = 2048 * 8
LEAK = re.compile(r"^(Direct|Indirect) leak of (\d+) byte\(s\) in (\d+) object\(s\) allocated from:$")
# A frame names its function when the library exports it, and otherwise only the library.
FRAME = re.compile(r"^\s+#(\d+) 0x[0-9a-f]+(?: in (\S+))?(.*)$")
LOADER_INIT = ("call_init", "_dl_init")


def leak_entries(text):
    """The leak entries of a LeakSanitizer report: (kind, size, [(function, rest of frame)])."""
    entries, current = [], None
    for line in text.splitlines():
        match = LEAK.match(line)
        if match:
            current = (match.group(1), int(match.group(2)), [])
            entries.append(current)
            continue
        frame = FRAME.match(line) if current else None
        if frame:
            current[2].append((frame.group(2) or "", frame.group(3)))
        elif current and line.strip() == "":
            current = None
    return entries


def in_glib(frame):
    return "libglib-2.0.so" in frame[1]


def is_retired_quark_array(entry):
    kind, size, frames = entry
    if not (kind == "Direct" and size % QUARK_BLOCK_BYTES == 0 and len(frames) >= 2
            and frames[0][0].endswith("malloc") and frames[1][0] == "g_malloc" and in_glib(frames[1])):
        return False
    rest = frames[2:]
    if not rest:
        return True
    glib = 0
    while glib < len(rest) and not rest[glib][0] and in_glib(rest[glib]):
        glib += 1
    loader = rest[glib:]
    return glib > 0 and bool(loader) and all(
        name in LOADER_INIT or (not name and "ld-linux" in where) for name, where in loader)


def only_retired_quark_arrays(text):
    """True when the report is a leak report and every entry in it is GLib's quark array."""
    if "ERROR: LeakSanitizer: detected memory leaks" not in text:
        return False
    if re.search(r"ERROR: AddressSanitizer|runtime error:", text):
        return False
    entries = leak_entries(text)
    return bool(entries) and all(is_retired_quark_array(e) for e in entries)


def main(paths):
    failed = []
    for path in paths:
        with open(path, errors="replace") as report:
            text = report.read()
        if only_retired_quark_arrays(text):
            print(f"asan: {path}: GLib's retired quark array only (not ours; see check_reports.py)")
        else:
            failed.append((path, text))
    for path, text in failed:
        print(f"==== {path}", file=sys.stderr)
        print(text, file=sys.stderr)
    if failed:
        print(f"asan: {len(failed)} sanitizer report(s)", file=sys.stderr)
    return 1 if failed else 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
