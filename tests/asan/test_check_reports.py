#!/usr/bin/python3
"""The sanitized layer's report check: GLib's retired quark array passes, anything else fails."""

import os
import sys
import tempfile
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import check_reports  # noqa: E402

HEAD = "=================================================================\n==6899==ERROR: LeakSanitizer: detected memory leaks\n\n"
MALLOC = "    #0 0x7face7cb89cf in __interceptor_malloc ../../../../src/libsanitizer/asan/asan_malloc_linux.cpp:69\n"
G_MALLOC = "    #1 0x7face8375658 in g_malloc (/lib/x86_64-linux-gnu/libglib-2.0.so.0+0x5a658)\n"
QUARKS = "Direct leak of 49152 byte(s) in 2 object(s) allocated from:\n" + MALLOC + G_MALLOC + "\n"
OURS = ("Direct leak of 16384 byte(s) in 1 object(s) allocated from:\n" + MALLOC + G_MALLOC +
        "    #2 0x563120b8f191 in k4::SqliteSettings::set(std::string const&) src/platform/SqliteSettings.cpp:88\n\n")
ODD_SIZE = "Direct leak of 4096 byte(s) in 1 object(s) allocated from:\n" + MALLOC + G_MALLOC + "\n"
INDIRECT = "Indirect leak of 16384 byte(s) in 1 object(s) allocated from:\n" + MALLOC + G_MALLOC + "\n"
# The same array's stack recorded in full: GLib's initialiser makes it while the loader runs it.
GLIB_INIT = ("    #2 0x7f18cbb4b7fb  (/lib/x86_64-linux-gnu/libglib-2.0.so.0+0x647fb)\n"
             "    #3 0x7f18cbb04f14  (/lib/x86_64-linux-gnu/libglib-2.0.so.0+0x1df14)\n")
LOADER = ("    #4 0x7f18d520ea1d in call_init elf/dl-init.c:74\n"
          "    #5 0x7f18d520eb03 in _dl_init elf/dl-init.c:121\n"
          "    #6 0x7f18d5224b9f  (/lib64/ld-linux-x86-64.so.2+0x1ab9f)\n")
FULL_QUARKS = "Direct leak of 16384 byte(s) in 1 object(s) allocated from:\n" + MALLOC + G_MALLOC + GLIB_INIT + LOADER + "\n"
# Full stacks that start the same way but are not GLib's initialiser: a block that GLib made for a
# caller (here GObject, then our code), and one made at load time by another library.
FULL_CALLED = ("Direct leak of 16384 byte(s) in 1 object(s) allocated from:\n" + MALLOC + G_MALLOC + GLIB_INIT +
               "    #4 0x7f18cbc0a111  (/lib/x86_64-linux-gnu/libgobject-2.0.so.0+0x2a111)\n"
               "    #5 0x563120b8f191 in k4::app::AppDelegate::run() src/app/AppDelegate.cpp:40\n\n")
FULL_OTHER_INIT = ("Direct leak of 16384 byte(s) in 1 object(s) allocated from:\n" + MALLOC + G_MALLOC +
                   "    #2 0x7f18ca000123  (/lib/x86_64-linux-gnu/libgtk-3.so.0+0x123)\n" + LOADER + "\n")
SUMMARY = "SUMMARY: AddressSanitizer: 49152 byte(s) leaked in 2 allocation(s).\n"
UBSAN = "src/ble/Frame.cpp:41:17: runtime error: shift exponent 40 is too large for 32-bit type 'int'\n"


class CheckReports(unittest.TestCase):
    def test_only_the_retired_quark_array_passes(self):
        cases = [
            ("quark arrays", HEAD + QUARKS + SUMMARY, True),
            ("the quark array with its full stack", HEAD + FULL_QUARKS + SUMMARY, True),
            ("a full stack through GLib into other code", HEAD + FULL_CALLED + SUMMARY, False),
            ("a full stack from another library's initialiser", HEAD + FULL_OTHER_INIT + SUMMARY, False),
            ("a leak with our frames", HEAD + OURS + SUMMARY, False),
            ("quark arrays beside a leak of ours", HEAD + QUARKS + OURS + SUMMARY, False),
            ("a size that is not whole quark blocks", HEAD + ODD_SIZE + SUMMARY, False),
            ("an indirect leak", HEAD + INDIRECT + SUMMARY, False),
            ("a runtime error", UBSAN, False),
            ("quark arrays in a report that also has a runtime error", UBSAN + HEAD + QUARKS + SUMMARY, False),
        ]
        for name, text, accepted in cases:
            with self.subTest(name):
                self.assertEqual(check_reports.only_retired_quark_arrays(text), accepted)

    def test_the_exit_status_counts_every_other_report(self):
        with tempfile.TemporaryDirectory() as folder:
            paths = []
            for name, text in (("a", HEAD + QUARKS + SUMMARY), ("b", HEAD + OURS + SUMMARY)):
                paths.append(os.path.join(folder, name))
                with open(paths[-1], "w") as out:
                    out.write(text)
            with open(os.devnull, "w") as quiet:
                stdout, stderr = sys.stdout, sys.stderr
                sys.stdout = sys.stderr = quiet
                try:
                    results = (check_reports.main(paths[:1]), check_reports.main(paths))
                finally:
                    sys.stdout, sys.stderr = stdout, stderr
            self.assertEqual(results, (0, 1))


if __name__ == "__main__":
    unittest.main()
