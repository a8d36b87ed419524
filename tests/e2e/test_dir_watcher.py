"""Folder pairing in the real window against OpenSSH sshd: pair a folder from its dialog, save a
file locally and find it on the server, then stop the pairing from the dialog's list.

usage: test_dir_watcher.py BINARY [unittest arguments]
"""

import os
import sys
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import e2e_support as e2e  # noqa: E402
import test_queue  # noqa: E402
import test_window  # noqa: E402
from test_window import setUpModule, tearDownModule  # noqa: E402,F401

SHOT = os.environ.get("TARNVALE_E2E_WATCH_SCREENSHOT", "/tmp/tarnvale-e2e-watch.png")
WAIT = 20.0
SYNC_WAIT = 30.0
MODAL = "[data-dir-watcher-modal]"


def read(path):
    try:
        with open(path, "rb") as f:
            return f.read()
    except OSError:
        return None


class DirWatcherTest(unittest.TestCase):
    # The session and navigation steps of the queue tests.
    browse = test_queue.QueueTest.browse
    connect = test_queue.QueueTest.connect
    open_files = test_queue.QueueTest.open_files
    go_to = test_queue.QueueTest.go_to
    try_click = staticmethod(test_queue.QueueTest.try_click)

    def setUp(self):
        self.sshd = e2e.Sshd(os.path.join(test_window.ENV.tmp, "sshd-watch")).start()
        self.addCleanup(self.sshd.stop)
        base = os.path.join(test_window.ENV.tmp, "watch")
        self.remote = os.path.join(base, "remote")
        self.local = os.path.join(base, "local")
        os.makedirs(self.remote)
        os.makedirs(os.path.join(self.local, "src"))

    def wait(self, d, predicate, what, timeout=WAIT):
        try:
            return e2e.wait_until(predicate, timeout, what)
        except TimeoutError:
            d.screenshot(SHOT + ".fail.png")
            raise AssertionError(f"timed out: {what}") from None

    def modal_text(self, d):
        return d.execute(f"return document.querySelector('{MODAL}')?.textContent || ''")

    def test_pair_save_and_stop(self):
        with test_window.WindowSession(test_window.ENV.data_home("data-watch"), "watch") as d:
            self.browse(d, self.local, self.remote)

            # The dialog opens with both panes' folders; the user starts the pairing.
            d.click('[data-pane="left"] [title="Directory Watcher & Live Auto-Upload (Folder Pairing)"]')
            self.wait(d, lambda: "Create New Folder Pairing" in self.modal_text(d), "the pairing dialog")
            self.assertEqual(d.execute(f"return document.querySelector('{MODAL} [data-local-dir]').value"), self.local)
            self.assertEqual(d.execute(f"return document.querySelector('{MODAL} [data-remote-dir]').value"), self.remote)
            d.click(f"{MODAL} [data-start]")
            self.wait(d, lambda: "Active Folder Pairings (1)" in self.modal_text(d), "the pairing in the list")
            self.assertIn("WATCHING", self.modal_text(d))

            # A save below the local folder reaches the server; the list counts it.
            with open(os.path.join(self.local, "src", "index.html"), "wb") as f:
                f.write(b"<h1>saved</h1>\n")
            self.wait(d, lambda: read(os.path.join(self.remote, "src", "index.html")) == b"<h1>saved</h1>\n",
                      "the saved file on the server", SYNC_WAIT)
            self.wait(d, lambda: "1 file synced" in self.modal_text(d), "the synced count")
            self.assertIn("Last: index.html", self.modal_text(d))
            d.screenshot(SHOT)

            # Stopping from the list removes the pairing in the back end too.
            d.click(f"{MODAL} [data-remove]")
            self.wait(d, lambda: "Active Folder Pairings (0)" in self.modal_text(d), "the emptied list")
            left = d.execute_async("const done = arguments[arguments.length - 1];"
                                   "window.__TARNVALE_IPC__.invoke('sftp_list_dir_watchers', {}).then(done, (e) => done(String(e)))")
            self.assertEqual(left, [])
            d.click(f"{MODAL} [data-close]")
            self.wait(d, lambda: d.execute(f"return !document.querySelector('{MODAL}')"), "the dialog closed")


if __name__ == "__main__":
    test_window.main(__doc__)
