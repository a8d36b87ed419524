"""The built-in editor, quick look and the permissions dialog in the real window, driven through
their controls by WebDriver against OpenSSH sshd and an FTPS server: a remote file opened with
Enter, edited and saved with Ctrl+S (UTF-8 text and CRLF endings kept byte for byte); quick look of
a PNG, a Markdown file and a PDF; a folder's mode changed recursively.

usage: test_editor.py BINARY [unittest arguments]
"""

import os
import struct
import sys
import time
import unittest
import zlib

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import e2e_support as e2e  # noqa: E402
import test_ftp  # noqa: E402
import test_queue  # noqa: E402
import test_window  # noqa: E402

from test_window import setUpModule, tearDownModule  # noqa: E402,F401

CONTROL = "\ue009"
END = "\ue010"
ENTER = "\ue007"
SPACE = "\ue00d"
ARROW_DOWN = "\ue015"
ESCAPE = "\ue00c"
SHOTS = os.environ.get("TARNVALE_E2E_EDITOR_SHOTS", "/tmp/tarnvale-e2e-editor")
WAIT = 20.0

ORIGINAL = "Grüße aus Köln\r\nzweite Zeile — ✓\r\n".encode("utf-8")
TYPED = "naïve ☃"


def png(width, height):
    """A small RGB PNG: a diagonal gradient."""
    rows = b"".join(b"\x00" + b"".join(bytes((x * 255 // width, y * 255 // height, 128)) for x in range(width))
                    for y in range(height))

    def chunk(kind, data):
        return struct.pack(">I", len(data)) + kind + data + struct.pack(">I", zlib.crc32(kind + data))
    return (b"\x89PNG\r\n\x1a\n" + chunk(b"IHDR", struct.pack(">IIBBBBB", width, height, 8, 2, 0, 0, 0))
            + chunk(b"IDAT", zlib.compress(rows)) + chunk(b"IEND", b""))


def pdf():
    """A one-page PDF with one line of text, its cross-reference table computed."""
    stream = b"BT /F1 24 Tf 72 720 Td (Quick look PDF page) Tj ET"
    objects = [
        b"<< /Type /Catalog /Pages 2 0 R >>",
        b"<< /Type /Pages /Kids [3 0 R] /Count 1 >>",
        b"<< /Type /Page /Parent 2 0 R /MediaBox [0 0 612 792] /Contents 4 0 R /Resources << /Font << /F1 5 0 R >> >> >>",
        b"<< /Length %d >>\nstream\n%s\nendstream" % (len(stream), stream),
        b"<< /Type /Font /Subtype /Type1 /BaseFont /Helvetica >>",
    ]
    out = b"%PDF-1.4\n"
    offsets = []
    for i, body in enumerate(objects, 1):
        offsets.append(len(out))
        out += b"%d 0 obj\n%s\nendobj\n" % (i, body)
    xref = len(out)
    out += b"xref\n0 %d\n0000000000 65535 f \n" % (len(objects) + 1)
    out += b"".join(b"%010d 00000 n \n" % o for o in offsets)
    out += b"trailer\n<< /Size %d /Root 1 0 R >>\nstartxref\n%d\n%%%%EOF\n" % (len(objects) + 1, xref)
    return out


MARKDOWN = "# Quick look heading\n\nSome **bold** text and `code`.\n\n- one\n- two\n\n<script>alert(1)</script>\n"


class EditorSteps:
    """What the SSH and FTP tests share: the editor, driven through its controls."""

    wait = test_queue.QueueTest.wait
    try_click = staticmethod(test_queue.QueueTest.try_click)
    go_to = test_queue.QueueTest.go_to
    select_row = test_queue.QueueTest.select_row

    def js(self, d, script, *args):
        return d.execute(script, *args)

    def edit_and_save(self, d, folder, name):
        """Enter on the row opens the editor; the typed text lands at the end; Ctrl+S saves."""
        self.select_row(d, "right", name)
        d.keys(ENTER)
        self.wait(d, lambda: self.js(d, "return !!document.querySelector('[data-file-editor] .cm-content') && "
                                        "!document.querySelector('[data-file-editor] .animate-spin')"), "the editor")
        # Standard keys for typing (Vim is on by default).
        d.click("[data-editor-vim-toggle]")
        d.click("[data-file-editor] .cm-content")
        test_queue.chord(d, CONTROL, END)
        d.keys(*TYPED, ENTER)
        self.wait(d, lambda: self.js(d, "return !!document.querySelector('[data-editor-dirty]')"), "the unsaved mark")
        test_queue.chord(d, CONTROL, "s")
        self.wait(d, lambda: self.js(d, "return !!document.querySelector('[data-editor-success]')"), "the saved notice")
        os.makedirs(SHOTS, exist_ok=True)
        d.screenshot(os.path.join(SHOTS, f"editor-{self.protocol}.png"))
        with open(os.path.join(folder, name), "rb") as f:
            self.assertEqual(f.read(), ORIGINAL + (TYPED + "\r\n").encode("utf-8"))
        d.click("[data-editor-close]")
        self.wait(d, lambda: self.js(d, "return !document.querySelector('[data-file-editor]')"), "the editor closed")


class EditorSshTest(unittest.TestCase, EditorSteps):
    protocol = "ssh"
    connect = test_queue.QueueTest.connect
    open_files = test_queue.QueueTest.open_files

    def setUp(self):
        self.sshd = e2e.Sshd(os.path.join(test_window.ENV.tmp, f"sshd-{self._testMethodName}")).start()
        self.addCleanup(self.sshd.stop)
        self.remote = os.path.join(test_window.ENV.tmp, f"editor-{self._testMethodName}")
        os.makedirs(os.path.join(self.remote, "tree", "sub"))
        files = {"notes.txt": ORIGINAL, "pic.png": png(64, 48), "README.md": MARKDOWN.encode(), "doc.pdf": pdf(),
                 "tree/a.txt": b"a", "tree/sub/b.txt": b"b"}
        for rel, data in files.items():
            with open(os.path.join(self.remote, rel), "wb") as f:
                f.write(data)
        for rel in ("tree", "tree/sub"):
            os.chmod(os.path.join(self.remote, rel), 0o755)
        for rel in ("tree/a.txt", "tree/sub/b.txt"):
            os.chmod(os.path.join(self.remote, rel), 0o644)

    def session(self, d):
        d.set_window_rect(width=1440, height=900)
        d.request("POST", d._s("/timeouts"), {"implicit": int(WAIT * 1000)})
        self.connect(d)
        self.open_files(d)
        self.go_to(d, "right", self.remote)

    def shot(self, d, name):
        os.makedirs(SHOTS, exist_ok=True)
        d.execute_async("const done = arguments[0]; requestAnimationFrame(() => requestAnimationFrame(() => done(1)))")
        d.screenshot(os.path.join(SHOTS, name))

    def test_edit_save_and_quick_look_over_ssh(self):
        with test_window.WindowSession(test_window.ENV.data_home("data-editor-ssh"), "editor-ssh") as d:
            self.session(d)
            self.edit_and_save(d, self.remote, "notes.txt")

            # Space on the PNG: the image is drawn from its bytes.
            self.select_row(d, "right", "pic.png")
            d.keys(SPACE)
            self.wait(d, lambda: self.js(d, "const i = document.querySelector('[data-quick-look-image]');"
                                            "return !!i && i.complete && i.naturalWidth === 64"), "the PNG preview")
            self.assertIn("64 × 48 px", self.js(d, "return document.querySelector('[data-quick-look-meta]').textContent"))
            self.shot(d, "quicklook-png.png")
            # The arrow steps to the next file of the pane: the Markdown file, rendered; its script is text.
            d.keys(ARROW_DOWN)
            self.wait(d, lambda: self.js(d, "return document.querySelector('[data-quick-look-markdown] h1')?.textContent"),
                      "the rendered Markdown")
            self.assertEqual(self.js(d, "return document.querySelectorAll('[data-quick-look] script').length"), 0)
            self.assertIn("<script>alert(1)</script>", self.js(d, "return document.querySelector('[data-quick-look-markdown]').textContent"))
            self.shot(d, "quicklook-markdown.png")
            d.keys(ESCAPE)
            self.wait(d, lambda: self.js(d, "return !document.querySelector('[data-quick-look]')"), "quick look closed")
            # The PDF is shown in a frame from a blob URL.
            self.select_row(d, "right", "doc.pdf")
            d.keys(SPACE)
            self.wait(d, lambda: self.js(d, "return (document.querySelector('[data-quick-look-pdf]')?.src || '').startsWith('blob:')"),
                      "the PDF preview")
            self.wait(d, lambda: self.js(d, "return document.querySelector('[data-quick-look-pdf]').offsetHeight > 300"), "the PDF frame")
            self.shot(d, "quicklook-pdf.png")
            d.keys(SPACE)
            self.wait(d, lambda: self.js(d, "return !document.querySelector('[data-quick-look]')"), "quick look closed by Space")

    def test_long_text_quick_look_and_a_failed_load_over_ssh(self):
        lines = 200_000
        with open(os.path.join(self.remote, "big.log"), "w") as f:
            for i in range(1, lines + 1):
                f.write(f"{i:06d} lorem ipsum dolor sit amet\n")
        # Over the remote text read's limit: the editor's load fails.
        with open(os.path.join(self.remote, "huge.txt"), "wb") as f:
            f.write(b"x" * (11 * 1024 * 1024))
        with test_window.WindowSession(test_window.ENV.data_home("data-editor-long"), "editor-long") as d:
            self.session(d)
            # Space on a 200,000-line file: the window keeps answering while it is shown.
            self.select_row(d, "right", "big.log")
            d.keys(SPACE)
            self.wait(d, lambda: f"{lines + 1} lines" in (self.js(d, "return document.querySelector('[data-quick-look-meta]')?.textContent") or ""),
                      "the long text in quick look", timeout=90)
            for _ in range(3):
                started = time.monotonic()
                self.js(d, "return document.querySelectorAll('[data-quick-look-code] .flex').length")
                self.assertLess(time.monotonic() - started, 1.0, "the page answered a script late")
            drawn = self.js(d, "return document.querySelectorAll('[data-quick-look-code] .flex').length")
            self.assertLess(drawn, 500)
            # Scrolled to the end: the last lines are drawn, still only a window of them.
            self.js(d, "const b = document.querySelector('[data-quick-look-body]'); b.scrollTop = b.scrollHeight")
            self.wait(d, lambda: f"{lines:06d} lorem" in self.js(d, "return document.querySelector('[data-quick-look-code]').textContent"),
                      "the last line drawn")
            self.assertLess(self.js(d, "return document.querySelectorAll('[data-quick-look-code] .flex').length"), 500)
            self.shot(d, "quicklook-long.png")
            d.keys(ESCAPE)
            self.wait(d, lambda: self.js(d, "return !document.querySelector('[data-quick-look]')"), "quick look closed")

            # The editor shows a file and closes; a file it cannot load then shows no counts of the first.
            self.select_row(d, "right", "notes.txt")
            d.keys(ENTER)
            self.wait(d, lambda: self.js(d, "return !!document.querySelector('[data-file-editor] .cm-content') && "
                                            "!document.querySelector('[data-file-editor] .animate-spin')"), "the editor")
            self.assertNotIn("0 chars", self.js(d, "return document.querySelector('[data-editor-chars]').textContent"))
            d.click("[data-editor-close]")
            self.wait(d, lambda: self.js(d, "return !document.querySelector('[data-file-editor]')"), "the editor closed")
            self.select_row(d, "right", "huge.txt")
            d.keys(ENTER)
            self.wait(d, lambda: self.js(d, "return !!document.querySelector('[data-editor-error]')"), "the load failure")
            status = self.js(d, "return document.querySelector('[data-editor-status]').textContent")
            self.assertIn("Ln 1, Col 1", status)
            self.assertIn("0 chars", status)
            self.assertEqual(self.js(d, "return document.querySelectorAll('[data-file-editor] .cm-content').length"), 0)
            self.shot(d, "editor-failed-load.png")

    def test_chmod_folder_recursively_over_ssh(self):
        with test_window.WindowSession(test_window.ENV.data_home("data-editor-chmod"), "editor-chmod") as d:
            self.session(d)
            d.click('[data-pane="right"] tr.file-row[data-path$="/tree"] td[title^="Click to edit: chmod"]')
            self.wait(d, lambda: self.js(d, "return document.querySelector('[data-perm-octal]')?.value") == "0755", "the dialog")
            octal = d.find("[data-perm-octal]")
            d.request("POST", d._s(f"/element/{octal}/clear"), {})
            d.request("POST", d._s(f"/element/{octal}/value"), {"text": "0750"})
            self.assertEqual(self.js(d, "return document.querySelector('[data-perm-symbolic]').textContent"), "drwxr-x---")
            d.click("[data-perm-recursive]")
            d.click("[data-perm-apply]")
            self.wait(d, lambda: self.js(d, "return !document.querySelector('[data-permissions-modal]')"), "the dialog closed")
            modes = {rel: os.stat(os.path.join(self.remote, rel)).st_mode & 0o7777
                     for rel in ("tree", "tree/sub", "tree/a.txt", "tree/sub/b.txt")}
            self.assertEqual(modes, {"tree": 0o750, "tree/sub": 0o750, "tree/a.txt": 0o750, "tree/sub/b.txt": 0o750})
            # The listing is read again and shows the new mode.
            self.wait(d, lambda: self.js(d, "return document.querySelector('[data-pane=\"right\"] tr.file-row[data-path$=\"/tree\"] "
                                            "td[title^=\"Click to edit\"]')?.textContent.trim()") == "drwxr-x---", "the new mode")


class EditorFtpTest(test_ftp.FtpTest, EditorSteps):
    protocol = "ftp"

    def test_edit_and_save_over_ftps(self):
        with open(os.path.join(self.ftp.root, "notes.txt"), "wb") as f:
            f.write(ORIGINAL)
        self.ftp.hand_over()
        with test_window.WindowSession(test_window.ENV.data_home("data-editor-ftp"), "editor-ftp") as d:
            d.set_window_rect(width=1440, height=900)
            d.request("POST", d._s("/timeouts"), {"implicit": int(WAIT * 1000)})
            self.connect(d)
            d.click('[title^="SFTP / FTP Browser"]')
            self.wait(d, lambda: self.js(d, "return !!document.querySelector('[data-pane=\"right\"] tr.file-row[data-path$=\"/notes.txt\"]')"),
                      "the FTPS listing")
            self.edit_and_save(d, self.ftp.root, "notes.txt")


# The FTP test's own tests run in their own suite.
for _name in [n for n in dir(test_ftp.FtpTest) if n.startswith("test_")]:
    setattr(EditorFtpTest, _name, None)


if __name__ == "__main__":
    test_window.main(__doc__)
