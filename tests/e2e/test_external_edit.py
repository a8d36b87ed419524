"""External editing in the real window against OpenSSH sshd: a remote file opened from the context
menu's "External Editor" in the fake editor (chosen in the Developer settings tab), the bar's state
following its save, and the edit stopped from the bar; Stop All of two edits the server refused.

usage: test_external_edit.py BINARY [unittest arguments]
"""

import os
import sys
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import e2e_support as e2e  # noqa: E402
import test_queue  # noqa: E402
import test_window  # noqa: E402

FAKE_EDITOR = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "support", "fake_editor.sh")
SHOT = os.environ.get("TARNVALE_E2E_EXTERNAL_EDIT_SCREENSHOT", "/tmp/tarnvale-e2e-external-edit.png")
WAIT = 20.0


from test_window import setUpModule, tearDownModule  # noqa: E402,F401


def bar_status(d):
    return d.execute("return document.querySelector('[data-external-edit-bar] [data-external-edit-status]')?.textContent.trim() || ''")


class ExternalEditTest(unittest.TestCase):
    connect = test_queue.QueueTest.connect
    try_click = staticmethod(test_queue.QueueTest.try_click)
    open_files = test_queue.QueueTest.open_files
    go_to = test_queue.QueueTest.go_to
    select_row = test_queue.QueueTest.select_row

    def setUp(self):
        base = os.path.join(test_window.ENV.tmp, "external-edit-" + self._testMethodName)
        self.sshd = e2e.Sshd(os.path.join(base, "sshd")).start()
        self.addCleanup(self.sshd.stop)
        self.remote = os.path.join(base, "remote")
        self.editor_dir = os.path.join(base, "editor")
        self.tmp = os.path.join(base, "tmp")
        for folder in (self.remote, self.editor_dir, self.tmp):
            os.makedirs(folder)
        with open(os.path.join(self.remote, "notes.txt"), "w") as f:
            f.write("original\n")
        # The program (and the editor it starts) find the editor's folder and a private temporary folder.
        for key, value in (("FAKE_EDITOR_DIR", self.editor_dir), ("TMPDIR", self.tmp)):
            os.environ[key] = value
            self.addCleanup(os.environ.pop, key, None)

    def wait(self, d, predicate, what):
        try:
            return e2e.wait_until(predicate, WAIT, what)
        except TimeoutError:
            d.screenshot(SHOT + ".fail.png")
            raise AssertionError(f"timed out: {what}; bar: {bar_status(d)!r}") from None

    def choose_fake_editor(self, d):
        """The editor chosen in the Developer tab: a custom command naming the fake editor."""
        d.click('[title^="Open Settings"]')
        d.click('[data-settings-tab="developer"]')
        d.click('[data-editor-choice="custom"]')
        d.type_into('[data-custom-editor-command]', os.path.abspath(FAKE_EDITOR))
        d.click('[data-settings-done]')
        self.wait(d, lambda: d.execute("return !document.querySelector('[role=dialog]')"), "the settings closed")
        self.assertEqual(d.execute("return localStorage.getItem('tarnvale_custom_external_editor')"), os.path.abspath(FAKE_EDITOR))

    @staticmethod
    def open_in_editor(d, name):
        """The row's "External Editor"; false when the row was drawn again meanwhile."""
        try:
            test_queue.context_click(d, f'[data-pane="right"] tr.file-row[data-path$="/{name}"] [data-name]')
            d.click('[data-menu-action="openInExternalEditor"]')
            return True
        except e2e.WebDriverError:
            return False

    def test_open_from_the_menu_save_and_stop(self):
        remote_file = os.path.join(self.remote, "notes.txt")
        with test_window.WindowSession(test_window.ENV.data_home("data-external-edit"), "external-edit") as d:
            d.set_window_rect(width=1440, height=900)
            d.request("POST", d._s("/timeouts"), {"implicit": int(WAIT * 1000)})
            self.connect(d)
            self.choose_fake_editor(d)
            self.open_files(d)
            self.go_to(d, "right", self.remote)

            test_queue.context_click(d, '[data-pane="right"] tr.file-row[data-path$="/notes.txt"] [data-name]')
            d.click('[data-menu-action="openInExternalEditor"]')
            self.wait(d, lambda: bar_status(d) == "Watching", "the bar watching the file")
            opened = os.path.join(self.editor_dir, "opened")
            self.wait(d, lambda: os.path.exists(opened) and open(opened).read().strip(), "the editor started")
            staged = open(opened).read().strip()
            self.assertTrue(staged.startswith(os.path.join(self.tmp, "tarnvale_ext_edits") + "/"), staged)
            self.assertTrue(staged.endswith("/notes.txt"), staged)

            # The editor saves by rename-over: the bar reports it synced and the server has the text.
            open(os.path.join(self.editor_dir, "go1"), "w").close()
            self.wait(d, lambda: bar_status(d) == "Synced", "the bar synced")
            with open(remote_file) as f:
                self.assertEqual(f.read(), "first save\n")
            d.screenshot(SHOT)

            d.click('[data-external-edit-bar] [data-external-edit-stop]')
            self.wait(d, lambda: not d.execute("return !!document.querySelector('[data-external-edit-bar]')"), "the bar gone")
            self.assertFalse(os.path.exists(os.path.dirname(staged)))

    def test_stop_all_names_every_kept_copy(self):
        names = ("one.txt", "two.txt")
        for name in names:
            with open(os.path.join(self.remote, name), "w") as f:
                f.write("original\n")
        with test_window.WindowSession(test_window.ENV.data_home("data-external-edit-all"), "external-edit-all") as d:
            d.set_window_rect(width=1440, height=900)
            d.request("POST", d._s("/timeouts"), {"implicit": int(WAIT * 1000)})
            self.connect(d)
            self.choose_fake_editor(d)
            self.open_files(d)
            self.go_to(d, "right", self.remote)
            for n, name in enumerate(names, 1):
                self.wait(d, lambda name=name: self.open_in_editor(d, name), f"the menu of {name}")
                self.wait(d, lambda n=n: d.execute("return document.querySelectorAll('[data-external-edit-bar] [data-external-edit]').length") == n,
                          f"{n} files on the bar")
            opened = os.path.join(self.editor_dir, "opened")
            self.wait(d, lambda: os.path.exists(opened) and len(open(opened).read().split()) == 2, "both editors started")
            staged = open(opened).read().split()

            # The server cannot take the saves (a folder now stands where each file was): both fail.
            for name in names:
                os.remove(os.path.join(self.remote, name))
                os.mkdir(os.path.join(self.remote, name))
            open(os.path.join(self.editor_dir, "go1"), "w").close()
            failed = "return document.querySelectorAll('[data-external-edit-bar] [data-external-edit-status=\"error\"]').length"
            self.wait(d, lambda: d.execute(failed) == 2, "both uploads failed on the bar")

            # Stop All keeps both copies and names both; a late report brings neither back.
            d.click('[data-external-edit-bar] button[title="Stop all live sync sessions"]')
            toast = "return document.querySelector('[data-toast]')?.textContent || ''"
            self.wait(d, lambda: all(p in d.execute(toast) for p in staged), "both kept copies in the notice")
            d.screenshot(SHOT.replace(".png", "-kept.png"))
            for path in staged:
                with open(path) as f:
                    self.assertEqual(f.read(), "first save\n")
            self.assertFalse(d.execute("return !!document.querySelector('[data-external-edit-bar]')"))


if __name__ == "__main__":
    test_window.main(__doc__)
