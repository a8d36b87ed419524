"""The transfer queue in the real window against OpenSSH sshd, driven through its controls.

usage: test_queue.py BINARY [unittest arguments]
"""

import hashlib
import os
import pwd
import signal
import sys
import time
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import e2e_support as e2e  # noqa: E402
import test_window  # noqa: E402

ENTER = "\ue007"
ALT = "\ue00a"
F5 = "\ue035"
SHOT = os.environ.get("TARNVALE_E2E_QUEUE_SCREENSHOT", "/tmp/tarnvale-e2e-queue.png")
WAIT = 20.0
TRANSFER_WAIT = 120.0
TREE_FILES = 500


from test_window import setUpModule, tearDownModule  # noqa: E402,F401


def make_tree(root, files=TREE_FILES, size=lambda i: 100 + (i * 7919) % 20000):
    """Nested folders of files with distinct contents, an empty folder and a link to a file."""
    for i in range(files):
        folder = os.path.join(root, f"a{i % 5}", f"b{i % 3}") if i % 2 else os.path.join(root, f"a{i % 5}")
        os.makedirs(folder, exist_ok=True)
        with open(os.path.join(folder, f"f{i:04d}.bin"), "wb") as f:
            f.write(hashlib.sha256(str(i).encode()).digest() * (size(i) // 32 + 1))
    os.makedirs(os.path.join(root, "empty"), exist_ok=True)
    os.symlink(os.path.join(root, "a0", "f0000.bin"), os.path.join(root, "link.bin"))
    return files + 1


def digests(root):
    """sha256 of every file below root (links followed), and the set of folders."""
    files, folders = {}, set()
    for base, dirs, names in os.walk(root):
        for d in dirs:
            folders.add(os.path.relpath(os.path.join(base, d), root))
        for n in names:
            p = os.path.join(base, n)
            with open(p, "rb") as f:
                files[os.path.relpath(p, root)] = hashlib.sha256(f.read()).hexdigest()
    return files, folders


def chord(d, *keys):
    """Presses the keys together (modifiers first) and releases them in reverse order."""
    actions = [{"type": "keyDown", "value": k} for k in keys] + [{"type": "keyUp", "value": k} for k in reversed(keys)]
    d.request("POST", d._s("/actions"), {"actions": [{"type": "key", "id": "kb", "actions": actions}]})
    d.request("DELETE", d._s("/actions"))


def context_click(d, css):
    element = d.find(css)
    pointer = [{"type": "pointerMove", "origin": {d.ELEMENT: element}, "x": 0, "y": 0},
               {"type": "pointerDown", "button": 2}, {"type": "pointerUp", "button": 2}]
    d.request("POST", d._s("/actions"), {"actions": [{"type": "pointer", "id": "mouse", "parameters": {"pointerType": "mouse"},
                                                         "actions": pointer}]})
    d.request("DELETE", d._s("/actions"))


def tab_text(d, tab):
    return d.execute(f"return document.querySelector('[data-queue-tab=\"{tab}\"]')?.textContent.trim() || ''")


class QueueTest(unittest.TestCase):
    def setUp(self):
        self.sshd = e2e.Sshd(os.path.join(test_window.ENV.tmp, f"sshd-{self._testMethodName}")).start()
        self.addCleanup(self.sshd.stop)
        self.stopped = []
        self.addCleanup(self.resume_stopped)
        self.base = os.path.join(test_window.ENV.tmp, f"queue-{self._testMethodName}")
        self.remote = os.path.join(self.base, "remote")
        self.local = os.path.join(self.base, "local")
        os.makedirs(self.remote)
        os.makedirs(self.local)

    def resume_stopped(self):
        for pid in self.stopped:
            try:
                os.kill(pid, signal.SIGCONT)
            except ProcessLookupError:
                pass

    def wait(self, d, predicate, what, timeout=WAIT):
        try:
            return e2e.wait_until(predicate, timeout, what)
        except TimeoutError:
            d.screenshot(SHOT + ".fail.png")
            raise AssertionError(f"timed out: {what}; queue tabs: {[tab_text(d, t) for t in ('active', 'failed', 'completed')]}") from None

    def connect(self, d, host="127.0.0.1"):
        sessions = d.execute("return document.querySelectorAll('.session-tab').length")
        d.click('[title="Open Connection Manager"]')
        d.click("//button[contains(., 'Add Connection')]")
        d.type_into('input[placeholder="192.168.1.10 or server.example.com"]', host)
        port = d.find('input[type="number"]')
        d.request("POST", d._s(f"/element/{port}/clear"), {})
        d.request("POST", d._s(f"/element/{port}/value"), {"text": str(self.sshd.port)})
        d.type_into('input[placeholder="e.g. root, ubuntu"]', pwd.getpwuid(os.getuid()).pw_name)
        d.click("//button[normalize-space(.)='Private Key']")
        d.type_into('input[placeholder="C:/Users/name/.ssh/id_rsa or key.ppk"]', self.sshd.user_key)
        d.click("//button[normalize-space(.)='Save & Connect']")
        if sessions == 0:
            e2e.wait_until(lambda: self.try_click(d, "//button[contains(., 'Trust & Connect')]"), WAIT, "the host-key prompt")
        e2e.wait_until(lambda: d.execute("return document.querySelectorAll('.session-tab').length") > sessions and
                       d.execute("return !document.querySelector('[role=dialog]')"), WAIT, "the session tab")

    @staticmethod
    def try_click(d, selector):
        try:
            d.click(selector)
            return True
        except e2e.WebDriverError:
            return False

    def open_files(self, d):
        d.click('[title^="SFTP / FTP Browser"]')
        self.wait(d, lambda: d.execute("return !!document.querySelector('[data-transfer-queue]')"), "the queue drawer")

    def browse(self, d, left, right):
        """A full-size window connected to the sshd, its file browser at these two folders."""
        d.set_window_rect(width=1440, height=900)
        d.request("POST", d._s("/timeouts"), {"implicit": int(WAIT * 1000)})
        self.connect(d)
        self.open_files(d)
        self.go_to(d, "left", left)
        self.go_to(d, "right", right)

    def go_to(self, d, side, path):
        d.click(f'[data-pane="{side}"] [title^="Edit path directly"]')
        e2e.wait_until(lambda: d.execute("return document.activeElement && document.activeElement.matches('[data-path-input]')"),
                       WAIT, "the path field")
        d.keys(*path, ENTER)
        self.wait(d, lambda: d.execute(
            f"return [...document.querySelectorAll('[data-pane=\"{side}\"] [data-crumb]')].map(e => e.title).pop() === arguments[0]",
            "Current folder: " + path.rstrip("/")), f"the {side} pane at {path}")

    def select_row(self, d, side, name):
        css = f'[data-pane="{side}"] tr.file-row[data-path$="/{name}"] [data-name]'
        self.wait(d, lambda: self.try_click(d, css), f"the row {name} on the {side}")

    def queue_counts(self, d):
        return d.execute("""
            const n = (t) => { const m = (document.querySelector(`[data-queue-tab="${t}"]`)?.textContent || '').match(/\\((\\d+)\\)/); return m ? +m[1] : 0; };
            return [n('active'), n('failed'), n('completed')];""")

    def wait_idle(self, d, what, want_completed=None, want_failed=None, timeout=TRANSFER_WAIT):
        def done():
            active, failed, completed = self.queue_counts(d)
            busy = d.execute("return !!document.querySelector('[data-folder-card] [data-folder-card-stop]')")
            if active or busy:
                return None
            if want_completed is not None and completed != want_completed:
                return None
            if want_failed is not None and failed != want_failed:
                return None
            return (active, failed, completed)
        return self.wait(d, done, what, timeout)

    def test_folder_download_conflicts_and_upload(self):
        src = os.path.join(self.remote, "tree")
        count = make_tree(src)
        want_files, want_folders = digests(src)
        up_src = os.path.join(self.local, "utree")
        make_tree(up_src)
        up_files, up_folders = digests(up_src)
        dest = os.path.join(self.local, "dest")
        os.makedirs(dest)
        with test_window.WindowSession(test_window.ENV.data_home("data-queue"), "queue") as d:
            self.browse(d, dest, self.remote)

            # Download the folder with the transfer key: every file arrives intact.
            self.select_row(d, "right", "tree")
            chord(d, ALT, F5)
            self.wait_idle(d, "the folder download", want_completed=count)
            got_files, got_folders = digests(os.path.join(dest, "tree"))
            self.assertEqual(got_files, want_files)
            self.assertEqual(got_folders, want_folders)
            self.assertIn("empty", got_folders)

            # Again into the same folder: one dialog; "Skip All" skips every existing file.
            before = {p: os.stat(os.path.join(dest, "tree", p)).st_mtime_ns for p in got_files}
            self.select_row(d, "right", "tree")
            chord(d, ALT, F5)
            self.wait(d, lambda: d.execute("return !!document.querySelector('[data-conflict-modal]')"), "the conflict dialog")
            self.assertIn("downloading to local", d.execute("return document.querySelector('[data-conflict-modal]').textContent"))
            d.click("//button[normalize-space(.)='Skip All']")
            self.wait_idle(d, "the skipped second run", want_failed=count)
            self.assertFalse(d.execute("return !!document.querySelector('[data-conflict-modal]')"))
            d.click('[data-queue-tab="failed"]')
            self.wait(d, lambda: d.execute("return document.querySelectorAll('[data-queue-row]').length > 0 && "
                                           "[...document.querySelectorAll('[data-queue-row]')].every(r => r.textContent.includes('Skipped (file exists)'))"),
                      "the skipped rows")
            after = {p: os.stat(os.path.join(dest, "tree", p)).st_mtime_ns for p in got_files}
            self.assertEqual(after, before)

            # Upload a local folder into the right pane's folder.
            self.go_to(d, "left", self.local)
            self.select_row(d, "left", "utree")
            chord(d, ALT, F5)
            self.wait_idle(d, "the folder upload", want_completed=2 * count)
            got_files, got_folders = digests(os.path.join(self.remote, "utree"))
            self.assertEqual(got_files, up_files)
            self.assertEqual(got_folders, up_folders)
            d.screenshot(SHOT)

    def test_cancel_all_then_a_new_transfer(self):
        src = os.path.join(self.remote, "big")
        make_tree(src, files=200, size=lambda i: 1024 * 1024)
        want, _ = digests(src)
        with open(os.path.join(self.remote, "one.txt"), "wb") as f:
            f.write(b"after the cancel\n" * 1000)
        with test_window.WindowSession(test_window.ENV.data_home("data-queue-cancel"), "queue-cancel") as d:
            self.browse(d, self.local, self.remote)
            self.select_row(d, "right", "big")
            chord(d, ALT, F5)
            # Freeze the server mid-run: the transfers are in flight when the user cancels.
            self.wait(d, lambda: self.queue_counts(d)[0] > 0 or None, "the first queued rows", TRANSFER_WAIT)
            for pid in [p for p in e2e.descendants(self.sshd.proc.pid) if p != self.sshd.proc.pid]:
                try:
                    os.kill(pid, signal.SIGSTOP)
                except ProcessLookupError:
                    continue  # a helper that ended meanwhile
                self.stopped.append(pid)
            self.assertGreater(self.queue_counts(d)[0], 0)
            d.click('[data-queue-tab="active"]')
            context_click(d, "[data-queue-list]")
            d.click("//div[@data-queue-menu]//button[normalize-space(.)='Stop and remove all']")
            self.wait(d, lambda: self.queue_counts(d)[0] == 0, "the queue emptied")
            self.resume_stopped()
            self.stopped = []
            done_before = self.queue_counts(d)[2]
            # The queue is paused after "Stop and remove all": resume it, then a new transfer completes.
            context_click(d, "[data-queue-list]")
            d.click("//div[@data-queue-menu]//button[contains(., 'Process Queue')]")
            self.select_row(d, "right", "one.txt")
            chord(d, ALT, F5)
            self.wait_idle(d, "the transfer after the cancel", want_completed=done_before + 1)
            with open(os.path.join(self.local, "one.txt"), "rb") as f:
                self.assertEqual(f.read(), b"after the cancel\n" * 1000)
            # No file of the cancelled folder is left half written: once the disk is quiet, what is there is whole.
            def quiet():
                first = digests(os.path.join(self.local, "big"))[0]
                time.sleep(0.5)
                return first if digests(os.path.join(self.local, "big"))[0] == first else None
            got = self.wait(d, quiet, "the cancelled folder at rest")
            self.assertLess(len(got), len(want))
            for path, digest in got.items():
                self.assertEqual(digest, want[path], path)

    def test_remote_to_remote_between_two_sessions(self):
        src = os.path.join(self.remote, "r2r")
        count = make_tree(src, files=40)
        want_files, want_folders = digests(src)
        dest = os.path.join(self.base, "other-server")
        os.makedirs(dest)
        with test_window.WindowSession(test_window.ENV.data_home("data-queue-r2r"), "queue-r2r") as d:
            d.set_window_rect(width=1440, height=900)
            d.request("POST", d._s("/timeouts"), {"implicit": int(WAIT * 1000)})
            self.connect(d)
            self.connect(d)
            self.open_files(d)
            # The left pane shows the first session; the right pane the browser's (second) one.
            d.click('[data-pane="left"] [data-source-button]')
            d.click('[data-source-menu] button:nth-of-type(2)')
            self.wait(d, lambda: d.execute("return document.querySelector('[data-pane=\"left\"]')?.dataset.paneKind !== 'local'"),
                      "the left pane on a session")
            self.go_to(d, "left", dest)
            self.go_to(d, "right", self.remote)
            self.select_row(d, "right", "r2r")
            chord(d, ALT, F5)
            self.wait_idle(d, "the remote-to-remote copy", want_completed=count)
            got_files, got_folders = digests(os.path.join(dest, "r2r"))
            self.assertEqual(got_files, want_files)
            self.assertEqual(got_folders, want_folders)


if __name__ == "__main__":
    test_window.main(__doc__)
