"""File operations in the real window, through keys and dialogs: against OpenSSH sshd (new folder
and file, rename, delete with its confirmation, a background deletion cancelled midway, copy, cut
and paste between panes, duplicate) and against vsftpd (a new folder and its deletion, and F6 of
three files of which one is unreadable); on both servers and locally, the rename of a name holding
a backslash. Every result is checked on disk.

usage: test_file_ops.py BINARY [unittest arguments]
"""

import contextlib
import os
import shutil
import signal
import sys
import tempfile
import time
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import e2e_support as e2e  # noqa: E402
import test_ftp  # noqa: E402
import test_queue  # noqa: E402
import test_window  # noqa: E402
from test_queue import ENTER, chord  # noqa: E402

CTRL = "\ue009"
DELETE = "\ue017"
F2, F6, F7, F8 = "\ue032", "\ue036", "\ue037", "\ue038"
WAIT = 20.0
SHOT = os.environ.get("TARNVALE_E2E_FILEOPS_SCREENSHOT", "/tmp/tarnvale-e2e-fileops.png")
# A name holding a backslash, and the same name as a CSS string for the row selectors.
BACKSLASHED, BACKSLASHED_CSS = "back\\slash.txt", "back\\\\slash.txt"


from test_window import setUpModule, tearDownModule  # noqa: E402,F401


def present(d, css):
    return d.execute("return !!document.querySelector(arguments[0])", css)


class Steps:
    """Pane and dialog steps shared by the SSH and the FTP tests."""

    def shown(self, d, css, what):
        self.wait(d, lambda: present(d, css), what)

    def gone(self, d, css, what):
        self.wait(d, lambda: not present(d, css), what)

    def type_in_dialog(self, d, css, text):
        """Waits for the dialog's name field to hold the focus, replaces its text and presses Enter."""
        self.wait(d, lambda: d.execute("return !!document.activeElement?.matches(arguments[0] + ' [data-name-input]')", css),
                  f"the focused field of {css}")
        d.execute("document.activeElement.select()")
        d.keys(*text, ENTER)

    def row_shown(self, d, side, name):
        self.wait(d, lambda: present(d, f'[data-pane="{side}"] tr.file-row[data-path$="/{name}"]'), f"the row {name} on the {side}")

    @contextlib.contextmanager
    def window(self, name):
        """A window connected to the server and showing the browser."""
        with test_window.WindowSession(test_window.ENV.data_home(f"data-{name}"), name) as d:
            d.set_window_rect(width=1440, height=900)
            d.request("POST", d._s("/timeouts"), {"implicit": int(WAIT * 1000)})
            self.connect(d)
            d.click('[title^="SFTP / FTP Browser"]')
            self.wait(d, lambda: present(d, "[data-transfer-queue]"), "the queue drawer")
            yield d

    def rename_backslashed(self, d, side, folder):
        """F2 on the row of BACKSLASHED: the whole name is replaced, nothing before its backslash kept."""
        self.select_row(d, side, BACKSLASHED_CSS)
        d.keys(F2)
        self.type_in_dialog(d, "[data-rename-modal]", "other.txt")
        self.on_disk(d, os.path.join(folder, "other.txt"), f"the renamed file on the {side}")
        self.assertEqual(sorted(n for n in os.listdir(folder) if "other" in n or "slash" in n), ["other.txt"])

    def deleted(self, d, title):
        """Waits for the end of a background deletion (its notice; the pane is then listed again)."""
        self.wait(d, lambda: f"Successfully deleted {title}" in d.execute("return document.querySelector('[data-toast]')?.textContent || ''"),
                  f"the end of the deletion of {title}")

    def on_disk(self, d, path, what, exists=True):
        self.wait(d, lambda: os.path.lexists(path) == exists,
                  f"{what} (notice: {d.execute('return document.querySelector(`[data-toast]`)?.textContent.trim()')!r})")


