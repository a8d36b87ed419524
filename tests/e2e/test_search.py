"""The remote search dialog in the real window, through its controls, against OpenSSH sshd and
vsftpd: a folder hit moves the pane and closes the dialog; a content hit opens the editor at its
line over the results, which stay; a search that cannot run shows "Search Error: " and why (a
missing folder, content search on FTP, a server gone); a wildcard pattern finds files on FTP.

usage: test_search.py BINARY [unittest arguments]
"""

import os
import signal
import sys
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import e2e_support as e2e  # noqa: E402
import test_ftp  # noqa: E402
import test_queue  # noqa: E402
import test_window  # noqa: E402

from test_window import setUpModule, tearDownModule  # noqa: E402,F401

CONTROL = "\ue009"
SHIFT = "\ue008"
ENTER = "\ue007"
WAIT = 20.0
SHOTS = os.environ.get("TARNVALE_E2E_SHOTS", "/tmp")


class SearchSteps:
    def js(self, d, script, *args):
        return d.execute(script, *args)

    def open_search(self, d):
        test_queue.chord(d, CONTROL, SHIFT, "F")
        self.wait(d, lambda: self.js(d, "return document.activeElement?.matches('[data-search-query]')"), "the search dialog")

    def search(self, d, text, kind="filename", base=None):
        d.click(f'[data-search-type="{kind}"]')
        if base is not None:
            field = d.find("[data-search-base]")
            d.request("POST", d._s(f"/element/{field}/clear"), {})
            d.request("POST", d._s(f"/element/{field}/value"), {"text": base})
        field = d.find("[data-search-query]")
        d.request("POST", d._s(f"/element/{field}/clear"), {})
        d.request("POST", d._s(f"/element/{field}/value"), {"text": text + ENTER})
        self.wait(d, lambda: self.js(d, "return !document.querySelector('[data-search-stop]') && "
                                        "(!!document.querySelector('[data-search-hit], [data-search-error]') || "
                                        "document.querySelector('[data-search-body]').textContent.includes('No search results'))"),
                  f"the search for {text}")

    def error_text(self, d):
        return self.js(d, "return document.querySelector('[data-search-error]')?.textContent.trim() ?? null")

    def hits(self, d):
        return self.js(d, "return [...document.querySelectorAll('[data-search-hit]')].map(e => e.dataset.searchHit)")

    def shot(self, d, name):
        d.execute_async("const done = arguments[0]; requestAnimationFrame(() => requestAnimationFrame(() => done(1)))")
        d.screenshot(os.path.join(SHOTS, name))


