"""The dual-pane file browser in the real window against OpenSSH sshd, driven by WebDriver.

usage: test_browser.py BINARY [unittest arguments]
"""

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
BACKSPACE = "\ue003"
TAB = "\ue004"
SHIFT = "\ue008"
CONTROL = "\ue009"
ESCAPE = "\ue00c"
DOWN = "\ue015"
XSS = "<img src=x onerror=alert(1)>"
SHOT = os.environ.get("TARNVALE_E2E_BROWSER_SCREENSHOT", "/tmp/tarnvale-e2e-browser.png")
# The connection watch probes every 25 s; a probe of a stalled server fails within its own limit.
BANNER_TIMEOUT = 75.0
WAIT = 20.0


from test_window import setUpModule, tearDownModule  # noqa: E402,F401
from test_queue import chord  # noqa: E402


def names(d, side):
    return d.execute(f"return [...document.querySelectorAll('[data-scroll=\"{side}\"] tr.file-row [data-name]')]"
                     ".map(e => e.textContent.trim())")


def wait_names(d, side, want, what):
    try:
        return e2e.wait_until(lambda: names(d, side) == want or None, WAIT, what)
    except TimeoutError:
        d.screenshot(SHOT + ".fail.png")
        raise AssertionError(f"{what}: want {want}, the pane shows {names(d, side)}") from None


def remote_path(d):
    return d.execute("return [...document.querySelectorAll('[data-pane=\"right\"] [data-crumb]')].map(e => e.title).pop() || ''")


def listing_order(entries):
    """Folders first, then names ignoring case (the panes' default order for plain names)."""
    return [n for _, n in sorted(entries, key=lambda x: (not x[0], x[1].lower()))]


