"""End-to-end test of the update controls in the real window: the automatic check finds an offer
on the local HTTPS update service, the user opens it from the title bar's badge, starts the
download, watches its progress, and the package reaches the desktop's (fake) opener.

usage: test_update_window.py BINARY [unittest arguments]
"""

import json
import os
import subprocess
import sys
import tempfile
import time
import unittest

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "e2e"))
import e2e_support as e2e  # noqa: E402

BINARY = None
ENV = None
SERVICE_SCRIPT = os.path.join(HERE, "..", "support", "update_service.py")
PAGE_TIMEOUT = 30.0
STEP_TIMEOUT = 30.0
PACKAGE_BYTES = 240000
# Slow enough that the progress view is seen: about 3 s for the whole package.
PACKAGE_QUERY = "?chunk=2000&delay=25"


def setUpModule():
    global ENV
    ENV = e2e.Environment(BINARY, keep=bool(os.environ.get("TARNVALE_E2E_KEEP"))).start()


def tearDownModule():
    if ENV:
        ENV.stop()


class UpdateService:
    """update_service.py in a folder of its own, stopped by pid."""

    def __init__(self, folder):
        self.folder = folder
        self.proc = subprocess.Popen(["/usr/bin/python3", SERVICE_SCRIPT, folder], stdout=subprocess.PIPE,
                                     stderr=subprocess.DEVNULL, text=True)
        line = self.proc.stdout.readline()
        while line.startswith("PROXY "):
            line = self.proc.stdout.readline()
        if not line.startswith("PORT "):
            raise RuntimeError("update service did not start")
        self.port = int(line.split()[1])

    def url(self, path):
        return f"https://127.0.0.1:{self.port}{path}"

    def sign(self, data):
        msg = os.path.join(self.folder, "msg.bin")
        with open(msg, "wb") as f:
            f.write(data)
        sig = subprocess.run(["openssl", "pkeyutl", "-sign", "-rawin", "-inkey", os.path.join(self.folder, "sign.key"),
                              "-in", msg], check=True, capture_output=True).stdout
        import base64
        return base64.b64encode(sig).decode()

    def stop(self):
        e2e.stop_process(self.proc)
        self.proc.stdout.close()


def find(driver, css):
    value = driver.request("POST", driver._s("/element"), {"using": "css selector", "value": css})
    return next(iter(value.values()))


def click(driver, css):
    driver.request("POST", driver._s(f"/element/{find(driver, css)}/click"), {})


def text_of(driver, css):
    return driver.execute("const e = document.querySelector(arguments[0]); return e ? e.textContent : null", css)


class UpdateWindowTest(unittest.TestCase):
    def test_offer_download_progress_and_opened_package(self):
        folder = tempfile.mkdtemp(prefix="service-", dir=ENV.tmp)
        service = UpdateService(folder)
        try:
            self.run_flow(service, folder)
        finally:
            service.stop()

    def run_flow(self, service, folder):
        package = os.urandom(PACKAGE_BYTES)
        with open(os.path.join(folder, "files", "tarnvale_9.9.9_amd64.deb"), "wb") as f:
            f.write(package)
        with open(os.path.join(folder, "replies", "offer.json"), "w") as f:
            json.dump({"version": "v9.9.9", "url": service.url("/files/tarnvale_9.9.9_amd64.deb" + PACKAGE_QUERY),
                       "notes": "Faster listings.", "signature": service.sign(package)}, f)
        with open(os.path.join(folder, "public_key.txt")) as f:
            public_key = f.read()
        settings = os.path.join(folder, "settings.json")
        with open(settings, "w") as f:
            json.dump({"endpoint": service.url("/json/offer/update"), "trusted_hosts": ["127.0.0.1"],
                       "trusted_domain": "tarnvale.test", "public_key": public_key,
                       "ca_file": os.path.join(folder, "ca.pem")}, f)
        # The desktop's opener: records its argument.
        bin_dir = os.path.join(folder, "bin")
        os.makedirs(bin_dir)
        opened = os.path.join(folder, "opened")
        with open(os.path.join(bin_dir, "xdg-open"), "w") as f:
            f.write(f"#!/bin/sh\nprintf '%s\\n' \"$@\" > '{opened}.tmp'\nmv '{opened}.tmp' '{opened}'\n")
        os.chmod(os.path.join(bin_dir, "xdg-open"), 0o755)
        tmp_dir = os.path.join(folder, "tmp")
        os.makedirs(tmp_dir)

        env = ENV.env(ENV.data_home("data-updater"))
        env.update({"TARNVALE_TEST_UPDATE_SETTINGS": settings, "TMPDIR": tmp_dir,
                    "PATH": bin_dir + ":" + env.get("PATH", "")})
        driver = e2e.WebDriver(env, os.path.join(ENV.tmp, "updater-driver.log"))
        driver.start()
        try:
            driver.new_session({"binary": BINARY, "args": ["--automation"]})
            driver.set_script_timeout(e2e.SCRIPT_TIMEOUT_MS)
            e2e.wait_until(lambda: driver.execute("return document.readyState === 'complete' && !!window.__TARNVALE_IPC__"),
                           PAGE_TIMEOUT, "the page")

            # The automatic check (2.5 s after start) puts the badge in the title bar.
            badge = 'button[title="Tarnvale v9.9.9 is available — click to view and install"]'
            e2e.wait_until(lambda: text_of(driver, badge), STEP_TIMEOUT, "the update badge")
            self.assertEqual(text_of(driver, badge).strip(), "Update v9.9.9")
            click(driver, badge)
            e2e.wait_until(lambda: text_of(driver, "[data-update-offer]"), STEP_TIMEOUT, "the offer")
            offer = text_of(driver, "[data-update-offer]")
            self.assertIn("Tarnvale v9.9.9 is ready to install", offer)
            self.assertIn("Faster listings.", offer)

            click(driver, "[data-install-update]")
            e2e.wait_until(lambda: "/ 234 KB" in (text_of(driver, "[data-update-progress]") or ""),
                           STEP_TIMEOUT, "the download progress")
            progress = text_of(driver, "[data-update-progress]")
            self.assertRegex(progress, r"Downloading \(\d+%\)")
            self.assertIn("Cancel Download", progress)
            width = driver.execute("return document.querySelector('[data-update-bar]').style.width")
            self.assertTrue(width.endswith("%"), width)
            self.assertGreaterEqual(float(width[:-1]), 4)

            e2e.wait_until(lambda: os.path.exists(opened), STEP_TIMEOUT, "the package handed to the opener")
            work = os.path.join(tmp_dir, "tarnvale-update-v9.9.9")
            with open(opened) as f:
                self.assertEqual(f.read(), os.path.join(work, "tarnvale_9.9.9_amd64.deb") + "\n")
            with open(os.path.join(work, "tarnvale_9.9.9_amd64.deb"), "rb") as f:
                self.assertEqual(f.read(), package)
            self.assertEqual(os.stat(work).st_mode & 0o777, 0o700)
            e2e.wait_until(lambda: "follow the installer prompts" in (text_of(driver, "[data-update-status]") or ""),
                           STEP_TIMEOUT, "the completed status")
            self.assertIsNone(text_of(driver, "[data-update-error]"))
        finally:
            driver.stop()


if __name__ == "__main__":
    if len(sys.argv) < 2:
        print(__doc__, file=sys.stderr)
        sys.exit(2)
    BINARY = os.path.abspath(sys.argv[1])
    unittest.main(argv=[sys.argv[0]] + sys.argv[2:], verbosity=2)
