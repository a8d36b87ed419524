"""An FTPS profile connected from the connection manager in the real window against a local vsftpd
(explicit TLS, a test CA, a real system user): the browser listing the login's home folder, and a
file uploaded and another downloaded through the browser's keys and the transfer queue, and two
names that differ only by a trailing blank kept apart.

usage: test_ftp.py BINARY [unittest arguments]
"""

import os
import pwd
import shutil
import socket
import subprocess
import sys
import tempfile
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import e2e_support as e2e  # noqa: E402
import test_queue  # noqa: E402
import test_window  # noqa: E402
from test_browser import listing_order, wait_names  # noqa: E402

TEST_USER = "tarnvale-test"
TEST_PASSWORD = "Tarnvale-test-pw-1"  # the sshd and FTP fixtures' password of the test user
WAIT = 20.0
SHOT = os.environ.get("TARNVALE_E2E_FTP_SCREENSHOT", "/tmp/tarnvale-e2e-ftp.png")


from test_window import setUpModule, tearDownModule  # noqa: E402,F401


class Vsftpd:
    """vsftpd on 127.0.0.1 with explicit TLS (a certificate for 127.0.0.1 signed by a test CA made
    here), logging in the test user with its home in a temporary folder; stopped by pid."""

    def __init__(self, folder):
        self.dir = folder
        self.root = os.path.join(folder, "root")
        self.proc = None
        self.port = None
        self.ca = os.path.join(folder, "ca.pem")

    def openssl(self, *args):
        subprocess.run(["openssl", *args], cwd=self.dir, check=True, stdout=subprocess.DEVNULL,
                       stderr=subprocess.DEVNULL)

    def start(self):
        os.makedirs(self.root, exist_ok=True)
        os.chmod(self.dir, 0o755)
        self.openssl("req", "-x509", "-newkey", "rsa:2048", "-nodes", "-keyout", "ca.key", "-out", "ca.pem",
                     "-days", "2", "-subj", "/CN=Tarnvale test CA")
        self.openssl("req", "-newkey", "rsa:2048", "-nodes", "-keyout", "server.key", "-out", "server.csr",
                     "-subj", "/CN=127.0.0.1")
        with open(os.path.join(self.dir, "ext"), "w") as f:
            f.write("subjectAltName=IP:127.0.0.1,DNS:localhost\n")
        self.openssl("x509", "-req", "-in", "server.csr", "-CA", "ca.pem", "-CAkey", "ca.key", "-CAcreateserial",
                     "-out", "server.pem", "-days", "2", "-extfile", "ext")
        subprocess.run(["chpasswd"], input=f"{TEST_USER}:{TEST_PASSWORD}\n", text=True, check=True)
        os.makedirs("/var/run/vsftpd/empty", exist_ok=True)
        self.port = e2e.free_port()
        pasv = e2e.free_port()
        config = os.path.join(self.dir, "vsftpd.conf")
        with open(config, "w") as f:
            f.write(f"listen=YES\nlisten_address=127.0.0.1\nlisten_port={self.port}\nbackground=NO\n"
                    "anonymous_enable=NO\nlocal_enable=YES\nwrite_enable=YES\npam_service_name=vsftpd\n"
                    "secure_chroot_dir=/var/run/vsftpd/empty\nseccomp_sandbox=NO\n"
                    f"pasv_enable=YES\npasv_min_port={pasv}\npasv_max_port={pasv}\npasv_address=127.0.0.1\n"
                    f"ssl_enable=YES\nrsa_cert_file={self.dir}/server.pem\nrsa_private_key_file={self.dir}/server.key\n"
                    "force_local_logins_ssl=YES\nforce_local_data_ssl=YES\nrequire_ssl_reuse=YES\n"
                    f"local_root={self.root}\nvsftpd_log_file={self.dir}/vsftpd.log\n")
        self.proc = subprocess.Popen(["/usr/sbin/vsftpd", config], stdout=subprocess.DEVNULL,
                                     stderr=subprocess.DEVNULL)
        e2e.wait_until(self._listening, e2e.START_TIMEOUT, "vsftpd")
        return self

    def _listening(self):
        if self.proc.poll() is not None:
            raise RuntimeError(f"vsftpd exited with {self.proc.returncode}")
        try:
            with socket.create_connection(("127.0.0.1", self.port), timeout=1):
                return True
        except OSError:
            return False

    def hand_over(self):
        user = pwd.getpwnam(TEST_USER)
        for folder, dirs, files in os.walk(self.root):
            for name in [folder] + [os.path.join(folder, n) for n in dirs + files]:
                os.lchown(name, user.pw_uid, user.pw_gid)

    def stop(self):
        e2e.stop_process(self.proc)