class SshFileOpsTest(Steps, unittest.TestCase):
    # The queue test's sshd set-up, connect, pane and queue helpers.
    Q = test_queue.QueueTest
    setUp, resume_stopped, wait, connect, go_to, select_row, queue_counts, wait_idle = (
        Q.setUp, Q.resume_stopped, Q.wait, Q.connect, Q.go_to, Q.select_row, Q.queue_counts, Q.wait_idle)
    try_click = staticmethod(Q.try_click)
    def test_names_delete_copy_paste_and_duplicate(self):
        with open(os.path.join(self.remote, "data.bin"), "wb") as f:
            f.write(os.urandom(64 * 1024))
        with open(os.path.join(self.local, "cutme.txt"), "w") as f:
            f.write("moved by a cut\n")
        for folder in (self.remote, self.local):
            with open(os.path.join(folder, BACKSLASHED), "w") as f:
                f.write("renamed whole\n")
        with self.window("fileops") as d:
            self.go_to(d, "left", self.local)
            self.go_to(d, "right", self.remote)

            # F2 of a name holding a backslash, over SFTP and locally.
            for side, folder in (("right", self.remote), ("left", self.local)):
                self.rename_backslashed(d, side, folder)
            self.select_row(d, "right", "data.bin")

            # F7: a new folder on the server.
            d.keys(F7)
            self.type_in_dialog(d, "[data-new-folder-modal]", "made")
            self.on_disk(d, os.path.join(self.remote, "made"), "the new folder")
            self.assertTrue(os.path.isdir(os.path.join(self.remote, "made")))
            self.gone(d, "[data-new-folder-modal]", "the closed folder dialog")
            self.row_shown(d, "right", "made")
            # The same name again is refused in the dialog; Escape closes it.
            d.keys(F7)
            self.type_in_dialog(d, "[data-new-folder-modal]", "made")
            self.wait(d, lambda: 'A directory named "made" already exists.' in d.execute("return document.querySelector('[data-new-folder-modal]').textContent"),
                      "the clash message; typed: " + repr(d.execute("return document.querySelector('[data-name-input]')?.value")))
            d.keys("\ue00c")
            self.gone(d, "[data-new-folder-modal]", "the folder dialog closed by Escape")

            # "New File" on the local pane: an empty file.
            d.click('[data-pane="left"] [title="New File"]')
            self.type_in_dialog(d, "[data-new-file-modal]", " notes.txt ")
            self.on_disk(d, os.path.join(self.local, "notes.txt"), "the new local file")
            self.assertEqual(os.path.getsize(os.path.join(self.local, "notes.txt")), 0)

            # F2: rename the folder on the server.
            self.select_row(d, "right", "made")
            d.keys(F2)
            self.type_in_dialog(d, "[data-rename-modal]", "renamed")
            self.on_disk(d, os.path.join(self.remote, "renamed"), "the renamed folder")
            self.assertFalse(os.path.exists(os.path.join(self.remote, "made")))

            # F8: delete it after the confirmation.
            self.row_shown(d, "right", "renamed")
            self.select_row(d, "right", "renamed")
            d.keys(F8)
            self.shown(d, "[data-delete-modal]", "the delete confirmation")
            self.assertIn("Delete Folder?", d.execute("return document.querySelector('[data-delete-modal]').textContent"))
            d.click("[data-confirm-delete]")
            self.on_disk(d, os.path.join(self.remote, "renamed"), "the deleted folder", exists=False)
            self.deleted(d, "renamed")

            # Ctrl+C on the server, Ctrl+V in the local pane: a download into the local folder.
            self.select_row(d, "right", "data.bin")
            chord(d, CTRL, "c")
            self.select_row(d, "left", "notes.txt")
            chord(d, CTRL, "v")
            self.wait_idle(d, "the pasted download", want_completed=1)
            with open(os.path.join(self.local, "data.bin"), "rb") as a, open(os.path.join(self.remote, "data.bin"), "rb") as b:
                self.assertTrue(a.read() == b.read(), "the pasted copy differs")

            # Ctrl+D: a copy beside the original on the server.
            self.select_row(d, "right", "data.bin")
            chord(d, CTRL, "d")
            copy = os.path.join(self.remote, "data - Copy.bin")
            self.on_disk(d, copy, "the duplicate")
            with open(copy, "rb") as a, open(os.path.join(self.remote, "data.bin"), "rb") as b:
                self.assertTrue(a.read() == b.read(), "the duplicate differs")

            # Ctrl+X locally, Ctrl+V on the server: the file arrives, then its source goes.
            self.select_row(d, "left", "cutme.txt")
            chord(d, CTRL, "x")
            self.select_row(d, "right", "data.bin")
            chord(d, CTRL, "v")
            self.on_disk(d, os.path.join(self.local, "cutme.txt"), "the cut source removed", exists=False)
            with open(os.path.join(self.remote, "cutme.txt")) as f:
                self.assertEqual(f.read(), "moved by a cut\n")
            d.screenshot(SHOT)

    def crumb(self, d, side):
        return d.execute(f"return [...document.querySelectorAll('[data-pane=\"{side}\"] [data-crumb]')].map(e => e.title).pop()")

    def notice(self, d):
        return d.execute("return document.querySelector('[data-toast] .break-words')?.textContent.trim() || ''")

    def test_paste_in_place_duplicates_and_paste_into_a_folder(self):
        with open(os.path.join(self.remote, "data.txt"), "w") as f:
            f.write("original\n")
        os.makedirs(os.path.join(self.remote, "box"))
        copy = lambda n: os.path.join(self.remote, "data - Copy.txt" if n == 1 else f"data - Copy ({n}).txt")  # noqa: E731
        with self.window("inplace") as d:
            self.go_to(d, "right", self.remote)
            # Ctrl+C, Ctrl+V in the file's own folder: a copy beside it, no question about overwriting it.
            self.select_row(d, "right", "data.txt")
            chord(d, CTRL, "c")
            self.wait(d, lambda: self.notice(d) == "Copied 1 item to clipboard", "the copy notice")
            chord(d, CTRL, "v")
            self.on_disk(d, copy(1), "the copy beside the file")
            self.wait(d, lambda: "Pasted 1 item" in self.notice(d), "the paste notice")
            chord(d, CTRL, "v")
            self.on_disk(d, copy(2), "the second copy")
            self.assertFalse(present(d, "[data-conflict-modal]"), "a paste asked to overwrite the file with itself")
            # Ctrl+D twice: the next free names, never "already exists".
            self.select_row(d, "right", "data.txt")
            chord(d, CTRL, "d")
            self.on_disk(d, copy(3), "the duplicate")
            self.wait(d, lambda: self.notice(d) == "Duplicated data.txt", "the duplicate notice")
            self.select_row(d, "right", "data.txt")
            chord(d, CTRL, "d")
            self.on_disk(d, copy(4), "the second duplicate")
            for n in range(1, 5):
                with open(copy(n)) as f:
                    self.assertEqual(f.read(), "original\n")
            with open(os.path.join(self.remote, "data.txt")) as f:
                self.assertEqual(f.read(), "original\n")

            # "Paste into Folder" on a folder row of the same server: the copy lands there, the pane stays.
            self.select_row(d, "right", "data.txt")
            chord(d, CTRL, "c")
            test_queue.context_click(d, '[data-pane="right"] tr.file-row[data-path$="/box"] [data-name]')
            entry = '[data-file-context-menu] [data-menu-action="paste"]'
            self.shown(d, entry, "the Paste into Folder entry")
            self.assertIn("Paste into Folder", d.execute("return document.querySelector(arguments[0]).textContent", entry))
            # The menu is drawn above the notice still on show.
            self.assertTrue(d.execute("""const m = document.querySelector('[data-file-context-menu]');
                const t = document.querySelector('[data-toast]');
                return !t || +getComputedStyle(m).zIndex > +getComputedStyle(t).zIndex"""))
            d.click(entry)
            self.on_disk(d, os.path.join(self.remote, "box", "data.txt"), "the copy in the folder")
            self.wait_idle(d, "the copy into the folder")
            self.wait(d, lambda: "Finished remote-to-remote transfer of 1 item(s)" in self.notice(d) or "Pasted 1 item" in self.notice(d),
                      "the closing notice")
            self.assertEqual(self.crumb(d, "right"), "Current folder: " + self.remote.rstrip("/"))
            self.row_shown(d, "right", "data.txt")
            d.screenshot(SHOT.replace(".png", "-inplace.png"))

    def test_delete_confirmation_of_2000_rows_shows_at_once(self):
        many = os.path.join(self.remote, "many")
        os.makedirs(many)
        for i in range(2000):
            with open(os.path.join(many, f"f{i:04d}.txt"), "w") as f:
                f.write("x")
        with self.window("f8") as d:
            self.go_to(d, "right", many)
            self.select_row(d, "right", "f0000.txt")
            chord(d, CTRL, "a")
            self.wait(d, lambda: "2000 of 2000" in d.execute("return document.querySelector('[data-pane=\"right\"]').textContent"),
                      "all rows selected")
            # Time from the key to the drawn dialog, measured in the page.
            d.execute("""window.__f8 = null;
                window.addEventListener('keydown', (e) => { if (e.key === 'F8') window.__f8 = { down: performance.now() } }, { capture: true, once: true });
                new MutationObserver((_, o) => { if (document.querySelector('[data-delete-modal]') && window.__f8) {
                  o.disconnect(); requestAnimationFrame(() => (window.__f8.shown = performance.now())) } })
                  .observe(document.body, { childList: true, subtree: true });""")
            d.keys(F8)
            self.wait(d, lambda: d.execute("return window.__f8 && window.__f8.shown !== undefined"), "the delete confirmation")
            took = d.execute("return window.__f8.shown - window.__f8.down")
            self.assertIn("Delete 2000 Items?", d.execute("return document.querySelector('[data-delete-modal]').textContent"))
            self.assertLess(took, 1000, f"the confirmation took {took:.0f} ms")
            print(f"F8 of 2,000 rows: confirmation drawn {took:.0f} ms after the key", file=sys.stderr)
            d.keys("\ue00c")
            self.gone(d, "[data-delete-modal]", "the confirmation closed")
            self.assertEqual(len(os.listdir(many)), 2000)

    def freeze(self, on):
        """Stops (or resumes) the server's session processes."""
        if not on:
            self.resume_stopped()
            self.stopped = []
            return
        for pid in [p for p in e2e.descendants(self.sshd.proc.pid) if p != self.sshd.proc.pid]:
            try:
                os.kill(pid, signal.SIGSTOP)
            except ProcessLookupError:
                continue
            self.stopped.append(pid)

    def test_background_deletion_cancelled_keeps_the_rest(self):
        big = os.path.join(self.remote, "big")
        for i in range(2000):
            folder = os.path.join(big, f"d{i % 20:02d}")
            os.makedirs(folder, exist_ok=True)
            with open(os.path.join(folder, f"f{i:04d}"), "w") as f:
                f.write("x")
        os.makedirs(os.path.join(self.local, "elsewhere"))
        with self.window("fileops-del") as d:
            self.go_to(d, "left", self.local)
            self.go_to(d, "right", self.remote)
            self.select_row(d, "right", "big")
            d.keys(DELETE)
            self.shown(d, "[data-delete-modal] [data-fast-rm]", "the fast-delete choice for a remote folder")
            # The server runs in short bursts, so that the user cancels midway through the folder.
            self.freeze(True)
            d.click("[data-confirm-delete]")
            self.shown(d, "[data-deletion-card]", "the deletion card")
            count = lambda: sum(len(fs) for _, _, fs in os.walk(big))  # noqa: E731
            for _ in range(100):
                self.freeze(False)
                time.sleep(0.05)
                self.freeze(True)
                if count() < 2000:
                    break
            self.assertLess(count(), 2000)
            self.go_to(d, "left", os.path.join(self.local, "elsewhere"))
            d.click("[data-deletion-cancel]")
            self.gone(d, "[data-deletion-card]", "the card ended by the cancel")
            self.assertIn("Deletion of big was cancelled", d.execute("return document.querySelector('[data-toast]')?.textContent || ''"))
            self.freeze(False)

            def at_rest():
                first = count()
                time.sleep(0.5)
                return first if count() == first else None
            left = e2e.wait_until(at_rest, WAIT, "the folder at rest")
            self.assertTrue(os.path.isdir(big))
            self.assertGreater(left, 0)
            self.assertLess(left, 2000)


