"""Folder pairing in the real window against OpenSSH sshd: pair a folder from its dialog, save a
file locally and find it on the server, then stop the pairing from the dialog's list; the pairings
of two sessions in the Developer settings tab, with a resume that fails saying why, and the dialog
inside a small window; a watched folder that is removed.

usage: test_dir_watcher.py BINARY [unittest arguments]
"""

import os
import shutil
import sys
import time
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import e2e_support as e2e  # noqa: E402
import test_queue  # noqa: E402
import test_window  # noqa: E402
from test_window import setUpModule, tearDownModule  # noqa: E402,F401

SHOT = os.environ.get("TARNVALE_E2E_WATCH_SCREENSHOT", "/tmp/tarnvale-e2e-watch.png")
SHOT_SMALL = SHOT.replace(".png", "-small.png")
SHOT_DEVELOPER = SHOT.replace(".png", "-developer.png")
SHOT_GONE = SHOT.replace(".png", "-gone.png")
WAIT = 20.0
SYNC_WAIT = 30.0
BURST = 100
BURST_WAIT = 120.0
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
        self.base = os.path.join(test_window.ENV.tmp, "watch-" + self._testMethodName)
        self.sshd = e2e.Sshd(os.path.join(self.base, "sshd"), log_sftp=True).start()
        self.addCleanup(self.sshd.stop)
        base = self.base
        self.remote = os.path.join(base, "remote")
        self.local = os.path.join(base, "local")
        os.makedirs(self.remote)
        os.makedirs(os.path.join(self.local, "src"))

    def wait(self, d, predicate, what, timeout=WAIT):
        try:
            return e2e.wait_until(predicate, timeout, what)
        except TimeoutError:
            d.screenshot(f"{SHOT}.{self._testMethodName}.fail.png")
            raise AssertionError(f"timed out: {what}") from None

    def listings(self):
        """How often the server listed the remote folder."""
        with open(self.sshd.sftp_log, errors="replace") as f:
            return f.read().count(f'opendir "{self.remote}"')

    def modal_text(self, d):
        return d.execute(f"return document.querySelector('{MODAL}')?.textContent || ''")

    def set_field(self, d, css, text):
        element = d.find(css)
        d.request("POST", d._s(f"/element/{element}/clear"), {})
        d.request("POST", d._s(f"/element/{element}/value"), {"text": text})

    def settled(self, d, side):
        """Waits for the pane's first listing (its path field is reset when it lands)."""
        self.wait(d, lambda: d.execute(
            f"return [...document.querySelectorAll('[data-pane=\"{side}\"] [data-crumb]')].some(e => e.title.startsWith('Current folder: /'))"),
            f"the {side} pane listed")

    def open_dialog(self, d):
        d.click('[data-pane="left"] [title="Directory Watcher & Live Auto-Upload (Folder Pairing)"]')
        self.wait(d, lambda: "Create New Folder Pairing" in self.modal_text(d), "the pairing dialog")

    def close_dialog(self, d):
        d.click(f"{MODAL} [data-close]")
        self.wait(d, lambda: d.execute(f"return !document.querySelector('{MODAL}')"), "the dialog closed")

    def pair(self, d, local, remote, listed):
        """Starts a pairing from the open dialog; `listed` pairings of the session are shown then."""
        self.set_field(d, f"{MODAL} [data-local-dir]", local)
        self.set_field(d, f"{MODAL} [data-remote-dir]", remote)
        typed = d.execute(f"return ['[data-local-dir]', '[data-remote-dir]'].map(s => document.querySelector('{MODAL} ' + s).value)")
        self.assertEqual(typed, [local, remote])
        d.click(f"{MODAL} [data-start]")
        self.wait(d, lambda: f"Active Folder Pairings ({listed})" in self.modal_text(d), f"{listed} pairings in the list")

    def outside_window(self, d, css, *shown):
        """What of the element lies outside the window, and which of its `shown` parts are not in view."""
        return d.execute("""
            const [css, shown] = arguments;
            const root = document.querySelector(css);
            const out = [];
            const box = (e, name) => {
              const r = e.getBoundingClientRect();
              if (r.top < 0 || r.left < 0 || r.bottom > innerHeight + 0.5 || r.right > innerWidth + 0.5)
                out.push(`${name}: ${JSON.stringify([r.left, r.top, r.right, r.bottom])} outside ${innerWidth}x${innerHeight}`);
              return r;
            };
            box(root, css);
            for (const sel of shown) {
              const e = root.querySelector(sel);
              if (!e) { out.push(`${sel}: missing`); continue; }
              const r = box(e, sel);
              if (!e.contains(document.elementFromPoint((r.left + r.right) / 2, (r.top + r.bottom) / 2))) out.push(`${sel}: covered`);
            }
            return out;""", css, list(shown))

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

            # A burst of new files: the shown remote folder lists them, listed again once per burst
            # (at most every 2 s while it lasts) rather than once per file.
            listed_before = self.listings()
            started = time.monotonic()
            names = [f"burst-{i:03}.txt" for i in range(BURST)]
            for name in names:
                with open(os.path.join(self.local, name), "wb") as f:
                    f.write(name.encode())
            self.wait(d, lambda: all(read(os.path.join(self.remote, n)) == n.encode() for n in names), "the burst on the server", BURST_WAIT)
            shown = "return document.querySelectorAll('[data-pane=\"right\"] tr.file-row[data-path*=\"/burst-\"]').length"
            self.wait(d, lambda: d.execute(shown) == BURST, "the burst in the remote pane")
            elapsed = time.monotonic() - started
            listed = self.listings() - listed_before
            self.assertGreaterEqual(listed, 1)
            self.assertLessEqual(listed, int(elapsed / 2) + 2, f"{listed} listings in {elapsed:.1f} s")

            # Stopping from the list removes the pairing in the back end too.
            d.click(f"{MODAL} [data-remove]")
            self.wait(d, lambda: "Active Folder Pairings (0)" in self.modal_text(d), "the emptied list")
            left = d.execute_async("const done = arguments[arguments.length - 1];"
                                   "window.__TARNVALE_IPC__.invoke('sftp_list_dir_watchers', {}).then(done, (e) => done(String(e)))")
            self.assertEqual(left, [])
            d.click(f"{MODAL} [data-close]")
            self.wait(d, lambda: d.execute(f"return !document.querySelector('{MODAL}')"), "the dialog closed")

    def test_two_sessions_in_the_developer_tab_and_the_dialog_in_a_small_window(self):
        folders = {name: os.path.join(self.base, name) for name in ("a", "ra", *(f"{x}{n}" for x in ("b", "rb") for n in range(1, 5)))}
        for folder in folders.values():
            os.makedirs(folder)
        with test_window.WindowSession(test_window.ENV.data_home("data-watch-two"), "watch-two") as d:
            d.set_window_rect(width=1024, height=700)
            d.request("POST", d._s("/timeouts"), {"implicit": int(WAIT * 1000)})
            self.connect(d)
            self.connect(d)
            self.open_files(d)
            first, second = d.execute("return [...document.querySelectorAll('[data-session-tab]')].map(e => e.dataset.sessionTab)")
            # Both panes settled first: the dialog takes their folders again when they change.
            self.settled(d, "left")
            self.go_to(d, "left", self.base)
            self.settled(d, "right")
            self.go_to(d, "right", self.base)

            # The second session (shown) gets four pairings; its dialog stays inside the small window,
            # and its last pairing's buttons can be reached.
            self.open_dialog(d)
            for n in range(1, 5):
                self.pair(d, folders[f"b{n}"], folders[f"rb{n}"], n)
            self.assertEqual(self.outside_window(d, f"{MODAL} [role=dialog]", "[data-close]"), [])
            d.execute(f"document.querySelector('{MODAL} [data-pairing]:last-of-type [data-remove]').scrollIntoView({{block: 'nearest'}})")
            self.assertEqual(self.outside_window(d, f"{MODAL} [data-pairing]:last-of-type", "[data-toggle]", "[data-remove]"), [])
            self.assertEqual(self.outside_window(d, f"{MODAL} [role=dialog]", "[data-close]"), [])
            d.screenshot(SHOT_SMALL)
            self.close_dialog(d)

            # The first session gets one; its dialog lists only its own.
            d.click(f'[data-session-tab="{first}"] button')
            self.wait(d, lambda: d.execute(f"return !!document.querySelector('[data-session-tab=\"{first}\"].session-tab--active')"),
                      "the first session shown")
            self.settled(d, "right")
            self.go_to(d, "right", self.base)
            self.open_dialog(d)
            self.pair(d, folders["a"], folders["ra"], 1)
            self.assertNotIn(folders["b1"], self.modal_text(d))
            self.close_dialog(d)

            # The Developer tab lists all five, whichever session's dialog was opened last.
            d.click('[title^="Open Settings"]')
            d.click('[data-settings-tab="developer"]')
            rows = "return [...document.querySelectorAll('[data-pairings] [data-pairing]')].map(e => e.textContent)"
            self.wait(d, lambda: len(d.execute(rows)) == 5, "five pairings in the Developer tab")
            text = " ".join(d.execute(rows))
            for name in ("a", "b1", "b2", "b3", "b4"):
                self.assertIn(folders[name], text)
            by_session = invoke_ok(d, "sftp_list_dir_watchers", {})
            self.assertEqual(sorted(p["session_id"] for p in by_session), sorted([first] + [second] * 4))

            # Resuming a pairing whose folder is gone says why in its row.
            row = next(p["id"] for p in by_session if p["local_dir"] == folders["a"])
            d.click(f'[data-pairings] [data-pairing="{row}"] [data-toggle]')
            self.wait(d, lambda: d.execute(f"return document.querySelector('[data-pairings] [data-pairing=\"{row}\"] [data-toggle]').textContent.trim()") == "Resume",
                      "the pairing paused")
            os.rmdir(folders["a"])
            d.click(f'[data-pairings] [data-pairing="{row}"] [data-toggle]')
            error = f"return document.querySelector('[data-pairings] [data-pairing=\"{row}\"] [data-pairing-error]')?.textContent || ''"
            self.wait(d, lambda: folders["a"] in d.execute(error), "the reason in the row")
            self.assertTrue(d.execute(error).startswith("Error: "), d.execute(error))
            self.assertTrue(d.execute("""
                const e = document.querySelector(`[data-pairings] [data-pairing="${arguments[0]}"] [data-pairing-error]`);
                const r = e.getBoundingClientRect();
                return e.contains(document.elementFromPoint(r.left + 4, (r.top + r.bottom) / 2));""", row), "the reason is in view")
            d.screenshot(SHOT_DEVELOPER)

    def test_removed_folder_says_so(self):
        with test_window.WindowSession(test_window.ENV.data_home("data-watch-gone"), "watch-gone") as d:
            self.browse(d, self.local, self.remote)
            self.open_dialog(d)
            d.click(f"{MODAL} [data-start]")
            self.wait(d, lambda: "WATCHING" in self.modal_text(d), "the pairing watching")
            with open(os.path.join(self.local, "src", "a.txt"), "wb") as f:
                f.write(b"a\n")
            self.wait(d, lambda: "1 file synced" in self.modal_text(d), "the first upload", SYNC_WAIT)
            self.wait(d, lambda: d.execute("return !!document.querySelector('[data-pane=\"right\"] tr.file-row[data-path$=\"/src\"]')"),
                      "the new folder in the remote pane")

            # The watched folder goes away: the pairing says so where the user looks.
            shutil.rmtree(self.local)
            gone = f"Local folder '{self.local}' is gone"
            self.wait(d, lambda: "ERROR" in self.modal_text(d) and gone in self.modal_text(d), "the pairing in error", SYNC_WAIT)
            [pairing] = invoke_ok(d, "sftp_list_dir_watchers", {})
            self.assertEqual((pairing["status"], pairing["error"]), ("error", gone))
            toggle = f"return document.querySelector('{MODAL} [data-toggle]').textContent.trim()"
            self.wait(d, lambda: d.execute(toggle) == "Resume", "the pairing offered for resuming")
            d.screenshot(SHOT_GONE)

            # The folder made again and resumed: the pairing watches and uploads again.
            os.makedirs(self.local)
            d.click(f"{MODAL} [data-toggle]")
            self.wait(d, lambda: "WATCHING" in self.modal_text(d) and d.execute(toggle) == "Pause", "the pairing watching again")
            with open(os.path.join(self.local, "b.txt"), "wb") as f:
                f.write(b"b\n")
            self.wait(d, lambda: read(os.path.join(self.remote, "b.txt")) == b"b\n", "the new file on the server", SYNC_WAIT)


def invoke_ok(d, cmd, args):
    answer = test_window.invoke(d, cmd, args)
    if "ok" not in answer:
        raise AssertionError(f"{cmd}: {answer!r}")
    return answer["ok"]


if __name__ == "__main__":
    test_window.main(__doc__)
