"""Files dragged from another program onto the window, under Xvfb: a GTK drag source of the test's
own offers text/uri-list, the pointer is moved by XTest (xdotool), and the drops land on sshd's
disk (the right pane, one of its folder rows) or in the local folder (the left pane).

usage: test_desktop_drop.py BINARY [unittest arguments]
"""

import os
import subprocess
import sys
import threading
import time
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import e2e_support as e2e  # noqa: E402
import test_browser  # noqa: E402
import test_window  # noqa: E402
from test_window import setUpModule, tearDownModule  # noqa: E402,F401

HERE = os.path.dirname(os.path.abspath(__file__))
WAIT = 30.0
SHOT = os.environ.get("TARNVALE_E2E_DROP_SCREENSHOT", "/tmp/tarnvale-e2e-desktop-drop.png")
# Steps of the pointer's way from the source to the target, each given time to reach both programs.
STEPS = 12
STEP_S = 0.05


class DesktopDropTest(unittest.TestCase):
    connect = test_browser.BrowserTest.connect
    try_click = staticmethod(test_browser.BrowserTest.try_click)
    go_to = test_browser.BrowserTest.go_to

    def setUp(self):
        self.sshd = e2e.Sshd(os.path.join(test_window.ENV.tmp, "sshd-drop")).start()
        self.addCleanup(self.sshd.stop)
        base = os.path.join(test_window.ENV.tmp, "desktop-drop")
        self.remote = os.path.join(base, "remote")
        os.makedirs(os.path.join(self.remote, "inbox"))
        self.local = os.path.join(test_window.ENV.home, "drop-local")
        os.makedirs(self.local)
        self.desk = os.path.join(base, "desk")
        os.makedirs(self.desk)

    def desktop_file(self, name, size):
        path = os.path.join(self.desk, name)
        with open(path, "wb") as f:
            f.write(os.urandom(size))
        return path

    def xdotool(self, *args):
        subprocess.run(["xdotool", *map(str, args)], check=True, env={**os.environ, "DISPLAY": test_window.ENV.xvfb.display})

    def glide(self, sx, sy, tx, ty):
        """Moves the pointer from (sx, sy) to (tx, ty) in steps, each given time to reach the programs."""
        for i in range(1, STEPS + 1):
            self.xdotool("mousemove", sx + (tx - sx) * i // STEPS, sy + (ty - sy) * i // STEPS)
            time.sleep(STEP_S)

    def nudge(self, tx, ty):
        """A small move over (tx, ty), so that the drag's next position reaches the page."""
        self.xdotool("mousemove", tx + int(time.monotonic() * 10) % 3, ty)

    def screen_point(self, d, selector, fy=0.5):
        """The screen point of an element of the page: the window's place plus the element's."""
        rect = d.window_rect()
        box = d.execute("const r = document.querySelector(arguments[0]).getBoundingClientRect();"
                        "return [r.left + r.width / 2, r.top + r.height * arguments[1], window.devicePixelRatio]",
                        selector, fy)
        return int(rect["x"] + box[0] * box[2]), int(rect["y"] + box[1] * box[2])

    def drag(self, d, path, target, over):
        """Drags `path` from the source window to `target` (a page selector and a fraction of its
        height) and drops it once `over` (a page script) says the page sees the pointer there and
        the source has been told that the drop is taken."""
        source = subprocess.Popen(["/usr/bin/python3", os.path.join(HERE, "drag_source.py"), "0", "0", path],
                                  stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True,
                                  env={**os.environ, "DISPLAY": test_window.ENV.xvfb.display})
        lines = []
        reader = threading.Thread(target=lambda: lines.extend(iter(source.stdout.readline, "")), daemon=True)
        reader.start()
        try:
            ready = e2e.wait_until(lambda: next((l.split() for l in lines if l.startswith("ready")), None), WAIT,
                                   "the drag source")
            sx, sy = int(ready[1]), int(ready[2])
            tx, ty = self.screen_point(d, *target)
            self.xdotool("mousemove", sx, sy)
            self.xdotool("mousedown", 1)
            self.glide(sx, sy, tx, ty)

            def taken():
                actions = [l for l in lines if l.startswith("action")]
                return bool(actions) and actions[-1].split()[1] != "0"

            # Small moves over the target until the page sees the drag there and the source knows
            # the window takes it (its answer to a position comes after the page's).
            def seen():
                self.nudge(tx, ty)
                return d.execute(over) and taken()
            try:
                e2e.wait_until(seen, WAIT, "the drag over its target")
            finally:
                self.xdotool("mouseup", 1)
            e2e.wait_until(lambda: any(l.strip() == "end" for l in lines), WAIT, "the end of the drag")
            self.assertFalse([l for l in lines if l.startswith("failed")], f"the drag failed: {lines}")
            self.assertIn("sent\n", lines, "the window did not take the dragged data")
        finally:
            source.stdin.close()
            e2e.stop_process(source)
            reader.join(WAIT)
            source.stdout.close()

    def wait_file(self, path, data, what):
        def landed():
            try:
                with open(path, "rb") as f:
                    return f.read() == data
            except OSError:
                return False
        try:
            e2e.wait_until(landed, WAIT, what)
        except TimeoutError:
            found = {root: files for root, _, files in os.walk(os.path.dirname(os.path.dirname(path)))}
            raise AssertionError(f"{what}: {path} does not hold the dropped bytes; found {found}") from None

    def test_files_dropped_from_another_program(self):
        with test_window.WindowSession(test_window.ENV.data_home("data-desktop-drop"), "drop") as d:
            d.set_window_rect(width=1440, height=900)
            d.request("POST", d._s("/timeouts"), {"implicit": int(WAIT * 1000)})
            self.connect(d)
            d.click('[title^="SFTP / FTP Browser"]')
            self.go_to(d, "right", self.remote)
            test_browser.wait_names(d, "remote", ["inbox"], "the remote folder")
            self.go_to(d, "left", self.local)
            test_browser.wait_names(d, "local", [], "the empty local folder")
            right_lit = "return !!document.querySelector('[data-pane=\"right\"].pane--drop-target')"

            # Onto the right pane's background: uploaded into its folder, once.
            first = self.desktop_file("first.bin", 300_000)
            with open(first, "rb") as f:
                first_data = f.read()
            self.drag(d, first, ('[data-scroll="remote"]', 0.8), right_lit)
            self.wait_file(os.path.join(self.remote, "first.bin"), first_data, "the upload into the right pane's folder")
            test_browser.wait_names(d, "remote", ["inbox", "first.bin"], "the right pane after the upload")

            # Onto a folder row of the right pane: uploaded into that folder.
            second = self.desktop_file("second.txt", 5_000)
            with open(second, "rb") as f:
                second_data = f.read()
            row = '[data-pane="right"] tr[data-path$="/inbox"]'
            self.drag(d, second, (row, 0.5),
                      f"return (document.querySelector('{row}').getAttribute('style') || '').includes('accent-secondary')")
            self.wait_file(os.path.join(self.remote, "inbox", "second.txt"), second_data, "the upload into the folder row")

            # Onto the local pane: copied into its folder, the source kept.
            third = self.desktop_file("third.dat", 70_000)
            with open(third, "rb") as f:
                third_data = f.read()
            left_lit = "return !!document.querySelector('[data-pane=\"left\"].pane--drop-target')"
            self.drag(d, third, ('[data-scroll="local"]', 0.8), left_lit)
            self.wait_file(os.path.join(self.local, "third.dat"), third_data, "the copy into the local folder")
            test_browser.wait_names(d, "local", ["third.dat"], "the local pane after the copy")
            d.execute_async("const done = arguments[0]; requestAnimationFrame(() => requestAnimationFrame(() => done(1)))")
            d.screenshot(SHOT)

            # Each drop was handled once: nothing else arrived and no conflict was asked about.
            self.assertEqual(sorted(os.listdir(self.remote)), ["first.bin", "inbox"])
            self.assertEqual(os.listdir(os.path.join(self.remote, "inbox")), ["second.txt"])
            self.assertEqual(os.listdir(self.local), ["third.dat"])
            self.assertTrue(os.path.exists(third))
            self.assertFalse(d.execute("return !!document.querySelector('[role=dialog]')"))


if __name__ == "__main__":
    test_window.main(__doc__)