class FtpFileOpsTest(Steps, unittest.TestCase):
    # The FTP test's vsftpd set-up and connect, and the queue test's pane helpers.
    F = test_ftp.FtpTest
    setUp, connect, wait, go_to, select_row = F.setUp, F.connect, F.wait, F.go_to, F.select_row
    try_click = staticmethod(test_queue.QueueTest.try_click)
    def test_new_folder_delete_and_move_keeps_the_unreadable_source(self):
        local = tempfile.mkdtemp(prefix="tarnvale-e2e-ftp-move-")
        self.addCleanup(shutil.rmtree, local, True)
        folder = os.path.join(self.ftp.root, "mv")
        os.makedirs(folder)
        for name in ("m1.txt", "m2.txt", "m3.txt"):
            with open(os.path.join(folder, name), "w") as f:
                f.write(name * 100)
        with open(os.path.join(self.ftp.root, BACKSLASHED), "w") as f:
            f.write("renamed whole\n")
        self.ftp.hand_over()
        # Owned by root and mode 000: the FTP login cannot read it.
        locked = os.path.join(folder, "m2.txt")
        os.chown(locked, 0, 0)
        os.chmod(locked, 0)
        with self.window("ftp-fileops") as d:
            self.go_to(d, "left", local)
            self.row_shown(d, "right", "mv")
            self.rename_backslashed(d, "right", self.ftp.root)

            d.click('[data-pane="right"] [title="New Directory"]')
            self.type_in_dialog(d, "[data-new-folder-modal]", "ftp-made")
            self.on_disk(d, os.path.join(self.ftp.root, "ftp-made"), "the folder made over FTP")
            # F8 on a folder over FTP: confirmed without the shell's fast deletion.
            self.row_shown(d, "right", "ftp-made")
            self.select_row(d, "right", "ftp-made")
            d.keys(F8)
            self.shown(d, "[data-delete-modal]", "the delete confirmation over FTP")
            self.assertFalse(present(d, "[data-delete-modal] [data-fast-rm]"))
            d.click("[data-confirm-delete]")
            self.on_disk(d, os.path.join(self.ftp.root, "ftp-made"), "the folder deleted over FTP", exists=False)
            self.deleted(d, "ftp-made")

            # F6 of the three files: two arrive and are deleted on the server after the
            # confirmation; the unreadable one stays.
            d.double_click('[data-pane="right"] tr[data-path$="/mv"] [data-name]')
            self.row_shown(d, "right", "m3.txt")
            self.select_row(d, "right", "m1.txt")
            chord(d, CTRL, "a")
            self.wait(d, lambda: d.execute("return document.querySelectorAll('[data-pane=\"right\"] tr.file-row[aria-selected=\"true\"]').length") == 3,
                      "the three files selected")
            d.keys(F6)
            self.shown(d, "[data-delete-modal]", "the delete confirmation after the move")
            text = d.execute("return document.querySelector('[data-delete-modal]').textContent")
            self.assertIn("Delete 2 Items?", text)
            self.assertNotIn("m2.txt", text)
            d.click("[data-confirm-delete]")
            self.on_disk(d, os.path.join(folder, "m1.txt"), "m1 gone from the server", exists=False)
            self.on_disk(d, os.path.join(folder, "m3.txt"), "m3 gone from the server", exists=False)
            self.assertTrue(os.path.exists(locked))
            for name in ("m1.txt", "m3.txt"):
                with open(os.path.join(local, name)) as f:
                    self.assertEqual(f.read(), name * 100)


if __name__ == "__main__":
    test_window.main(__doc__)
