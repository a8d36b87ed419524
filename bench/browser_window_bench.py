#!/usr/bin/python3
"""The file browser in the real window: a 100,000-entry remote folder and the cold start.

Under Xvfb, driven by WebKitWebDriver, the page connects to sshd through the sessions store and
opens the Files view; then
  - listing: from the store's listing command for a folder of N entries to the first painted
    rows (the first row's name in the table, then one more frame); OpenSSH's `sftp` lists the
    same folder (`ls -1`) in the same run as the peer;
    The listing command alone (through the bridge, nothing drawn) is timed in the same rounds;
  - scrolling: the right pane's table is scrolled from the top to the end over a fixed time, one
    step per frame; frames per second is the requestAnimationFrame count over the elapsed time;
  - cold start: from starting the program to the first frame the page paints, found by polling a
    pixel of the window on the X screen (no WebDriver attached);
  - memory: RSS and PSS of the back end and of its web process, idle (connected, the remote home
    shown) and while the big folder is shown (5 s and 30 s after the drawn rounds), with the
    highest RSS sampled while the rounds ran; idle and at 30 s also by mapping (libLLVM, Mesa,
    WebKit's libraries, the heap, anonymous memory, ...).

usage: bench/browser_window_bench.py BINARY [entries=100000] [rounds=5]
"""

import collections
import ctypes
import os
import pwd
import re
import statistics
import subprocess
import sys
import threading
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "tests", "e2e"))
import e2e_support as e2e  # noqa: E402

SCROLL_MS = 4000
SETTLE_S = 5
# The web view's heaps give freed memory back over tens of seconds: shown memory is read twice.
LATE_S = 30
COLD_LIMIT_S = 20.0
POLL_S = 0.004
# The window is 1440 x 900, centred on Xvfb's 1920 x 1080 screen; the page paints its main
# area with the terminal background (#090d16) on an empty start, the html with #0b0f19.
PROBE = (240 + 720, 90 + 450)
PAGE_COLOURS = {(0x09, 0x0d, 0x16), (0x0b, 0x0f, 0x19)}

OPEN = r"""
const [port, user, key, done] = arguments;
const app = document.querySelector('#__nuxt').__vue_app__;
const stores = app.config.globalProperties.$pinia._s;
const trust = setInterval(() => {
  const b = [...document.querySelectorAll('[data-host-key-prompt] button')].find(x => x.textContent.includes('Trust'));
  if (b) b.click();
}, 50);
stores.get('ssh').connect({host: '127.0.0.1', port, username: user, auth: {type: 'KeyFile', value: {path: key}}})
  .then(id => { clearInterval(trust); done({id}); }, e => { clearInterval(trust); done({error: String(e)}); });
"""

LIST = r"""
const [id, dir, first, done] = arguments;
const sftp = document.querySelector('#__nuxt').__vue_app__.config.globalProperties.$pinia._s.get('sftp');
(async () => {
// Each round starts from another folder, so the rows found are the new listing's.
await sftp.fetchRemoteDir(id, '/', {force: true});
await new Promise((r) => requestAnimationFrame(() => requestAnimationFrame(r)));
const t0 = performance.now();
sftp.fetchRemoteDir(id, dir, {force: true});
const poll = () => {
  const cell = document.querySelector('#remote-row-0 [data-name]');
  if (cell && cell.textContent.trim() === first) {
    requestAnimationFrame(() => done({ms: performance.now() - t0,
                                      drawn: document.querySelectorAll('[data-scroll="remote"] tr.file-row').length}));
  } else requestAnimationFrame(poll);
};
poll();
})();
"""

RAW = r"""
const [id, dir, done] = arguments;
const t0 = performance.now();
window.__TARNVALE_IPC__.invoke('sftp_list_remote', {sessionId: id, path: dir})
  .then(r => done({ms: performance.now() - t0, n: r[1].length}), e => done({error: String(e)}));
"""

SCROLL = r"""
const [ms, last, done] = arguments;
const el = document.querySelector('[data-scroll="remote"]');
el.scrollTop = 0;
let frames = 0;
const t0 = performance.now();
const step = () => {
  const p = Math.min(1, (performance.now() - t0) / ms);
  el.scrollTop = p * (el.scrollHeight - el.clientHeight);
  frames++;
  if (p < 1) return requestAnimationFrame(step);
  requestAnimationFrame(() => {
    const end = document.querySelector('#remote-row-' + (last));
    done({fps: frames * 1000 / (performance.now() - t0), frames, reachedEnd: !!end,
          drawn: document.querySelectorAll('[data-scroll="remote"] tr.file-row').length});
  });
};
requestAnimationFrame(step);
"""