class FtpTest(unittest.TestCase):
    # The queue test's pane and queue helpers.
    wait = test_queue.QueueTest.wait
    try_click = staticmethod(test_queue.QueueTest.try_click)
    go_to = test_queue.QueueTest.go_to
    select_row = test_queue.QueueTest.select_row
    queue_counts = test_queue.QueueTest.queue_counts
    wait_idle = test_queue.QueueTest.wait_idle

    def setUp(self):
        if os.geteuid() != 0:
            self.skipTest("vsftpd needs root")
        try:
            pwd.getpwnam(TEST_USER)
        except KeyError:
            self.skipTest(f"needs the user {TEST_USER}")
        folder = tempfile.mkdtemp(prefix="tarnvale-e2e-vsftpd-")
        self.addCleanup(shutil.rmtree, folder, True)
        self.ftp = Vsftpd(folder).start()
        self.addCleanup(self.ftp.stop)
        for sub in ("alpha", "Beta"):
            os.makedirs(os.path.join(self.ftp.root, sub), exist_ok=True)
        for name in ("zeta.txt", "Readme.md", "a b.txt"):
            with open(os.path.join(self.ftp.root, name), "w") as f:
                f.write("x")
        self.ftp.hand_over()
        # The program trusts the test CA through OpenSSL's default verify paths.
        os.environ["SSL_CERT_FILE"] = self.ftp.ca
        self.addCleanup(os.environ.pop, "SSL_CERT_FILE", None)

    def connect(self, d):
        d.click('[title="Open Connection Manager"]')
        d.click("//button[contains(., 'Add Connection')]")
        d.click("//button[normalize-space(.)='FTPS (TLS)']")
        d.type_into('input[placeholder="192.168.1.10 or server.example.com"]', "127.0.0.1")
        port = d.find('input[type="number"]')
        d.request("POST", d._s(f"/element/{port}/clear"), {})
        d.request("POST", d._s(f"/element/{port}/value"), {"text": str(self.ftp.port)})
        d.type_into('input[placeholder="e.g. anonymous or ftpuser"]', TEST_USER)
        d.type_into('input[placeholder="Enter password"]', TEST_PASSWORD)
        # Connect without keeping the password (no vault in this test).
        d.click("//label[contains(., 'Save password in Encrypted Vault')]/input[@type='checkbox']")
        d.click("//button[normalize-space(.)='Save & Connect']")
        e2e.wait_until(lambda: d.execute("return !!document.querySelector('.session-tab') && "
                                         "!document.querySelector('[role=dialog]')"), WAIT, "the FTPS session tab")

    def test_ftps_profile_lists_the_home_folder(self):
        with test_window.WindowSession(test_window.ENV.data_home("data-ftp"), "ftp") as d:
            d.set_window_rect(width=1440, height=900)
            d.request("POST", d._s("/timeouts"), {"implicit": int(WAIT * 1000)})
            try:
                self.connect(d)
            except TimeoutError:
                d.screenshot(SHOT + ".fail.png")
                raise
            sessions = test_window.invoke(d, "ssh_list_sessions")["ok"]
            self.assertEqual([(s["protocol"], s["port"], s["username"]) for s in sessions],
                             [("ftps", self.ftp.port, TEST_USER)])

            # The browser lists the login's home folder over FTPS.
            d.click('[title^="SFTP / FTP Browser"]')
            want = listing_order([(os.path.isdir(os.path.join(self.ftp.root, n)), n) for n in os.listdir(self.ftp.root)])
            wait_names(d, "remote", want, "the FTPS home folder")
            # The first folder is the only history entry: nowhere to go back or forward to.
            self.assertEqual(d.execute("return ['Go back (Alt+Left)', 'Go forward (Alt+Right)'].map(t => "
                                       "document.querySelector(`[data-pane=\"right\"] [title=\"${t}\"]`).disabled)"), [True, True])
            # Into a folder and back up, each a listing on the session.
            d.double_click('[data-pane="right"] tr[data-path$="/alpha"] [data-name]')
            wait_names(d, "remote", [], "inside alpha")
            d.click('[data-pane="right"] [title="Go to parent directory (Backspace)"]')
            wait_names(d, "remote", want, "back in the home folder")

            # An FTP session has no shell: the Terminal switch keeps the browser in view.
            d.click('[title^="SSH Terminal"]')
            self.assertTrue(d.execute("const p = document.querySelector('[data-pane=\"right\"] tr.file-row');"
                                      "return !!p && p.getClientRects().length > 0"))
            d.execute_async("const done = arguments[0]; requestAnimationFrame(() => requestAnimationFrame(() => done(1)))")
            d.screenshot(SHOT)

    def test_ftps_upload_and_download_through_the_queue(self):
        local = tempfile.mkdtemp(prefix="tarnvale-e2e-ftp-local-")
        self.addCleanup(shutil.rmtree, local, True)
        up = os.urandom(700 * 1024)
        with open(os.path.join(local, "payload.bin"), "wb") as f:
            f.write(up)
        down = os.urandom(300 * 1024 + 17)
        with open(os.path.join(self.ftp.root, "server.bin"), "wb") as f:
            f.write(down)
        self.ftp.hand_over()
        with test_window.WindowSession(test_window.ENV.data_home("data-ftp-queue"), "ftp-queue") as d:
            d.set_window_rect(width=1440, height=900)
            d.request("POST", d._s("/timeouts"), {"implicit": int(WAIT * 1000)})
            self.connect(d)
            d.click('[title^="SFTP / FTP Browser"]')
            self.wait(d, lambda: d.execute("return !!document.querySelector('[data-transfer-queue]')"), "the queue drawer")
            self.go_to(d, "left", local)
            # Left to right: the upload lands in the login's home folder.
            self.select_row(d, "left", "payload.bin")
            test_queue.chord(d, test_queue.ALT, test_queue.F5)
            self.wait_idle(d, "the upload", want_completed=1, want_failed=0)
            with open(os.path.join(self.ftp.root, "payload.bin"), "rb") as f:
                self.assertTrue(f.read() == up, "the server's copy differs")
            # Right to left: the download lands in the local folder.
            self.select_row(d, "right", "server.bin")
            test_queue.chord(d, test_queue.ALT, test_queue.F5)
            self.wait_idle(d, "the download", want_completed=2, want_failed=0)
            with open(os.path.join(local, "server.bin"), "rb") as f:
                self.assertTrue(f.read() == down, "the downloaded copy differs")

    def test_twin_names_differing_by_a_trailing_blank(self):
        # vsftpd keeps a name's trailing blank: "trail" and "trail " are two files.
        for name, text in (("trail", "plain"), ("trail ", "blank")):
            with open(os.path.join(self.ftp.root, name), "w") as f:
                f.write(text)
        self.ftp.hand_over()
        with test_window.WindowSession(test_window.ENV.data_home("data-ftp-twins"), "ftp-twins") as d:
            d.set_window_rect(width=1440, height=900)
            d.request("POST", d._s("/timeouts"), {"implicit": int(WAIT * 1000)})
            self.connect(d)
            d.click('[title^="SFTP / FTP Browser"]')
            paths = lambda: d.execute("return [...document.querySelectorAll('[data-pane=\"right\"] tr.file-row')]"
                                      ".map(r => r.dataset.path).filter(p => /\\/trail ?$/.test(p))")
            self.wait(d, lambda: len(paths()) == 2, "both twins listed")
            self.assertEqual(len(set(paths())), 2, paths())
            # A click selects the one row clicked.
            self.wait(d, lambda: self.try_click(d, '[data-pane="right"] tr.file-row[data-path$="/trail "] [data-name]'),
                      "the row 'trail '")
            selected = d.execute("return [...document.querySelectorAll('[data-pane=\"right\"] tr[aria-selected=\"true\"]')]"
                                 ".map(r => r.dataset.path)")
            self.assertEqual(len(selected), 1, selected)
            self.assertTrue(selected[0].endswith("/trail "), selected)
            # Deleting it removes that file and leaves its twin.
            d.keys("\ue038")  # F8
            e2e.wait_until(lambda: d.execute("return !!document.querySelector('[data-delete-modal]')"), WAIT,
                           "the delete confirmation")
            d.click("[data-confirm-delete]")
            e2e.wait_until(lambda: not os.path.exists(os.path.join(self.ftp.root, "trail ")), WAIT, "'trail ' deleted")
            with open(os.path.join(self.ftp.root, "trail")) as f:
                self.assertEqual(f.read(), "plain")
            self.wait(d, lambda: len(paths()) == 1, "one twin left in the pane")


if __name__ == "__main__":
    test_window.main(__doc__)
