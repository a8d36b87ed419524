"""Fixtures for the window tests: Xvfb, a private D-Bus session, WebKitWebDriver and a small
WebDriver client. Every process is started here and stopped by its pid; this process becomes
the subreaper of everything it starts, so helpers that outlive their parent are reaped too."""

import base64
import ctypes
import json
import os
import shutil
import signal
import socket
import subprocess
import tempfile
import time
import urllib.error
import urllib.request
import zlib

PR_SET_CHILD_SUBREAPER = 36
START_TIMEOUT = float(os.environ.get("TARNVALE_E2E_START_TIMEOUT", "30"))
SCRIPT_TIMEOUT_MS = int(os.environ.get("TARNVALE_E2E_SCRIPT_TIMEOUT_MS", "20000"))
POLL_INTERVAL = 0.1


def become_subreaper():
    libc = ctypes.CDLL(None, use_errno=True)
    libc.prctl(PR_SET_CHILD_SUBREAPER, 1, 0, 0, 0)


def free_port():
    with socket.socket(socket.AF_INET, socket.SOCK_STREAM) as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def wait_until(predicate, timeout, what):
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        value = predicate()
        if value:
            return value
        time.sleep(POLL_INTERVAL)
    raise TimeoutError(f"timed out waiting for {what}")


def stop_process(proc, grace=5.0):
    """Stops one process we started: SIGTERM, then SIGKILL after the grace period."""
    if proc is None or proc.poll() is not None:
        return
    try:
        proc.send_signal(signal.SIGTERM)
        proc.wait(timeout=grace)
    except subprocess.TimeoutExpired:
        proc.kill()
        proc.wait(timeout=grace)
    except ProcessLookupError:
        pass


def descendants(pid):
    """Pids whose parent chain leads to pid (read from /proc)."""
    parents = {}
    for entry in os.listdir("/proc"):
        if not entry.isdigit():
            continue
        try:
            with open(f"/proc/{entry}/stat", "rb") as f:
                fields = f.read().rsplit(b")", 1)[1].split()
            parents[int(entry)] = int(fields[1])
        except (OSError, IndexError, ValueError):
            continue
    found, frontier = [], [pid]
    while frontier:
        p = frontier.pop()
        for child, parent in parents.items():
            if parent == p and child not in found:
                found.append(child)
                frontier.append(child)
    return found


def stop_descendants():
    """Ends every process that still descends from this one (helpers reparented to us)."""
    for pid in descendants(os.getpid()):
        try:
            os.kill(pid, signal.SIGKILL)
        except ProcessLookupError:
            pass
    reap_all()


def reap_all():
    while True:
        try:
            pid, _ = os.waitpid(-1, os.WNOHANG)
        except ChildProcessError:
            return
        if pid == 0:
            return


def process_exe(pid):
    try:
        return os.readlink(f"/proc/{pid}/exe")
    except OSError:
        return None



