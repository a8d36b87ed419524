"""The file context menu and folder comparison in the real window against OpenSSH sshd: compare a
local folder with the server's after one file changed there and send the difference across; then
Duplicate and Rename from a row's menu and New Directory from the menu of empty space; compress a
remote folder, extract the archive elsewhere and compare the contents; a checksum against
sha256sum. Every result is checked on disk.

usage: test_context_menu.py BINARY [unittest arguments]
"""

import os
import subprocess
import sys
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import test_file_ops  # noqa: E402
import test_queue  # noqa: E402
import test_window  # noqa: E402
from test_file_ops import present  # noqa: E402
from test_window import setUpModule, tearDownModule  # noqa: E402,F401

STAMP = 1_700_000_000


def write(path, data):
    with open(path, "wb") as f:
        f.write(data)
    os.utime(path, (STAMP, STAMP))


def read(path):
    with open(path, "rb") as f:
        return f.read()


class ContextMenuTest(test_file_ops.Steps, unittest.TestCase):
    # The queue test's sshd set-up, connect, pane and queue helpers.
    Q = test_queue.QueueTest
    setUp, resume_stopped, wait, connect, go_to, select_row, queue_counts, wait_idle = (
        Q.setUp, Q.resume_stopped, Q.wait, Q.connect, Q.go_to, Q.select_row, Q.queue_counts, Q.wait_idle)
    try_click = staticmethod(Q.try_click)

    def menu(self, d, css, action):
        """Right-clicks the element and chooses the menu entry of the action."""
        test_queue.context_click(d, css)
        entry = f'[data-file-context-menu] [data-menu-action="{action}"]'
        self.shown(d, entry, f"the menu entry {action}")
        d.click(entry)
        self.gone(d, "[data-file-context-menu]", "the closed menu")

    def badges(self, d):
        return d.execute("""return [...document.querySelectorAll('[data-compare-badge]')].map(b =>
            [b.closest('[data-pane]').dataset.pane, b.closest('tr').dataset.path.split('/').pop(), b.dataset.status])""")

    def test_compare_send_differences_then_duplicate_rename_and_new_directory(self):
        for side in (self.local, self.remote):
            write(os.path.join(side, "same.txt"), b"alike\n")
            write(os.path.join(side, "changed.txt"), b"first\n")
        write(os.path.join(self.remote, "changed.txt"), b"changed on the server\n")
        empty_right = '[data-pane="right"] [data-scroll]'

        with self.window("context-menu") as d:
            self.go_to(d, "left", self.local)
            self.go_to(d, "right", self.remote)
            self.row_shown(d, "right", "changed.txt")
            self.row_shown(d, "left", "changed.txt")

            # Compare Directories marks exactly the changed file, on both sides.
            self.menu(d, empty_right, "toggleComparison")
            self.shown(d, "[data-comparison-bar]", "the comparison bar")
            self.wait(d, lambda: sorted(self.badges(d)) == [["left", "changed.txt", "size_different"], ["right", "changed.txt", "size_different"]],
                      f"one marked file on each side; badges: {self.badges(d)}")
            self.assertIn("1 Size diff", d.execute("return document.querySelector('[data-comparison-bar]').textContent"))

            # "Sync to Remote" sends it; the server's copy is overwritten after the question.
            d.click("[data-compare-sync-remote]")
            self.shown(d, "[data-conflict-modal]", "the overwrite question")
            d.click('[data-conflict-modal] [data-answer="overwrite"]')
            self.wait_idle(d, "the sent difference", want_completed=1)
            for name in ("same.txt", "changed.txt"):
                self.assertEqual(read(os.path.join(self.local, name)), read(os.path.join(self.remote, name)), name)
            self.wait(d, lambda: "Both directories are in sync" in d.execute("return document.querySelector('[data-comparison-bar]')?.textContent || ''"),
                      "the bar saying both folders are in sync")
            d.click("[data-compare-close]")
            self.gone(d, "[data-comparison-bar]", "the closed comparison bar")

            # Duplicate from a row's menu: a copy beside the original on the server.
            self.menu(d, '[data-pane="right"] tr.file-row[data-path$="/same.txt"] [data-name]', "duplicate")
            self.wait(d, lambda: [n for n in os.listdir(self.remote) if n not in ("same.txt", "changed.txt")], "the duplicate on the server")
            copies = [n for n in os.listdir(self.remote) if n not in ("same.txt", "changed.txt")]
            self.assertEqual(len(copies), 1, copies)
            self.assertEqual(read(os.path.join(self.remote, copies[0])), b"alike\n")

            # Rename from a row's menu.
            self.menu(d, '[data-pane="right"] tr.file-row[data-path$="/changed.txt"] [data-name]', "rename")
            self.type_in_dialog(d, "[data-rename-modal]", "renamed.txt")
            self.on_disk(d, os.path.join(self.remote, "renamed.txt"), "the renamed file")
            self.assertFalse(os.path.exists(os.path.join(self.remote, "changed.txt")))

            # New Directory from the menu of empty space.
            self.row_shown(d, "right", "renamed.txt")
            self.menu(d, empty_right, "newFolder")
            self.type_in_dialog(d, "[data-new-folder-modal]", "made")
            self.on_disk(d, os.path.join(self.remote, "made"), "the new folder")
            self.assertTrue(os.path.isdir(os.path.join(self.remote, "made")))
            self.assertFalse(present(d, "[data-file-context-menu]"))

    def test_compress_extract_and_checksum_of_a_remote_folder(self):
        site = os.path.join(self.remote, "site")
        os.makedirs(os.path.join(site, "css"))
        payload = os.urandom(40_000)
        write(os.path.join(site, "index.html"), b"<h1>hi</h1>\n")
        write(os.path.join(site, "css", "app.bin"), payload)
        with self.window("archives") as d:
            self.go_to(d, "right", self.remote)
            self.row_shown(d, "right", "site")

            # Compress the folder to a .tar.gz beside it.
            self.menu(d, '[data-pane="right"] tr.file-row[data-path$="/site"] [data-name]', "compress")
            self.shown(d, "[data-compress-modal]", "the compress dialog")
            d.click('[data-compress-modal] [data-format=".tar.gz"]')
            d.click('[data-compress-modal] [data-name-input]')
            self.type_in_dialog(d, "[data-compress-modal]", "site.tar.gz")
            archive = os.path.join(self.remote, "site.tar.gz")
            self.on_disk(d, archive, "the archive on the server")
            self.row_shown(d, "right", "site.tar.gz")

            # Extract it into another folder: the same files with the same bytes.
            self.menu(d, '[data-pane="right"] tr.file-row[data-path$="/site.tar.gz"] [data-name]', "extractToFolder")
            self.shown(d, "[data-extract-modal]", "the extract dialog")
            self.type_in_dialog(d, "[data-extract-modal]", "unpacked")
            out = os.path.join(self.remote, "unpacked")
            self.on_disk(d, os.path.join(out, "site", "css", "app.bin"), "the extracted tree")
            self.wait(d, lambda: os.path.exists(os.path.join(out, "site", "css", "app.bin"))
                      and read(os.path.join(out, "site", "css", "app.bin")) == payload, "the extracted bytes")
            self.assertEqual(read(os.path.join(out, "site", "index.html")), b"<h1>hi</h1>\n")

            # The checksum dialog shows what sha256sum says of the archive on the server.
            want = subprocess.run(["sha256sum", archive], capture_output=True, text=True, check=True).stdout.split()[0]
            self.menu(d, '[data-pane="right"] tr.file-row[data-path$="/site.tar.gz"] [data-name]', "calculateChecksum")
            self.shown(d, "[data-checksum-modal]", "the checksum dialog")
            self.wait(d, lambda: d.execute("return document.querySelector('[data-checksum=\"sha256\"]')?.textContent.trim()") == want,
                      "the SHA-256 of the server's file")


if __name__ == "__main__":
    test_window.main(__doc__)