class BrowserTest(unittest.TestCase):
    def setUp(self):
        self.sshd = e2e.Sshd(os.path.join(test_window.ENV.tmp, "sshd-browser")).start()
        self.addCleanup(self.sshd.stop)
        self.stopped = []
        self.addCleanup(self.resume_stopped)
        base = os.path.join(test_window.ENV.tmp, "browser-tree")
        self.remote = os.path.join(base, "remote")
        for sub in ("alpha", "Beta", "shared"):
            os.makedirs(os.path.join(self.remote, sub), exist_ok=True)
        for name in ("zeta.txt", "Readme.md", XSS, ".hidden"):
            with open(os.path.join(self.remote, name), "w") as f:
                f.write("x")
        with open(os.path.join(self.remote, "alpha", "inner.txt"), "w") as f:
            f.write("inner")
        os.makedirs(os.path.join(self.remote, "shared", "deep"), exist_ok=True)
        self.local = os.path.join(test_window.ENV.home, "browser-local")
        os.makedirs(os.path.join(self.local, "Shared"), exist_ok=True)
        os.makedirs(os.path.join(self.local, "other"), exist_ok=True)

    def resume_stopped(self):
        for pid in self.stopped:
            try:
                os.kill(pid, signal.SIGCONT)
            except ProcessLookupError:
                pass

    def connect(self, d, default_path=None):
        tabs = d.execute("return document.querySelectorAll('.session-tab').length")
        d.click('[title="Open Connection Manager"]')
        d.click("//button[contains(., 'Add Connection')]")
        d.type_into('input[placeholder="192.168.1.10 or server.example.com"]', "127.0.0.1")
        port = d.find('input[type="number"]')
        d.request("POST", d._s(f"/element/{port}/clear"), {})
        d.request("POST", d._s(f"/element/{port}/value"), {"text": str(self.sshd.port)})
        d.type_into('input[placeholder="e.g. root, ubuntu"]', pwd.getpwuid(os.getuid()).pw_name)
        d.click("//button[normalize-space(.)='Private Key']")
        d.type_into('input[placeholder="C:/Users/name/.ssh/id_rsa or key.ppk"]', self.sshd.user_key)
        if default_path:
            d.type_into('input[placeholder^="/var/www/html or /home/username"]', default_path)
        d.click("//button[normalize-space(.)='Save & Connect']")
        # The host key is asked for on the first connection to this server only.
        def connected():
            if d.execute("return !!document.querySelector('[data-host-key-prompt]')"):
                self.try_click(d, "//button[contains(., 'Trust & Connect')]")
            return d.execute("return document.querySelectorAll('.session-tab').length === arguments[0] && "
                             "!document.querySelector('[role=dialog]')", tabs + 1)
        e2e.wait_until(connected, WAIT, "the session tab")

    @staticmethod
    def try_click(d, selector):
        try:
            d.click(selector)
            return True
        except e2e.WebDriverError:
            return False

    def go_to(self, d, side, path):
        # The pencil opens the path with all its text selected: what is typed replaces it.
        d.click(f'[data-pane="{side}"] [title^="Edit path directly"]')
        e2e.wait_until(lambda: d.execute("return document.activeElement && document.activeElement.matches('[data-path-input]')"),
                       WAIT, "the path field")
        d.keys(*path, ENTER)

    def session_process(self):
        """The sshd process serving the browser's connection (a child of the listening sshd)."""
        kids = [p for p in e2e.descendants(self.sshd.proc.pid) if p != self.sshd.proc.pid]
        self.assertTrue(kids, "no sshd session process")
        return kids

    def test_browse_both_sides_against_sshd(self):
        with test_window.WindowSession(test_window.ENV.data_home("data-browser"), "browser") as d:
            d.set_window_rect(width=1440, height=900)
            d.request("POST", d._s("/timeouts"), {"implicit": int(WAIT * 1000)})
            self.connect(d)
            d.click('[title^="SFTP / FTP Browser"]')

            # Both panes list their home folders, folders first, dotfiles hidden.
            home = pwd.getpwuid(os.getuid()).pw_dir
            def visible(folder):
                return listing_order([(os.path.isdir(os.path.join(folder, n)), n)
                                      for n in os.listdir(folder) if not n.startswith(".")])
            wait_names(d, "local", visible(test_window.ENV.home), "the local home")
            wait_names(d, "remote", visible(home), "the remote home")

            # The remote tree by the path bar: the Part's order, the hostile name as text.
            self.go_to(d, "right", self.remote)
            tree = ["alpha", "Beta", "shared", XSS, "Readme.md", "zeta.txt"]
            wait_names(d, "remote", tree, "the remote tree")
            self.assertEqual(d.execute("return document.querySelectorAll('[data-pane=\"right\"] tbody img').length"), 0)

            # Into a folder, up, back, forward.
            d.double_click('[data-pane="right"] tr[data-path$="/alpha"] [data-name]')
            wait_names(d, "remote", ["inner.txt"], "inside alpha")
            d.click('[data-pane="right"] [title="Go to parent directory (Backspace)"]')
            wait_names(d, "remote", tree, "back up")
            d.click('[data-pane="right"] [title="Go back (Alt+Left)"]')
            wait_names(d, "remote", ["inner.txt"], "history back")
            d.click('[data-pane="right"] [title="Go forward (Alt+Right)"]')
            wait_names(d, "remote", tree, "history forward")

            # Filter and hidden files.
            d.click('[data-pane="right"] [data-filter-toggle]')
            d.type_into('[data-pane="right"] [data-filter-input]', "ME")
            wait_names(d, "remote", ["Readme.md"], "the filter")
            d.click('[data-pane="right"] [title="Close filter (Esc)"]')
            wait_names(d, "remote", tree, "the filter closed")
            d.click('[data-pane="right"] [data-hidden-toggle]')
            wait_names(d, "remote", ["alpha", "Beta", "shared", ".hidden", XSS, "Readme.md", "zeta.txt"], "dotfiles shown")
            d.click('[data-pane="right"] [data-hidden-toggle]')
            wait_names(d, "remote", tree, "dotfiles hidden")

            # Synchronized browsing: opening a local folder opens the right folder of that name.
            self.go_to(d, "left", self.local)
            wait_names(d, "local", ["other", "Shared"], "the local tree")
            d.click('[data-pane="left"] [data-sync-browsing]')
            d.double_click('[data-pane="left"] tr[data-path$="/Shared"] [data-name]')
            wait_names(d, "remote", ["deep"], "the right pane in lockstep")
            # Keyboard: Backspace goes up in the active (left) pane and, in lockstep, on the right.
            d.keys(BACKSPACE)
            wait_names(d, "local", ["other", "Shared"], "the local pane up by key")
            wait_names(d, "remote", tree, "the right pane up in lockstep")
            d.click('[data-pane="left"] [data-sync-browsing]')

            d.execute_async("const done = arguments[0]; requestAnimationFrame(() => requestAnimationFrame(() => done(1)))")
            d.screenshot(SHOT)

            # The server stops answering (its session process is stopped): the banner shows and
            # counts down, then the reconnection brings the right pane back to its folder.
            for pid in self.session_process():
                try:
                    os.kill(pid, signal.SIGSTOP)
                    self.stopped.append(pid)
                except ProcessLookupError:
                    pass  # a short-lived command of the session that has ended meanwhile
            self.assertTrue(self.stopped, "no sshd session process was stopped")
            banner = e2e.wait_until(
                lambda: d.execute("const b = document.querySelector('[data-connection-banner]'); return b && b.textContent"),
                BANNER_TIMEOUT, "the connection-dropped banner")
            self.assertIn("SFTP Connection Dropped", banner)
            self.assertRegex(banner, r"Auto-reconnecting in [1-5]s|Reconnecting now")
            e2e.wait_until(lambda: not d.execute("return !!document.querySelector('[data-connection-banner]')"),
                           WAIT * 2, "the reconnection")
            wait_names(d, "remote", tree, "the folder shown before the drop")
            self.assertEqual(remote_path(d), f"Current folder: {self.remote}")


    # ---- Keyboard, dialogs, history, filter and tabs as a user meets them -------------------

    def pane_state(self, d):
        """The active pane, the right pane's folder and its selected rows."""
        return d.execute("""
            const right = document.querySelector('[data-pane="right"]');
            return [right.classList.contains('pane--active') ? 'right' : 'left',
                    [...right.querySelectorAll('[data-crumb]')].map(e => e.title).pop() || '',
                    [...right.querySelectorAll('tr[aria-selected="true"]')].length];""")

    def focus_in(self, d, css):
        return d.execute("return !!document.activeElement && !!document.activeElement.closest(arguments[0])", css)

    def test_keys_stay_in_dialogs_overwrite_by_keyboard_and_tab_reaches_the_toolbar(self):
        local_zeta = os.path.join(self.local, "zeta.txt")
        with open(local_zeta, "w") as f:
            f.write("old local content")
        with test_window.WindowSession(test_window.ENV.data_home("data-browser-keys"), "browser-keys") as d:
            d.set_window_rect(width=1440, height=900)
            d.request("POST", d._s("/timeouts"), {"implicit": int(WAIT * 1000)})
            self.connect(d)
            d.click('[title^="SFTP / FTP Browser"]')
            e2e.wait_until(lambda: remote_path(d).startswith("Current folder: /") and
                           not d.execute("return !!document.querySelector('[data-pane=\"right\"] [data-pane-state=loading]')"),
                           WAIT, "the remote home")
            # Right after connecting there is nowhere to go back to.
            back = '[data-pane="right"] [title="Go back (Alt+Left)"]'
            self.assertTrue(d.execute("return document.querySelector(arguments[0]).disabled", back))
            self.go_to(d, "left", self.local)
            self.go_to(d, "right", self.remote)
            tree = ["alpha", "Beta", "shared", XSS, "Readme.md", "zeta.txt"]
            wait_names(d, "remote", tree, "the remote tree")
            list_top = "return [...document.querySelectorAll('[data-pane-list]')].map(e => e.getBoundingClientRect().top)"
            tops = d.execute(list_top)
            d.click('[data-pane="right"] tr[data-path$="/Readme.md"] [data-name]')
            # Selecting a row adds its toolbar buttons without moving the rows.
            self.assertEqual(d.execute(list_top), tops)
            before = self.pane_state(d)
            self.assertEqual(before, ["right", f"Current folder: {self.remote}", 1])

            # Keys typed while the Connection Manager is open stay in it: it has the focus at once.
            d.click('[title="Open Connection Manager"]')
            e2e.wait_until(lambda: self.focus_in(d, "[data-connection-manager] [role=dialog]"), WAIT, "the manager's focus")
            d.keys("d", BACKSPACE, DOWN, "z")
            for _ in range(3):
                d.keys(TAB)
                self.assertTrue(self.focus_in(d, "[data-connection-manager] [role=dialog]"), "Tab left the manager")
            self.assertEqual(self.pane_state(d), before)
            d.click('input[placeholder^="Search"]')
            d.keys("a", ENTER, BACKSPACE, BACKSPACE)
            self.assertEqual(self.pane_state(d), before)
            d.keys(ESCAPE)
            e2e.wait_until(lambda: not d.execute("return !!document.querySelector('[data-connection-manager]')"), WAIT, "the manager closed")
            self.assertEqual(self.pane_state(d), before)

            # The conflict dialog takes the focus; keys stay in it; Overwrite is chosen by keyboard.
            d.click('[data-pane="right"] tr[data-path$="/zeta.txt"] [data-name]')
            d.click('[data-pane="right"] [title^="Download 1 selected item(s)"]')
            e2e.wait_until(lambda: self.focus_in(d, "[data-conflict-modal]"), WAIT, "the conflict dialog's focus")
            self.assertEqual(d.execute("return document.activeElement.dataset.answer"), "skip")
            d.keys("a", BACKSPACE, DOWN)
            self.assertTrue(d.execute("return !!document.querySelector('[data-conflict-modal]')"))
            state = self.pane_state(d)
            d.keys(TAB, TAB)
            self.assertEqual(d.execute("return document.activeElement.dataset.answer"), "overwrite")
            self.assertEqual(self.pane_state(d), state)
            d.keys(ENTER)
            e2e.wait_until(lambda: open(local_zeta).read() == "x", WAIT, "the overwritten local file")
            self.assertFalse(d.execute("return !!document.querySelector('[data-conflict-modal]')"))

            # Tab from a pane's rows switches the panes; Shift+Tab walks back onto its toolbar, and
            # Tab then moves the focus from control to control without switching panes.
            d.click('[data-pane="right"] tr[data-path$="/Readme.md"] [data-name]')
            d.keys(TAB)
            self.assertEqual(self.pane_state(d)[0], "left")
            self.assertTrue(self.focus_in(d, '[data-pane="left"] [data-pane-list]'))
            for _ in range(40):
                if self.focus_in(d, '[data-pane="left"] [data-pane-toolbar]'):
                    break
                chord(d, SHIFT, TAB)
            self.assertTrue(self.focus_in(d, '[data-pane="left"] [data-pane-toolbar]'), "Shift+Tab never reached the toolbar")
            first = d.execute("return document.activeElement.title")
            d.keys(TAB)
            self.assertNotEqual(d.execute("return document.activeElement.title"), first)
            self.assertEqual(self.pane_state(d)[0], "left")

    def test_filtered_out_selection_is_not_transferred_and_a_tab_switch_keeps_the_folder(self):
        dest = os.path.join(self.local, "dest")
        os.makedirs(dest)
        with test_window.WindowSession(test_window.ENV.data_home("data-browser-filter"), "browser-filter") as d:
            d.set_window_rect(width=1440, height=900)
            d.request("POST", d._s("/timeouts"), {"implicit": int(WAIT * 1000)})
            self.connect(d, default_path=self.remote)
            d.click('[title^="SFTP / FTP Browser"]')
            tree = ["alpha", "Beta", "shared", XSS, "Readme.md", "zeta.txt"]
            wait_names(d, "remote", tree, "the profile's default folder")
            self.go_to(d, "left", dest)
            wait_names(d, "local", [], "the empty local folder")

            # Select all, then filter down to one file: only that file is downloaded.
            d.click('[data-pane="right"] tr[data-path$="/Readme.md"] [data-name]')
            chord(d, CONTROL, "a")
            self.assertEqual(self.pane_state(d)[2], len(tree))
            d.click('[data-pane="right"] [data-filter-toggle]')
            d.type_into('[data-pane="right"] [data-filter-input]', "zeta")
            wait_names(d, "remote", ["zeta.txt"], "the filter")
            d.click('[data-pane="right"] [title^="Download 1 selected item(s)"]')
            e2e.wait_until(lambda: os.path.exists(os.path.join(dest, "zeta.txt")), WAIT, "the download")
            wait_names(d, "local", ["zeta.txt"], "the local pane after the download")
            self.assertEqual(sorted(os.listdir(dest)), ["zeta.txt"])

            # A second session's tab and back: the first tab shows the folder it was left in.
            d.click('[data-pane="right"] [title="Close filter (Esc)"]')
            wait_names(d, "remote", tree, "the filter closed")
            d.click('[data-pane="right"] tr[data-path$="/alpha"] [data-name]')
            d.keys(ENTER)
            wait_names(d, "remote", ["inner.txt"], "inside alpha")
            self.connect(d, default_path=os.path.join(self.remote, "shared"))
            d.click('[title^="SFTP / FTP Browser"]')
            wait_names(d, "remote", ["deep"], "the second session's default folder")
            d.click("//*[@data-session-tab and not(preceding::*[@data-session-tab])]")
            wait_names(d, "remote", ["inner.txt"], "the first tab's folder")
            self.assertEqual(remote_path(d), f"Current folder: {os.path.join(self.remote, 'alpha')}")
            d.click("//*[@data-session-tab and count(preceding::*[@data-session-tab]) = 1]")
            wait_names(d, "remote", ["deep"], "the second tab's folder")

    def test_narrow_window_screenshot(self):
        """At 1024 x 700 the columns and toolbars fit; the screenshot is kept for a look."""
        with test_window.WindowSession(test_window.ENV.data_home("data-browser-narrow"), "browser-narrow") as d:
            d.set_window_rect(width=1024, height=700)
            d.request("POST", d._s("/timeouts"), {"implicit": int(WAIT * 1000)})
            self.connect(d)
            d.click('[title^="SFTP / FTP Browser"]')
            self.go_to(d, "right", self.remote)
            wait_names(d, "remote", ["alpha", "Beta", "shared", XSS, "Readme.md", "zeta.txt"], "the remote tree")
            list_top = "return [...document.querySelectorAll('[data-pane-list]')].map(e => e.getBoundingClientRect().top)"
            tops = d.execute(list_top)
            d.click('[data-pane="right"] tr[data-path$="/Readme.md"] [data-name]')
            self.assertEqual(d.execute(list_top), tops)
            fit = d.execute("""
                const out = [];
                for (const pane of document.querySelectorAll('[data-pane]')) {
                  const box = pane.getBoundingClientRect();
                  for (const b of pane.querySelectorAll('[data-pane-toolbar] button'))
                    { const r = b.getBoundingClientRect(); if (r.width && (r.right > box.right + 0.5 || r.left < box.left - 0.5)) out.push('toolbar ' + b.title); }
                  const heads = [...pane.querySelectorAll('thead th')].filter(th => th.getBoundingClientRect().width > 0);
                  for (const th of heads) if (th.scrollWidth > th.clientWidth + 1) out.push('column ' + th.textContent.trim());
                  const row = pane.querySelector('tr.file-row');
                  if (row) for (const td of row.querySelectorAll('td')) {
                    const r = td.getBoundingClientRect();
                    if (r.width && r.right > box.right + 0.5) out.push('cell past the pane edge');
                  }
                }
                return out;""")
            self.assertEqual(fit, [])

            # A notice (here: a link that leads nowhere) leaves both toolbars uncovered.
            dangling = os.path.join(self.remote, "shared", "gone")
            os.symlink(os.path.join(self.remote, "missing"), dangling)
            self.addCleanup(os.remove, dangling)
            self.go_to(d, "right", os.path.join(self.remote, "shared"))
            wait_names(d, "remote", ["deep", "gone"], "the folder with the dangling link")
            d.double_click('[data-pane="right"] tr[data-path$="/gone"] td')
            e2e.wait_until(lambda: d.execute("return !!document.querySelector('[data-toast]')"), WAIT, "the notice")
            covered = d.execute("""
                const t = document.querySelector('[data-toast]').getBoundingClientRect();
                return [...document.querySelectorAll('[data-pane-toolbar], [data-pane] [data-crumb]')].some(el => {
                  const r = el.getBoundingClientRect();
                  return r.left < t.right && t.left < r.right && r.top < t.bottom && t.top < r.bottom; });""")
            self.assertFalse(covered)
            # The pointer rests on a row that is not selected: hovered and selected rows differ.
            row = d.find('[data-pane="right"] tr[data-path$="/deep"] td')
            d.request("POST", d._s("/actions"), {"actions": [{"type": "pointer", "id": "mouse", "parameters": {"pointerType": "mouse"},
                                                              "actions": [{"type": "pointerMove", "origin": {d.ELEMENT: row}, "x": 0, "y": 0}]}]})
            d.execute_async("const done = arguments[0]; requestAnimationFrame(() => requestAnimationFrame(() => done(1)))")
            d.screenshot(SHOT.replace(".png", "-1024x700.png"))


if __name__ == "__main__":
    test_window.main(__doc__)