class Screen:
    """One pixel of the X screen through Xlib."""

    def __init__(self, display):
        self.x = ctypes.CDLL("libX11.so.6")
        self.x.XOpenDisplay.restype = ctypes.c_void_p
        self.x.XOpenDisplay.argtypes = [ctypes.c_char_p]
        self.x.XDefaultRootWindow.restype = ctypes.c_ulong
        self.x.XDefaultRootWindow.argtypes = [ctypes.c_void_p]
        self.x.XGetImage.restype = ctypes.c_void_p
        self.x.XGetImage.argtypes = [ctypes.c_void_p, ctypes.c_ulong, ctypes.c_int, ctypes.c_int, ctypes.c_uint,
                                     ctypes.c_uint, ctypes.c_ulong, ctypes.c_int]
        self.x.XGetPixel.restype = ctypes.c_ulong
        self.x.XGetPixel.argtypes = [ctypes.c_void_p, ctypes.c_int, ctypes.c_int]
        self.x.XDestroyImage.argtypes = [ctypes.c_void_p]
        self.x.XCloseDisplay.argtypes = [ctypes.c_void_p]
        self.dpy = self.x.XOpenDisplay(display.encode())
        self.root = self.x.XDefaultRootWindow(self.dpy)

    def pixel(self, x, y):
        z_pixmap, all_planes = 2, 0xFFFFFFFF
        img = self.x.XGetImage(self.dpy, self.root, x, y, 1, 1, all_planes, z_pixmap)
        if not img:
            return None
        v = self.x.XGetPixel(img, 0, 0)
        self.x.XDestroyImage(img)
        return ((v >> 16) & 255, (v >> 8) & 255, v & 255)

    def close(self):
        self.x.XCloseDisplay(self.dpy)


def memory_kib(pid):
    """RSS and PSS of a process in KiB (smaps_rollup)."""
    out = {}
    with open(f"/proc/{pid}/smaps_rollup") as f:
        for line in f:
            key, _, rest = line.partition(":")
            if key in ("Rss", "Pss"):
                out[key] = int(rest.split()[0])
    return out["Rss"], out["Pss"]


def mapping_group(name):
    """The group a mapping of /proc/PID/smaps is counted in, by its name."""
    base = os.path.basename(name)
    if not name:
        return "anonymous"
    if name.startswith("["):
        return name if name in ("[heap]", "[stack]") or name.startswith("[anon:") else "[other]"
    if "libLLVM" in base:
        return "libLLVM"
    if re.search(r"gallium|_dri|dri_|mesa|swrast|^libGL|^libEGL|^libgbm|^libglapi|^libvulkan", base, re.I):
        return "Mesa / GL"
    if base.startswith(("libwebkit", "libjavascriptcore")):
        return "libwebkit / libjavascriptcore"
    if "memfd:" in name or name.startswith("/dev/shm"):
        return "shared memory"
    return "other libraries" if ".so" in base else "other files"


def mapping_kib(pid):
    """PSS and RSS of a process in KiB by mapping group (/proc/PID/smaps)."""
    pss, rss = collections.Counter(), collections.Counter()
    group = None
    with open(f"/proc/{pid}/smaps") as f:
        for line in f:
            if re.match(r"[0-9a-f]+-[0-9a-f]+ ", line):
                parts = line.split(maxsplit=5)
                group = mapping_group(parts[5].strip() if len(parts) > 5 else "")
            elif line.startswith("Pss:"):
                pss[group] += int(line.split()[1])
            elif line.startswith("Rss:"):
                rss[group] += int(line.split()[1])
    return pss, rss


def print_mappings(label, pids):
    for name, pid in pids:
        pss, rss = mapping_kib(pid)
        print(f"  by mapping, {name}, {label}, PSS (RSS) MiB: " +
              ", ".join(f"{g} {mib(v):.1f} ({mib(rss[g]):.1f})" for g, v in pss.most_common() if rss[g] >= 512))


def program_processes(driver_pid, binary):
    """The back end (our binary, started by the driver) and its web process."""
    backend = web = None
    for pid in e2e.descendants(driver_pid):
        exe = e2e.process_exe(pid) or ""
        if os.path.realpath(exe) == os.path.realpath(binary):
            backend = pid
    if backend:
        for pid in e2e.descendants(backend):
            if (e2e.process_exe(pid) or "").endswith("WebKitWebProcess"):
                web = pid
    if not backend or not web:
        raise RuntimeError(f"the program's processes were not found (back end {backend}, web {web})")
    return backend, web