class SearchSshTest(unittest.TestCase, SearchSteps):
    wait = test_queue.QueueTest.wait
    try_click = staticmethod(test_queue.QueueTest.try_click)
    connect = test_queue.QueueTest.connect
    open_files = test_queue.QueueTest.open_files
    go_to = test_queue.QueueTest.go_to

    def setUp(self):
        self.sshd = e2e.Sshd(os.path.join(test_window.ENV.tmp, "sshd-search")).start()
        self.addCleanup(self.sshd.stop)
        self.remote = os.path.join(test_window.ENV.tmp, "search-tree")
        os.makedirs(os.path.join(self.remote, "app", "src"))
        with open(os.path.join(self.remote, "app", "src", "main.c"), "w") as f:
            f.write("".join(f"line {i}\n" for i in range(1, 60)) + "int needle = 42;\n" + "tail\n" * 40)
        with open(os.path.join(self.remote, "app", "notes.txt"), "w") as f:
            f.write("nothing\n")

    def test_hits_open_and_failures_are_said(self):
        with test_window.WindowSession(test_window.ENV.data_home("data-search-ssh"), "search-ssh") as d:
            d.set_window_rect(width=1440, height=900)
            d.request("POST", d._s("/timeouts"), {"implicit": int(WAIT * 1000)})
            self.connect(d)
            self.open_files(d)
            app = os.path.join(self.remote, "app")
            self.go_to(d, "right", app)

            # A folder found by name: the pane moves into it and the dialog closes.
            self.open_search(d)
            self.search(d, "src")
            src = os.path.join(app, "src")
            self.assertEqual(self.hits(d), [src])
            d.click(f'[data-search-hit="{src}"]')
            self.wait(d, lambda: not self.js(d, "return !!document.querySelector('[data-search-modal]')"), "the dialog closed")
            self.wait(d, lambda: self.js(d, "return [...document.querySelectorAll('[data-pane=\"right\"] [data-crumb]')]"
                                            ".map(e => e.title).pop()") == "Current folder: " + src, "the pane in the folder")
            self.assertFalse(self.js(d, "return !!document.querySelector('[data-file-editor]')"))

            # A line found inside a file: the editor opens at that line over the results.
            self.open_search(d)
            self.search(d, "needle", "content", base=app)
            main = os.path.join(src, "main.c")
            self.assertEqual(self.hits(d), [main])
            d.click(f'[data-search-hit="{main}"]')
            self.wait(d, lambda: "Ln 60," in (self.js(d, "return document.querySelector('[data-editor-cursor]')?.textContent") or ""),
                      "the editor at line 60")
            self.assertEqual(self.hits(d), [main])
            self.shot(d, "tarnvale-e2e-search-editor.png")
            d.click("[data-editor-close]")
            self.wait(d, lambda: not self.js(d, "return !!document.querySelector('[data-file-editor]')"), "the editor closed")
            self.assertEqual(self.hits(d), [main])

            # A folder that is not there is an error with its reason, not an empty result.
            missing = os.path.join(self.remote, "gone")
            for kind in ("content", "filename"):
                self.search(d, "needle", kind, base=missing)
                self.assertEqual(self.error_text(d), f"Search Error: Cannot search '{missing}': no such folder")
            self.shot(d, "tarnvale-e2e-search-error.png")


class SearchFtpTest(test_ftp.FtpTest, SearchSteps):
    def test_wildcards_and_what_ftp_cannot_do(self):
        with test_window.WindowSession(test_window.ENV.data_home("data-search-ftp"), "search-ftp") as d:
            d.set_window_rect(width=1440, height=900)
            d.request("POST", d._s("/timeouts"), {"implicit": int(WAIT * 1000)})
            self.connect(d)
            d.click('[title^="SFTP / FTP Browser"]')
            self.wait(d, lambda: self.js(d, "return !!document.querySelector('[data-pane=\"right\"] tr.file-row[data-path$=\"/zeta.txt\"]')"),
                      "the FTPS listing")
            self.open_search(d)
            self.search(d, "*.txt")
            self.assertEqual(sorted(os.path.basename(h) for h in self.hits(d)), ["a b.txt", "zeta.txt"])
            self.search(d, "x", "content")
            self.assertEqual(self.error_text(d), "Search Error: Content search needs an SSH session: an FTP server "
                                                 "cannot search inside files. Search by file name instead")
            # The server gone (its session processes too): the search says it could not list the folder.
            helpers = e2e.descendants(self.ftp.proc.pid)
            self.ftp.stop()
            for pid in helpers:
                try:
                    os.kill(pid, signal.SIGKILL)
                except ProcessLookupError:
                    pass
            self.search(d, "*.txt")
            self.assertTrue((self.error_text(d) or "").startswith("Search Error: Cannot search '"), self.error_text(d))
            self.shot(d, "tarnvale-e2e-search-ftp.png")


# The FTP test's own tests run in their own suite.
for _name in [n for n in dir(test_ftp.FtpTest) if n.startswith("test_")]:
    if _name != "test_wildcards_and_what_ftp_cannot_do":
        setattr(SearchFtpTest, _name, None)


if __name__ == "__main__":
    test_window.main(__doc__)
