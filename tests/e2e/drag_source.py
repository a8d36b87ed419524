#!/usr/bin/python3
"""A GTK window whose one button is a drag source of text/uri-list: the files named on the command
line, as file URIs. It prints the button's centre in screen coordinates once it is shown, then
"sent" each time a drop target took the data, "action N" when the target's answer changes (0: no
drop), "failed REASON" and "end", until its standard input closes.

usage: drag_source.py X Y PATH...
"""

import sys

import gi

gi.require_version("Gtk", "3.0")
gi.require_version("Gdk", "3.0")
from gi.repository import GLib, Gdk, Gtk  # noqa: E402

URI_LIST = 0


def main():
    x, y, paths = int(sys.argv[1]), int(sys.argv[2]), sys.argv[3:]
    uris = [GLib.filename_to_uri(p, None) for p in paths]
    window = Gtk.Window(title="drag source")
    window.set_decorated(False)
    window.set_default_size(160, 80)
    window.move(x, y)
    button = Gtk.Button(label="drag me")
    button.drag_source_set(Gdk.ModifierType.BUTTON1_MASK, [Gtk.TargetEntry.new("text/uri-list", 0, URI_LIST)],
                           Gdk.DragAction.COPY)

    def data_get(_widget, _context, data, _info, _time):
        data.set_uris(uris)
        print("sent", flush=True)

    def mapped(*_):
        # The button's window is the toplevel's: its origin plus the button's place in it.
        origin = button.get_window().get_origin()
        alloc = button.get_allocation()
        print(f"ready {origin.x + alloc.x + alloc.width // 2} {origin.y + alloc.y + alloc.height // 2}", flush=True)
        return False

    button.connect("drag-data-get", data_get)
    # What the drop target answered, for the test to wait on and to report.
    button.connect("drag-begin", lambda _w, context: context.connect(
        "action-changed", lambda _c, action: print(f"action {int(action)}", flush=True)))
    button.connect("drag-failed", lambda _w, _c, result: print(f"failed {result.value_nick}", flush=True) and False)
    button.connect("drag-end", lambda *_: print("end", flush=True))
    window.connect_after("map-event", lambda *_: GLib.idle_add(mapped) and False)
    window.add(button)
    window.connect("destroy", Gtk.main_quit)
    GLib.io_add_watch(GLib.IOChannel.unix_new(sys.stdin.fileno()), GLib.PRIORITY_DEFAULT,
                      GLib.IOCondition.IN | GLib.IOCondition.HUP, lambda *_: Gtk.main_quit() or False)
    window.show_all()
    Gtk.main()


if __name__ == "__main__":
    main()
