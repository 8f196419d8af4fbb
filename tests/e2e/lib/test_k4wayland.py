"""The Weston protocol log reader: the toplevels it finds in the log lines that Westons of
different versions write."""

import os
import tempfile
import unittest

import k4wayland

# One window's life as a client draws it: made, titled, configured and given its geometry.
_WINDOW = [
    'xdg_surface@20.get_toplevel(new id xdg_toplevel@21)',
    'xdg_toplevel@21.set_title("K4Sync")',
    'xdg_toplevel@21.set_app_id("org.k4sync.K4Sync")',
    'xdg_toplevel@21.set_min_size(640, 480)',
    'xdg_surface@20.ack_configure(7)',
    'xdg_surface@20.set_window_geometry(0, 0, 1024, 720)',
]

# How each Weston writes a request: the client's address, then (since Weston 14) its process.
_FORMS = {
    "weston 10": "[12:00:00.000][proto] client 0x55d0c0ffee00 rq {}",
    "weston 14": "[12:00:00.000][proto] client 0x55d0c0ffee00 (PID 4242) rq {}",
}


class ProtocolLogTest(unittest.TestCase):
    def read(self, lines):
        with tempfile.TemporaryDirectory() as work:
            with open(os.path.join(work, "weston.log"), "w", encoding="utf-8") as log:
                log.write("".join(line + "\n" for line in lines))
            return k4wayland.Weston(work, None).toplevels()

    def test_every_form_shows_the_window(self):
        for name, form in _FORMS.items():
            with self.subTest(name):
                found = self.read([form.format(request) for request in _WINDOW])
                self.assertEqual(len(found), 1)
                window = found[0]
                self.assertEqual((window.title, window.app_id), ("K4Sync", "org.k4sync.K4Sync"))
                self.assertEqual(window.min_size, (640, 480))
                self.assertTrue(window.shown)

    def test_events_and_other_lines_are_not_requests(self):
        form = _FORMS["weston 14"]
        lines = [form.format(_WINDOW[0]).replace(" rq ", " ev "), "[12:00:00.000][log] xdg_shell ready"]
        self.assertEqual(self.read(lines), [])


if __name__ == "__main__":
    unittest.main()
