"""The settings window in the real program: an encrypted backup of the saved connections and the
vault is exported through the native save dialog, the data folder is wiped, and the backup is
imported through the native open dialog; the profile and its vault secret come back."""

import os
import shutil
import sys
import time
import unittest

sys.path.insert(0, os.path.dirname(__file__))
import e2e_support as e2e  # noqa: E402
import test_window  # noqa: E402
from test_window import WindowSession, invoke  # noqa: E402
from test_window import setUpModule, tearDownModule  # noqa: E402,F401

WAIT = 30
MASTER = "master-pw-1"
BACKUP = "backup-pw-2"
SHOT = os.path.join(os.environ.get("TARNVALE_E2E_SHOTS", "/tmp"), "tarnvale-e2e-backup.png")
KEYSYMS = {"-": "minus", ".": "period", "/": "slash", "_": "underscore"}


def text_of(d, css):
    return d.execute("const e = document.querySelector(arguments[0]); return e ? e.textContent.trim() : null", css)


def wait_text(d, css, want, what):
    return e2e.wait_until(lambda: (t := text_of(d, css)) is not None and want in t and t, WAIT, what)


def type_x11(x, text):
    for ch in text:
        x.key(KEYSYMS.get(ch, ch))


def chord_x11(x, modifier, keysym):
    """Holds the modifier while the key is pressed (XTest)."""
    mod = x.x.XKeysymToKeycode(x.dpy, x.x.XStringToKeysym(modifier.encode()))
    x.xtst.XTestFakeKeyEvent(x.dpy, mod, 1, 0)
    x.key(keysym)
    x.xtst.XTestFakeKeyEvent(x.dpy, mod, 0, 0)
    x.x.XFlush(x.dpy)


def choose_in_open_dialog(d, x, title, name, ready_css):
    """Types a file name of the dialog's start folder into its location field until the page has the file."""
    for _ in range(3):
        dialog = e2e.wait_until(lambda: x.find(title), WAIT, "the open dialog")
        time.sleep(1.0)
        x.focus(dialog)
        chord_x11(x, "Control_L", "l")
        time.sleep(0.5)
        chord_x11(x, "Control_L", "a")
        type_x11(x, name)
        time.sleep(0.5)
        x.key("Return")
        try:
            return e2e.wait_until(lambda: d.execute("return !!document.querySelector(arguments[0])", ready_css), 10, ready_css)
        except TimeoutError:
            if x.find(title) is None:
                raise
    raise TimeoutError(f"the open dialog never took {name}")


def open_vault_tab(d):
    d.click('[title^="Open Settings"]')
    d.click('[data-settings-tab="security"]')
    e2e.wait_until(lambda: text_of(d, "[data-vault-state]"), WAIT, "the vault tab")


# A white square with black stripes behind the dialogs: the backdrop must darken it in every run.
PROBE = """
const e = document.createElement('div');
e.id = 'e2e-backdrop-probe';
e.style.cssText = 'position:fixed;left:0;top:300px;width:200px;height:200px;z-index:1;pointer-events:none;'
  + 'background:repeating-linear-gradient(90deg,#fff 0 8px,#000 8px 16px)';
document.body.appendChild(e);"""
ALT = "\ue00a"
TAB = "\ue004"


def settle(d):
    d.execute_async("const done = arguments[0]; requestAnimationFrame(() => requestAnimationFrame(() => done(1)))")