class PeakSampler:
    """The highest RSS of each process and of both together, sampled every 50 ms."""

    def __init__(self, pids):
        self.pids = pids
        self.peak = [0] * len(pids)
        self.peak_sum = 0
        self.stop_flag = threading.Event()
        self.thread = threading.Thread(target=self.run, daemon=True)

    def run(self):
        while not self.stop_flag.is_set():
            try:
                rss = [memory_kib(p)[0] for p in self.pids]
            except OSError:
                return
            self.peak = [max(a, b) for a, b in zip(self.peak, rss)]
            self.peak_sum = max(self.peak_sum, sum(rss))
            self.stop_flag.wait(0.05)

    def __enter__(self):
        self.thread.start()
        return self

    def __exit__(self, *exc):
        self.stop_flag.set()
        self.thread.join()


def mib(kib):
    return kib / 1024


def spread(values, unit, digits=2):
    fmt = f"{{:.{digits}f}}"
    return (f"median {fmt.format(statistics.median(values))} {unit}, min {fmt.format(min(values))}, "
            f"max {fmt.format(max(values))} (n={len(values)})")


def cold_start(env_, binary, rounds):
    screen = Screen(env_.xvfb.display)
    times = []
    try:
        for r in range(rounds):
            env = env_.env(env_.data_home(f"cold-{r}"))
            t0 = time.monotonic()
            proc = subprocess.Popen([binary], env=env, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
            try:
                while True:
                    if time.monotonic() - t0 > COLD_LIMIT_S:
                        raise RuntimeError("no painted frame")
                    if screen.pixel(*PROBE) in PAGE_COLOURS:
                        times.append(time.monotonic() - t0)
                        break
                    time.sleep(POLL_S)
            finally:
                e2e.stop_process(proc)
            time.sleep(0.5)
    finally:
        screen.close()
    return times


def sftp_peer(sshd, user, batch, rounds):
    times = []
    for _ in range(rounds):
        t0 = time.monotonic()
        subprocess.run(["sftp", "-q", "-b", "-", "-i", sshd.user_key, "-P", str(sshd.port),
                       "-o", "StrictHostKeyChecking=no", "-o", "UserKnownHostsFile=/dev/null", f"{user}@127.0.0.1"],
                       input=batch, text=True, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL, check=True)
        times.append(time.monotonic() - t0)
    return times


def make_folder(tmp, entries):
    """A folder of `entries` empty files f000.., and the width of their numbers."""
    folder = os.path.join(tmp, "big")
    os.makedirs(folder)
    width = len(str(entries))
    for i in range(entries):
        open(os.path.join(folder, f"f{i:0{width}d}.txt"), "w").close()
    return folder, width


def open_files_view(driver, binary, sshd, user):
    """Starts the program, connects the page to sshd and shows the Files view: the session's answer."""
    driver.new_session({"binary": binary, "args": ["--automation"]})
    driver.set_script_timeout(120_000)
    # The frame has restored its sessions (none) before the connection is made.
    e2e.wait_until(lambda: driver.execute("return document.body.textContent.includes('No Active SSH / FTP Session')"),
                   30, "the page")
    time.sleep(3)  # the vault and the restored session list settle
    opened = driver.execute_async(OPEN, sshd.port, user, sshd.user_key)
    if "error" in opened:
        raise RuntimeError(opened["error"])
    e2e.wait_until(lambda: not driver.execute("return !!document.querySelector('[data-host-key-prompt], [role=dialog]')"),
                   30, "the host-key prompt to close")
    driver.click("[title^='SFTP / FTP Browser']")
    e2e.wait_until(lambda: driver.execute("return !!document.querySelector('[data-scroll=remote] table')"), 30, "the remote home")
    return opened


def main():
    binary = os.path.abspath(sys.argv[1])
    entries = int(sys.argv[2]) if len(sys.argv) > 2 else 100_000
    rounds = int(sys.argv[3]) if len(sys.argv) > 3 else 5
    env = e2e.Environment(binary).start()
    try:
        cold = cold_start(env, binary, rounds)
        sshd = e2e.Sshd(os.path.join(env.tmp, "sshd")).start()
        folder, width = make_folder(env.tmp, entries)
        user = pwd.getpwuid(os.getuid()).pw_name
        peer = sftp_peer(sshd, user, f"ls -1 {folder}\n", rounds)
        # The peer's time includes its login; ours starts on a connected session.
        login = sftp_peer(sshd, user, "pwd\n", rounds)
        driver = e2e.WebDriver(env.env(env.data_home("list")), os.path.join(env.tmp, "driver.log")).start()
        try:
            opened = open_files_view(driver, binary, sshd, user)
            backend, web = program_processes(driver.proc.pid, binary)
            time.sleep(SETTLE_S)
            idle = [memory_kib(backend), memory_kib(web)]
            both_processes = [("back end", backend), ("web process", web)]
            print_mappings("idle", both_processes)
            first = f"f{0:0{width}d}.txt"
            lists, fps, raws = [], [], []
            with PeakSampler([backend, web]) as peak:
                for n in range(rounds):
                    print(f"round {n + 1}/{rounds}", file=sys.stderr, flush=True)
                    r = driver.execute_async(LIST, opened["id"], folder, first)
                    lists.append(r["ms"] / 1000)
                    s = driver.execute_async(SCROLL, SCROLL_MS, entries - 1)
                    if not s["reachedEnd"]:
                        raise RuntimeError(f"the last row was not drawn: {s}")
                    fps.append(s["fps"])
                    driver.execute("document.querySelector('[data-scroll=\"remote\"]').scrollTop = 0")
            time.sleep(SETTLE_S)
            shown = [memory_kib(backend), memory_kib(web)]
            time.sleep(LATE_S - SETTLE_S)
            late = [memory_kib(backend), memory_kib(web)]
            print_mappings(f"{entries} entries shown, {LATE_S} s after", both_processes)
            # The command alone, after the drawn rounds (back to back it can hold up the connection
            # watch's probe behind it).
            for _ in range(rounds):
                raw = driver.execute_async(RAW, opened["id"], folder)
                if raw.get("n") != entries:
                    raise RuntimeError(f"the listing command answered {raw}")
                raws.append(raw["ms"] / 1000)
                time.sleep(1)
            print(f"rows drawn at the top: {r['drawn']}, at the end: {s['drawn']} of {entries}")
        finally:
            driver.stop()
            sshd.stop()
        print(f"cold start to first painted frame: {spread(cold, 's')}   (target < 1.0 s)")
        print(f"listing {entries} entries to first painted rows: {spread(lists, 's')}   (target < 1 s)")
        print(f"  of which the listing command through the bridge alone: {spread(raws, 's')}")
        print(f"  rounds: {', '.join(f'{v:.2f}' for v in lists)} s")
        print(f"  OpenSSH sftp `ls -1` of the same folder: {spread(peer, 's')}   "
              f"ratio sftp/ours {statistics.median(peer) / statistics.median(lists):.2f}x")
        print(f"  OpenSSH sftp login alone (`pwd`): {spread(login, 's')}   ratio with its login taken off "
              f"{(statistics.median(peer) - statistics.median(login)) / statistics.median(lists):.2f}x")
        print(f"scrolling to the end: {spread(fps, 'fps', 1)}   (target >= 50)")
        for label, (b, w) in (("idle (connected, remote home shown)", idle),
                              (f"{entries} entries shown, {SETTLE_S} s after the rounds", shown),
                              (f"{entries} entries shown, {LATE_S} s after the rounds", late)):
            print(f"memory {label}: back end RSS {mib(b[0]):.0f} MiB PSS {mib(b[1]):.0f} MiB, "
                  f"web process RSS {mib(w[0]):.0f} MiB PSS {mib(w[1]):.0f} MiB, "
                  f"both PSS {mib(b[1] + w[1]):.0f} MiB, RSS {mib(b[0] + w[0]):.0f} MiB")
        for label, m in ((f"{SETTLE_S} s", shown), (f"{LATE_S} s", late)):
            print(f"  back end above idle at {label}: RSS {mib(m[0][0] - idle[0][0]):+.0f} MiB, "
                  f"PSS {mib(m[0][1] - idle[0][1]):+.0f} MiB   (target <= 100 MiB; both <= 400 MiB)")
        print(f"  highest RSS while the rounds ran: back end {mib(peak.peak[0]):.0f} MiB, "
              f"web process {mib(peak.peak[1]):.0f} MiB, both {mib(peak.peak_sum):.0f} MiB")
    finally:
        env.stop()


if __name__ == "__main__":
    main()