def png_pixels(path, last_row=None):
    """(width, height, rows) of an 8-bit RGB or RGBA PNG (what WebDriver screenshots are); each row
    a list of (r, g, b) tuples, decoded down to last_row (all rows when None)."""
    with open(path, "rb") as f:
        data = f.read()
    if data[:8] != b"\x89PNG\r\n\x1a\n":
        raise ValueError(f"{path} is not a PNG")
    at, idat, header = 8, b"", None
    while at < len(data):
        length = int.from_bytes(data[at:at + 4], "big")
        kind, body = data[at + 4:at + 8], data[at + 8:at + 8 + length]
        at += 12 + length
        if kind == b"IHDR":
            header = body
        elif kind == b"IDAT":
            idat += body
    width, height = int.from_bytes(header[0:4], "big"), int.from_bytes(header[4:8], "big")
    depth, colour, interlace = header[8], header[9], header[12]
    if depth != 8 or colour not in (2, 6) or interlace:
        raise ValueError(f"unsupported PNG layout: depth {depth}, colour type {colour}, interlace {interlace}")
    bpp = 3 if colour == 2 else 4
    raw = zlib.decompress(idat)
    stride = width * bpp
    rows, prev = [], bytearray(stride)
    for y in range(height if last_row is None else min(height, last_row + 1)):
        kind = raw[y * (stride + 1)]
        line = bytearray(raw[y * (stride + 1) + 1:(y + 1) * (stride + 1)])
        for i in range(stride):
            left = line[i - bpp] if i >= bpp else 0
            up = prev[i]
            corner = prev[i - bpp] if i >= bpp else 0
            if kind == 1:
                line[i] = (line[i] + left) & 0xFF
            elif kind == 2:
                line[i] = (line[i] + up) & 0xFF
            elif kind == 3:
                line[i] = (line[i] + (left + up) // 2) & 0xFF
            elif kind == 4:
                p = left + up - corner
                pa, pb, pc = abs(p - left), abs(p - up), abs(p - corner)
                line[i] = (line[i] + (left if pa <= pb and pa <= pc else up if pb <= pc else corner)) & 0xFF
        rows.append([tuple(line[x * bpp:x * bpp + 3]) for x in range(width)])
        prev = line
    return width, height, rows

class Xvfb:
    def __init__(self):
        self.proc = None
        self.display = None

    def start(self):
        read_fd, write_fd = os.pipe()
        self.proc = subprocess.Popen(
            ["Xvfb", "-displayfd", str(write_fd), "-screen", "0", "1920x1080x24", "-nolisten", "tcp"],
            pass_fds=(write_fd,), stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        os.close(write_fd)
        data = b""
        deadline = time.monotonic() + START_TIMEOUT
        while not data.endswith(b"\n") and time.monotonic() < deadline:
            chunk = os.read(read_fd, 64)
            if not chunk:
                break
            data += chunk
        os.close(read_fd)
        if not data.strip():
            raise RuntimeError("Xvfb did not report a display")
        self.display = ":" + data.decode().strip()
        return self

    def stop(self):
        stop_process(self.proc)


class DBusSession:
    """A private session bus (dbus-daemon started the way dbus-run-session does it)."""

    def __init__(self, folder):
        self.folder = folder
        self.proc = None
        self.address = None

    def start(self):
        self.proc = subprocess.Popen(
            ["dbus-daemon", "--session", "--nofork", "--print-address=1"],
            stdout=subprocess.PIPE, stderr=subprocess.DEVNULL)
        self.address = self.proc.stdout.readline().decode().strip()
        if not self.address:
            raise RuntimeError("dbus-daemon did not report an address")
        return self

    def stop(self):
        stop_process(self.proc)


class WebDriverError(Exception):
    def __init__(self, status, error, message):
        super().__init__(f"{status} {error}: {message}")
        self.error = error
        self.message = message


class WebDriver:
    """WebKitWebDriver on a free port, and the WebDriver calls the tests use."""

    def __init__(self, env, log_path, target=None):
        self.env = env
        self.log_path = log_path
        self.target = target
        self.proc = None
        self.port = None
        self.session = None

    def start(self):
        self.port = free_port()
        args = ["WebKitWebDriver", f"--port={self.port}"]
        if self.target:
            args.append(f"--target={self.target}")
        self.log = open(self.log_path, "ab")
        self.proc = subprocess.Popen(args, env=self.env, stdout=self.log, stderr=subprocess.STDOUT)
        wait_until(self._ready, START_TIMEOUT, "WebKitWebDriver")
        return self

    def _ready(self):
        if self.proc.poll() is not None:
            raise RuntimeError(f"WebKitWebDriver exited with {self.proc.returncode}")
        try:
            return self.request("GET", "/status", timeout=2).get("ready", True) is not None
        except (OSError, WebDriverError):
            return False

    def stop(self):
        if self.session:
            try:
                self.end_session()
            except Exception:
                pass
        stop_process(self.proc)
        if getattr(self, "log", None):
            self.log.close()

    def request(self, method, path, body=None, timeout=60):
        data = None if body is None else json.dumps(body).encode()
        req = urllib.request.Request(f"http://127.0.0.1:{self.port}{path}", data=data, method=method,
                                     headers={"Content-Type": "application/json"})
        try:
            with urllib.request.urlopen(req, timeout=timeout) as resp:
                payload = json.loads(resp.read() or b"{}")
        except urllib.error.HTTPError as e:
            try:
                payload = json.loads(e.read() or b"{}")
            except ValueError:
                payload = {}
            value = payload.get("value", {}) if isinstance(payload, dict) else {}
            raise WebDriverError(e.code, value.get("error", "unknown error"), value.get("message", "")) from None
        return payload.get("value")

    def new_session(self, browser_options):
        caps = {"capabilities": {"alwaysMatch": {"webkitgtk:browserOptions": browser_options}}}
        value = self.request("POST", "/session", caps, timeout=START_TIMEOUT * 2)
        self.session = value["sessionId"]
        return value

    def end_session(self):
        session, self.session = self.session, None
        if session:
            self.request("DELETE", f"/session/{session}", timeout=START_TIMEOUT)

    def _s(self, path):
        return f"/session/{self.session}{path}"

    def title(self):
        return self.request("GET", self._s("/title"))

    def url(self):
        return self.request("GET", self._s("/url"))

    def navigate(self, url):
        return self.request("POST", self._s("/url"), {"url": url})

    def execute(self, script, *args):
        return self.request("POST", self._s("/execute/sync"), {"script": script, "args": list(args)})

    def execute_async(self, script, *args):
        return self.request("POST", self._s("/execute/async"), {"script": script, "args": list(args)})

    def set_script_timeout(self, ms):
        return self.request("POST", self._s("/timeouts"), {"script": ms})

    def window_rect(self):
        return self.request("GET", self._s("/window/rect"))

    def set_window_rect(self, **rect):
        return self.request("POST", self._s("/window/rect"), rect)

    def close_window(self):
        return self.request("DELETE", self._s("/window"))

    ELEMENT = "element-6066-11e4-a52e-4f735466cecf"

    def find(self, selector):
        """The first element matching a CSS selector, or an XPath when it begins with "//"."""
        using = "xpath" if selector.startswith("//") else "css selector"
        found = self.request("POST", self._s("/element"), {"using": using, "value": selector})
        if not isinstance(found, dict) or self.ELEMENT not in found:
            raise WebDriverError(404, "no such element", f"{selector}: {found!r}")
        return found[self.ELEMENT]

    def click(self, css):
        element = self.find(css)
        self.request("POST", self._s(f"/element/{element}/click"), {})
        return element

    def type_into(self, css, text):
        """Clicks the field and types the text into it as key presses."""
        element = self.click(css)
        self.request("POST", self._s(f"/element/{element}/value"), {"text": text})
        return element

    def keys(self, *keys):
        """Presses each key (a character or a WebDriver key code such as "\ue007" for Enter) in turn."""
        actions = []
        for k in keys:
            actions += [{"type": "keyDown", "value": k}, {"type": "keyUp", "value": k}]
        self.request("POST", self._s("/actions"), {"actions": [{"type": "key", "id": "kb", "actions": actions}]})
        self.request("DELETE", self._s("/actions"))

    def double_click(self, css):
        element = self.find(css)
        pointer = [{"type": "pointerMove", "origin": {self.ELEMENT: element}, "x": 0, "y": 0}]
        for _ in range(2):
            pointer += [{"type": "pointerDown", "button": 0}, {"type": "pointerUp", "button": 0}]
        self.request("POST", self._s("/actions"),
                     {"actions": [{"type": "pointer", "id": "mouse", "parameters": {"pointerType": "mouse"},
                                   "actions": pointer}]})
        self.request("DELETE", self._s("/actions"))

    def _try_execute(self, script):
        """Runs a script where the page takes one; a screenshot is still taken where it does not."""
        try:
            self.execute(script)
        except WebDriverError:
            pass

    def screenshot(self, path):
        # Painting on the CPU (no GPU), WebKit answers a screenshot with the next painted frame,
        # and a still page paints none: one pixel changes by one step each frame meanwhile.
        self._try_execute(REPAINT_START)
        try:
            data = self.request("GET", self._s("/screenshot"))
        finally:
            self._try_execute(REPAINT_STOP)
        with open(path, "wb") as f:
            f.write(base64.b64decode(data))
        return path


REPAINT_START = """
const e = document.createElement('div');
e.style.cssText = 'position:fixed;left:0;top:0;width:1px;height:1px;pointer-events:none;z-index:2147483647';
document.documentElement.appendChild(e);
let n = 0;
const step = () => {
  if (!e.isConnected) return;
  e.style.background = `rgba(0,0,0,${(n++ % 2) / 255})`;
  requestAnimationFrame(step);
};
window.__e2eRepaint = e;
requestAnimationFrame(step);
"""
REPAINT_STOP = "if (window.__e2eRepaint) { window.__e2eRepaint.remove(); delete window.__e2eRepaint; }"


# JavaScript run with execute_async: invoke a command through the shell's bridge and hand back
# {ok: value} or {err: text}.
INVOKE_SCRIPT = """
const [cmd, args, done] = arguments;
const ipc = window.__TARNVALE_IPC__;
if (!ipc) { done({err: 'no bridge'}); return; }
ipc.invoke(cmd, args).then(v => done({ok: v === undefined ? null : v}),
                           e => done({err: e, type: typeof e}));
"""


class Environment:
    """Xvfb + D-Bus + temp folders shared by the tests of one run."""

    def __init__(self, binary, keep=False):
        self.binary = binary
        self.keep = keep or bool(os.environ.get("TARNVALE_E2E_KEEP"))
        self.tmp = tempfile.mkdtemp(prefix="tarnvale-e2e-")
        self.home = os.path.join(self.tmp, "home")
        os.makedirs(self.home, exist_ok=True)
        self.xvfb = Xvfb()
        self.dbus = DBusSession(self.tmp)

    def start(self):
        become_subreaper()
        self.xvfb.start()
        self.dbus.start()
        return self

    def env(self, data_home):
        env = dict(os.environ)
        env.update({
            "DISPLAY": self.xvfb.display,
            "DBUS_SESSION_BUS_ADDRESS": self.dbus.address,
            "XDG_DATA_HOME": data_home,
            "XDG_CACHE_HOME": os.path.join(self.tmp, "cache"),
            "XDG_CONFIG_HOME": os.path.join(self.tmp, "config"),
            "XDG_RUNTIME_DIR": self.runtime_dir(),
            "HOME": self.home,
            "NO_AT_BRIDGE": "1",
            "GTK_A11Y": "none",
            # The program checks for updates on its own at start: send every HTTPS request that is not
            # for this machine to a closed local port, so no test ever reaches another address.
            "https_proxy": "http://127.0.0.1:9",
            "HTTPS_PROXY": "http://127.0.0.1:9",
            "no_proxy": "127.0.0.1,localhost,::1",
            "NO_PROXY": "127.0.0.1,localhost,::1",
        })
        env.pop("WAYLAND_DISPLAY", None)
        return env

    def runtime_dir(self):
        path = os.path.join(self.tmp, "runtime")
        os.makedirs(path, mode=0o700, exist_ok=True)
        return path

    def data_home(self, name):
        path = os.path.join(self.tmp, name)
        os.makedirs(path, exist_ok=True)
        return path

    def stop(self):
        self.dbus.stop()
        self.xvfb.stop()
        stop_descendants()
        if not self.keep:
            shutil.rmtree(self.tmp, ignore_errors=True)


class X11:
    """Just enough Xlib (through ctypes) to find a top-level window by title, focus it and type
    keys into it with the XTest extension: native dialogs are outside WebDriver's reach."""

    # Xlib's default error handler ends the process; a window that closes between the tree query
    # and the read of its name (a dialog going away) is an ordinary event here, not a fault.
    _ERROR_HANDLER = ctypes.CFUNCTYPE(ctypes.c_int, ctypes.c_void_p, ctypes.c_void_p)(lambda _d, _e: 0)

    def __init__(self, display):
        self.x = ctypes.CDLL("libX11.so.6")
        self.xtst = ctypes.CDLL("libXtst.so.6")
        self.x.XSetErrorHandler.restype = ctypes.c_void_p
        self.x.XSetErrorHandler.argtypes = [ctypes.c_void_p]
        self.x.XSetErrorHandler(ctypes.cast(X11._ERROR_HANDLER, ctypes.c_void_p))
        self.x.XOpenDisplay.restype = ctypes.c_void_p
        self.x.XOpenDisplay.argtypes = [ctypes.c_char_p]
        self.x.XDefaultRootWindow.restype = ctypes.c_ulong
        self.x.XDefaultRootWindow.argtypes = [ctypes.c_void_p]
        self.x.XQueryTree.argtypes = [ctypes.c_void_p, ctypes.c_ulong, ctypes.POINTER(ctypes.c_ulong),
                                      ctypes.POINTER(ctypes.c_ulong), ctypes.POINTER(ctypes.POINTER(ctypes.c_ulong)),
                                      ctypes.POINTER(ctypes.c_uint)]
        self.x.XFetchName.argtypes = [ctypes.c_void_p, ctypes.c_ulong, ctypes.POINTER(ctypes.c_char_p)]
        self.x.XFree.argtypes = [ctypes.c_void_p]
        self.x.XSetInputFocus.argtypes = [ctypes.c_void_p, ctypes.c_ulong, ctypes.c_int, ctypes.c_ulong]
        self.x.XRaiseWindow.argtypes = [ctypes.c_void_p, ctypes.c_ulong]
        self.x.XStringToKeysym.restype = ctypes.c_ulong
        self.x.XStringToKeysym.argtypes = [ctypes.c_char_p]
        self.x.XKeysymToKeycode.restype = ctypes.c_ubyte
        self.x.XKeysymToKeycode.argtypes = [ctypes.c_void_p, ctypes.c_ulong]
        self.x.XFlush.argtypes = [ctypes.c_void_p]
        self.x.XSync.argtypes = [ctypes.c_void_p, ctypes.c_int]
        self.x.XCloseDisplay.argtypes = [ctypes.c_void_p]
        self.xtst.XTestFakeKeyEvent.argtypes = [ctypes.c_void_p, ctypes.c_uint, ctypes.c_int, ctypes.c_ulong]
        self.dpy = self.x.XOpenDisplay(display.encode())
        if not self.dpy:
            raise RuntimeError(f"cannot open display {display}")

    def close(self):
        if self.dpy:
            self.x.XCloseDisplay(self.dpy)
            self.dpy = None

    def _children(self, window):
        root, parent = ctypes.c_ulong(), ctypes.c_ulong()
        children, count = ctypes.POINTER(ctypes.c_ulong)(), ctypes.c_uint()
        if not self.x.XQueryTree(self.dpy, window, ctypes.byref(root), ctypes.byref(parent), ctypes.byref(children),
                                 ctypes.byref(count)):
            return []
        out = [children[i] for i in range(count.value)]
        if children:
            self.x.XFree(children)
        return out

    def titles(self):
        """{window id: title} of the top-level windows."""
        out = {}
        self.x.XSync(self.dpy, 0)
        for w in self._children(self.x.XDefaultRootWindow(self.dpy)):
            name = ctypes.c_char_p()
            if self.x.XFetchName(self.dpy, w, ctypes.byref(name)) and name.value is not None:
                out[w] = name.value.decode(errors="replace")
                self.x.XFree(name)
        return out

    def find(self, title):
        for w, t in self.titles().items():
            if t == title:
                return w
        return None

    def focus(self, window):
        revert_to_parent = 2
        self.x.XRaiseWindow(self.dpy, window)
        self.x.XSetInputFocus(self.dpy, window, revert_to_parent, 0)
        self.x.XFlush(self.dpy)

    def key(self, keysym):
        code = self.x.XKeysymToKeycode(self.dpy, self.x.XStringToKeysym(keysym.encode()))
        self.xtst.XTestFakeKeyEvent(self.dpy, code, 1, 0)
        self.xtst.XTestFakeKeyEvent(self.dpy, code, 0, 0)
        self.x.XFlush(self.dpy)


class Sshd:
    """OpenSSH sshd on 127.0.0.1 with temp host and user keys; logs in the current user by key."""

    SSHD = "/usr/sbin/sshd"
    SFTP_SERVER = "/usr/lib/openssh/sftp-server"

    def __init__(self, folder, log_sftp=False):
        self.dir = folder
        os.makedirs(self.dir, exist_ok=True)
        self.proc = None
        self.port = None
        self.user_key = os.path.join(self.dir, "id_ed25519")
        # With log_sftp the SFTP server writes each request (opendir, open, ...) to sftp.log.
        self.sftp_log = os.path.join(self.dir, "sftp.log") if log_sftp else None

    def start(self):
        keygen = ["ssh-keygen", "-q", "-t", "ed25519", "-N", ""]
        host_key = os.path.join(self.dir, "ssh_host_ed25519_key")
        subprocess.run(keygen + ["-f", host_key], check=True)
        subprocess.run(keygen + ["-f", self.user_key], check=True)
        authorized = os.path.join(self.dir, "authorized_keys")
        shutil.copyfile(self.user_key + ".pub", authorized)
        self.port = free_port()
        config = os.path.join(self.dir, "sshd_config")
        with open(config, "w") as f:
            f.write(f"Port {self.port}\nListenAddress 127.0.0.1\nHostKey {host_key}\n"
                    f"PidFile {os.path.join(self.dir, 'sshd.pid')}\nAuthorizedKeysFile {authorized}\n"
                    "StrictModes no\nUsePAM no\nPasswordAuthentication no\nKbdInteractiveAuthentication no\n"
                    "PermitRootLogin yes\n"
                    + (f"Subsystem sftp {self.SFTP_SERVER} -e -l INFO 2>>{self.sftp_log}\n" if self.sftp_log else
                       "Subsystem sftp internal-sftp\n") +
                    # A login shell whose start-up files rehash a tool cache can wait up to a minute on
                    # a lock a killed shell left behind; keep that wait short.
                    "SetEnv PYENV_REHASH_TIMEOUT=1\n")
        os.makedirs("/run/sshd", exist_ok=True)
        self.proc = subprocess.Popen([self.SSHD, "-D", "-f", config, "-E", os.path.join(self.dir, "sshd.log")],
                                     stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        wait_until(self._listening, START_TIMEOUT, "sshd")
        return self

    def _listening(self):
        if self.proc.poll() is not None:
            raise RuntimeError(f"sshd exited with {self.proc.returncode}")
        try:
            with socket.create_connection(("127.0.0.1", self.port), timeout=1):
                return True
        except OSError:
            return False

    def stop(self):
        stop_process(self.proc)