class SettingsTest(unittest.TestCase):
    """The settings window through its controls: focus, the backdrop, disabled buttons, quick-add
    presets and a recorded Alt+Tab, both still there after a restart."""

    def test_presets_and_a_recorded_alt_tab_survive_a_restart(self):
        data_home = test_window.ENV.data_home("data-settings")
        shots = os.environ.get("TARNVALE_E2E_SHOTS", "/tmp")
        with WindowSession(data_home, "settings-first") as d:
            d.request("POST", d._s("/timeouts"), {"implicit": WAIT * 1000})
            d.execute(PROBE)
            # The first opening by mouse moves the focus into the dialog.
            d.click('[title^="Open Settings"]')
            e2e.wait_until(lambda: d.execute(
                "return !!document.activeElement?.closest('[data-settings-modal]')"), WAIT, "the focus in the dialog")
            d.click('[data-settings-tab="transfers"]')
            d.click("[data-ignore-switch]")
            self.assertEqual(d.execute("const b = document.querySelector('[data-ignore-add]');"
                                       "return [b.disabled, getComputedStyle(b).opacity, getComputedStyle(b).cursor]"),
                             [True, "0.45", "not-allowed"])
            for p in ("dist", "build", "target"):
                d.click(f'[data-preset="{p}"]')
                e2e.wait_until(lambda: d.execute("return !!document.querySelector(arguments[0])", f'[data-ignore-chip="{p}"]'),
                               WAIT, f"the chip {p}")
            settle(d)
            shot = d.screenshot(os.path.join(shots, "tarnvale-e2e-settings-disabled.png"))
            # The backdrop darkens the stripes to 40 % (white 255 -> 102), painted however the page is.
            _, _, rows = e2e.png_pixels(shot, last_row=400)
            white = [rows[400][x] for x in range(0, 200) if x % 16 < 8]
            self.assertTrue(all(abs(c - 102) <= 4 for px in white for c in px), white[:4])

            d.click('[data-settings-tab="keymap"]')
            d.click('[data-keymap-row="toggleView"] [data-keymap-edit]')
            d.request("POST", d._s("/actions"), {"actions": [{"type": "key", "id": "kb", "actions": [
                {"type": "keyDown", "value": ALT}, {"type": "keyDown", "value": TAB},
                {"type": "keyUp", "value": TAB}, {"type": "keyUp", "value": ALT}]}]})
            d.request("DELETE", d._s("/actions"))
            wait_text(d, '[data-keymap-row="toggleView"] [data-shortcut]', "Tab", "the recorded shortcut")
            self.assertEqual(text_of(d, '[data-keymap-row="toggleView"] [data-shortcut]').replace(" ", ""), "Alt+Tab")

        with WindowSession(data_home, "settings-again") as d:
            d.request("POST", d._s("/timeouts"), {"implicit": WAIT * 1000})
            d.click('[title^="Open Settings"]')
            d.click('[data-settings-tab="transfers"]')
            for p in ("dist", "build", "target"):
                self.assertTrue(d.execute("return !!document.querySelector(arguments[0])", f'[data-ignore-chip="{p}"]'), p)
            d.click('[data-settings-tab="keymap"]')
            self.assertEqual(text_of(d, '[data-keymap-row="toggleView"] [data-shortcut]').replace(" ", ""), "Alt+Tab")


