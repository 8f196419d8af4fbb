#!/usr/bin/python3
"""A stand-in for a file manager: a 120 x 120 window at the screen's top-left corner that offers
what it is given when dragged from, as a file manager offers a file: `drag_source.py uri URI`
(text/uri-list) or `drag_source.py text TEXT` (text/plain only). It prints "ready" once shown and
"finished" when a drop has taken what it offered."""

import sys

import gi

gi.require_version("Gtk", "3.0")
gi.require_version("Gdk", "3.0")
from gi.repository import Gdk, GLib, Gtk  # noqa: E402


def main():
    kind, payload = sys.argv[1], sys.argv[2]
    window = Gtk.Window(title="k4-drag-source")
    window.set_default_size(120, 120)
    window.move(0, 0)
    box = Gtk.EventBox()
    box.add(Gtk.Label(label="drag me"))
    window.add(box)
    target = "text/uri-list" if kind == "uri" else "text/plain"
    box.drag_source_set(Gdk.ModifierType.BUTTON1_MASK, [Gtk.TargetEntry.new(target, 0, 0)], Gdk.DragAction.COPY)

    def on_get(_widget, _context, data, _info, _time):
        if kind == "uri":
            data.set_uris([payload])
        else:
            data.set_text(payload, -1)

    def on_end(_widget, _context):
        print("finished", flush=True)

    box.connect("drag-data-get", on_get)
    box.connect("drag-end", on_end)
    window.connect("destroy", Gtk.main_quit)
    window.show_all()
    GLib.timeout_add(300, lambda: print("ready", flush=True) and False)
    Gtk.main()


if __name__ == "__main__":
    main()
