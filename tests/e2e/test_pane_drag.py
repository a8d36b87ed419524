"""Rows dragged inside the window under Xvfb, the pointer and Ctrl moved by XTest (xdotool): a file
of the right pane dragged with Ctrl held onto a folder row of the same pane is copied into that
folder on the server (OpenSSH sshd, and vsftpd when run as root), the source stays, the pane stays
in its folder, and the folder shows the copy when opened.

usage: test_pane_drag.py BINARY [unittest arguments]
"""

import os
import sys
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import test_desktop_drop  # noqa: E402
import test_file_ops  # noqa: E402
import test_ftp  # noqa: E402
import test_queue  # noqa: E402
import test_window  # noqa: E402
from test_dir_watcher import read  # noqa: E402
from test_file_ops import present  # noqa: E402
from test_window import setUpModule, tearDownModule  # noqa: E402,F401

WAIT = 30.0
SHOT = os.environ.get("TARNVALE_E2E_PANE_DRAG_SCREENSHOT", "/tmp/tarnvale-e2e-pane-drag.png")


class CtrlDragSteps(test_file_ops.Steps):
    xdotool = test_desktop_drop.DesktopDropTest.xdotool
    screen_point = test_desktop_drop.DesktopDropTest.screen_point
    glide = test_desktop_drop.DesktopDropTest.glide
    nudge = test_desktop_drop.DesktopDropTest.nudge

    def row_css(self, name):
        return f'[data-pane="right"] tr.file-row[data-path$="/{name}"]'

    def ctrl_drag(self, d, name, folder):
        """Holds Ctrl, presses the pointer on the row `name`, moves it onto the folder row `folder`
        and lets go once the page lights that row as the drop target."""
        target = self.row_css(folder)
        sx, sy = self.screen_point(d, self.row_css(name) + " [data-name]")
        tx, ty = self.screen_point(d, target + " [data-name]")
        lit = f"return (document.querySelector('{target}')?.getAttribute('style') || '').includes('accent-secondary')"
        self.xdotool("mousemove", sx, sy)
        self.xdotool("keydown", "ctrl")
        try:
            self.xdotool("mousedown", 1)
            try:
                self.glide(sx, sy, tx, ty)

                # Small moves over the folder until the page sees the drag there.
                def seen():
                    self.nudge(tx, ty)
                    return d.execute(lit)
                self.wait(d, seen, f"the drag over the folder row {folder}")
            finally:
                self.xdotool("mouseup", 1)
        finally:
            self.xdotool("keyup", "ctrl")
        self.wait(d, lambda: not d.execute(lit), "the end of the drag")

    def copy_by_ctrl_drag(self, d, root, name, data):
        """The file `name` of `root` (on the server's disk, shown by the right pane) is Ctrl-dragged
        onto the row of its folder "box"."""
        folder = os.path.join(root, "box")
        crumb = self.crumb(d)
        # The folder is listed once before, so that a stale listing of it would show.
        self.row_shown(d, "right", "box")
        self.open_box(d, crumb)
        self.row_shown(d, "right", "old.txt")
        d.click('[data-pane="right"] [title="Go to parent directory (Backspace)"]')
        self.wait(d, lambda: self.crumb(d) == crumb, "the pane back in its folder")
        self.select_row(d, "right", name)

        self.ctrl_drag(d, name, "box")
        copied = os.path.join(folder, name)
        self.wait(d, lambda: read(copied) == data,
                  f"the copy in the folder (found {os.listdir(folder)}, notice {self.notice(d)!r})")
        self.wait_idle(d, "the copy into the folder")
        self.assertTrue(read(os.path.join(root, name)) == data, "the source changed or went")
        self.assertEqual(sorted(os.listdir(folder)), sorted(["old.txt", name]))
        self.assertEqual(sorted(os.listdir(root)), sorted(["box", name]))
        # The pane stays where the user works and still shows the source.
        self.assertEqual(self.crumb(d), crumb)
        self.row_shown(d, "right", name)
        self.assertFalse(present(d, "[data-conflict-modal]"), "a copy into a folder without the name asked about a conflict")
        shot(d, SHOT.replace(".png", f"-{self.protocol}.png"))

        # The folder, opened, shows the copy.
        self.open_box(d, crumb)
        self.row_shown(d, "right", name)
        self.row_shown(d, "right", "old.txt")
        shot(d, SHOT.replace(".png", f"-{self.protocol}-folder.png"))

    def open_box(self, d, crumb):
        d.double_click(self.row_css("box") + " [data-name]")
        self.wait(d, lambda: self.crumb(d) == crumb + "/box", "the folder box opened")

    def crumb(self, d):
        return d.execute("return [...document.querySelectorAll('[data-pane=\"right\"] [data-crumb]')].map(e => e.title).pop()")

    def notice(self, d):
        return d.execute("return document.querySelector('[data-toast] .break-words')?.textContent.trim() || ''")


def shot(d, path):
    d.execute_async("const done = arguments[0]; requestAnimationFrame(() => requestAnimationFrame(() => done(1)))")
    d.screenshot(path)


def fill(root):
    """root/box holding old.txt, and the file dragged: bytes of every value."""
    os.makedirs(os.path.join(root, "box"))
    with open(os.path.join(root, "box", "old.txt"), "w") as f:
        f.write("already here\n")
    data = bytes(range(256)) * 400 + os.urandom(1000)
    with open(os.path.join(root, "data.bin"), "wb") as f:
        f.write(data)
    return data


class SshPaneDragTest(CtrlDragSteps, unittest.TestCase):
    Q = test_queue.QueueTest
    setUp, resume_stopped, wait, connect, go_to, select_row, queue_counts, wait_idle = (
        Q.setUp, Q.resume_stopped, Q.wait, Q.connect, Q.go_to, Q.select_row, Q.queue_counts, Q.wait_idle)
    try_click = staticmethod(Q.try_click)
    protocol = "ssh"

    def test_ctrl_drag_onto_a_folder_row_copies_and_the_pane_stays(self):
        data = fill(self.remote)
        with self.window("pane-drag") as d:
            d.set_window_rect(width=1024, height=700)
            self.go_to(d, "right", self.remote)
            self.copy_by_ctrl_drag(d, self.remote, "data.bin", data)


class FtpPaneDragTest(CtrlDragSteps, unittest.TestCase):
    F = test_ftp.FtpTest
    setUp, connect, wait, go_to, select_row, queue_counts, wait_idle = (
        F.setUp, F.connect, F.wait, F.go_to, F.select_row, F.queue_counts, F.wait_idle)
    try_click = staticmethod(test_queue.QueueTest.try_click)
    protocol = "ftp"

    def test_ctrl_drag_onto_a_folder_row_copies_and_the_pane_stays(self):
        root = os.path.join(self.ftp.root, "drag")
        data = fill(root)
        self.ftp.hand_over()
        with self.window("pane-drag-ftp") as d:
            d.set_window_rect(width=1024, height=700)
            self.row_shown(d, "right", "drag")
            home = self.crumb(d)
            d.double_click(self.row_css("drag") + " [data-name]")
            self.wait(d, lambda: self.crumb(d) == home + "/drag", "the folder drag opened")
            self.copy_by_ctrl_drag(d, root, "data.bin", data)


if __name__ == "__main__":
    test_window.main(__doc__)