class BackupTest(unittest.TestCase):
    def test_backup_survives_a_wiped_data_folder(self):
        x = e2e.X11(test_window.ENV.xvfb.display)
        self.addCleanup(x.close)
        data_home = test_window.ENV.data_home("data-backup")
        closed_port = e2e.free_port()
        with WindowSession(data_home, "backup-export") as d:
            d.request("POST", d._s("/timeouts"), {"implicit": WAIT * 1000})
            # A saved connection whose password goes into a new vault (the connect itself fails).
            d.click('[title="Open Connection Manager"]')
            d.click("//button[contains(., 'Add Connection')]")
            d.type_into('input[placeholder="e.g. Production Web Server"]', "Backup Probe")
            d.type_into('input[placeholder="192.168.1.10 or server.example.com"]', "127.0.0.1")
            port = d.find('input[type="number"]')
            d.request("POST", d._s(f"/element/{port}/clear"), {})
            d.request("POST", d._s(f"/element/{port}/value"), {"text": str(closed_port)})
            d.type_into('input[placeholder="e.g. root, ubuntu"]', "probe")
            d.type_into('input[placeholder="Enter password"]', "server-secret")
            d.click("//button[normalize-space(.)='Save & Connect']")
            # The vault's dialog opens over the manager and takes the focus: type once it has it.
            e2e.wait_until(lambda: d.execute("return document.activeElement?.placeholder === 'Choose a strong master password'"),
                           WAIT, "the master-password dialog")
            d.type_into('input[placeholder="Choose a strong master password"]', MASTER)
            d.type_into('input[placeholder="Re-enter password"]', MASTER + "\ue007")
            try:
                e2e.wait_until(lambda: invoke(d, "keychain_list_profiles")["ok"], WAIT, "the saved profile")
            except TimeoutError:
                d.screenshot(SHOT + ".fail.png")
                raise
            # Escape closes the connection manager once its failed connect has ended.
            manager_open = lambda: d.execute("return !!document.querySelector('[data-connection-manager]')")  # noqa: E731
            for _ in range(12):
                d.keys("\ue00c")
                try:
                    e2e.wait_until(lambda: not manager_open(), 5, "the manager to close")
                    break
                except TimeoutError:
                    pass
            self.assertFalse(manager_open(), "the connection manager stayed open")

            open_vault_tab(d)
            d.click("[data-backup-export]")
            d.type_into('input[placeholder="Backup password (min 4 chars)"]', BACKUP)
            d.type_into('input[placeholder="Confirm backup password"]', BACKUP)
            d.click("//button[normalize-space(.)='Save Backup File...']")
            # The save dialog offers the backup's own name in the home folder: Enter takes it.
            for _ in range(3):
                dialog = e2e.wait_until(lambda: x.find("Save File"), WAIT, "the save dialog")
                time.sleep(1.0)
                x.focus(dialog)
                x.key("Return")
                try:
                    wait_text(d, "[data-backup-message]", "Exported 1 profile and 1 vault credential.", "the export message")
                    break
                except TimeoutError:
                    if x.find("Save File") is None:
                        raise

        backups = [n for n in os.listdir(test_window.ENV.home) if n.startswith("tarnvale-backup-") and n.endswith(".tarnvale.json")]
        self.assertEqual(len(backups), 1, backups)
        with open(os.path.join(test_window.ENV.home, backups[0]), encoding="utf-8") as f:
            text = f.read()
        for secret in ("server-secret", MASTER, BACKUP):
            self.assertNotIn(secret, text)

        shutil.rmtree(data_home)
        os.makedirs(data_home)
        with WindowSession(data_home, "backup-import") as d:
            d.request("POST", d._s("/timeouts"), {"implicit": WAIT * 1000})
            self.assertEqual(invoke(d, "keychain_list_profiles")["ok"], [])
            open_vault_tab(d)
            self.assertEqual(text_of(d, "[data-vault-state]"), "Not Configured")
            d.click("[data-backup-import]")
            # The dialog starts in the home folder, where the export went.
            choose_in_open_dialog(d, x, "Select File", backups[0], "[data-backup-import-form]")
            d.type_into('input[placeholder="Enter backup file password"]', BACKUP)
            d.click("//button[normalize-space(.)='Decrypt & Restore']")
            try:
                wait_text(d, "[data-backup-message]", "Restored 1 profile and 1 vault credential.", "the import message")
            except TimeoutError:
                d.screenshot(SHOT + ".fail.png")
                raise
            profiles = invoke(d, "keychain_list_profiles")["ok"]
            self.assertEqual([(p["name"], p["port"], p["has_saved_secret"]) for p in profiles], [("Backup Probe", closed_port, True)])
            # The restored vault is locked and unlocked again with the backup's password.
            d.click("//button[normalize-space(.)='Lock Vault Now']")
            wait_text(d, "[data-vault-state]", "Locked", "the vault to lock")
            d.click("//button[normalize-space(.)='Unlock Vault']")
            e2e.wait_until(lambda: d.execute("return document.activeElement?.placeholder === 'Enter master password'"),
                           WAIT, "the unlock dialog")
            d.type_into('input[placeholder="Enter master password"]', BACKUP + "\ue007")
            try:
                wait_text(d, "[data-vault-state]", "Unlocked", "the vault to unlock")
            except TimeoutError:
                d.screenshot(SHOT + ".unlock-fail.png")
                raise
            d.execute_async("const done = arguments[0]; requestAnimationFrame(() => requestAnimationFrame(() => done(1)))")
            d.screenshot(SHOT)


if __name__ == "__main__":
    test_window.main(__doc__)
