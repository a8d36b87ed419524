#!/usr/bin/python3
"""Folder download through the real window's transfer queue against `sftp -r get`.

The program runs under Xvfb, driven by WebKitWebDriver; the page connects to sshd and hands one
remote folder of small files to the `sftp` store's folder download (the queue with its default
number of parallel transfers), while a frame counter records the longest gap between two painted
frames. OpenSSH's `sftp -r get` fetches the same folder from the same sshd in the same run. Every
downloaded file is compared by sha256 with its source.

Our time runs on the page's clock, from the transfer key's keydown to the frame that shows the
queue empty with every row completed. `sftp`'s time includes its login, ours starts on a connected
session: a login-only run of `sftp` in the same round is taken off for the second ratio.

usage: bench/queue_window_bench.py BINARY [files=2000] [rounds=1]
TARNVALE_BENCH_PARALLEL=<n> sets the queue's number of parallel transfers first (default: its own).
TARNVALE_BENCH_PAGE_JS=<file> runs that script in the page before the key; what it leaves in
window.__probe is printed after the round (timings of the caller's own).
With TARNVALE_BENCH_NETNS=<namespace> (made by bench/delay_link.sh up) sshd runs inside that
namespace on TARNVALE_BENCH_ADDR (default 10.77.0.2) and both clients reach it over the link.
"""

import hashlib
import json
import math
import os
import random
import shutil
import subprocess
import sys
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "tests", "e2e"))
import e2e_support as e2e  # noqa: E402
import test_queue  # noqa: E402
import test_window  # noqa: E402

SMALL_MIN, SMALL_MAX = 4096, 65536
FOLDERS = 20
POLL_S = 0.5
RUN_LIMIT_S = float(os.environ.get("TARNVALE_BENCH_LIMIT_S", "1800"))
PARALLEL = int(os.environ.get("TARNVALE_BENCH_PARALLEL", "0"))  # 0: the queue's default
PAGE_JS = os.environ.get("TARNVALE_BENCH_PAGE_JS")  # run in the page before the key; window.__probe is printed

# Installed before the transfer key is pressed: the longest gap between two painted frames
# while the rows stream in and run, and the time from the key to an empty queue.
PAGE_MONITOR = r"""
const files = arguments[0];
const r = window.__bench = {maxGap: 0, frames: 0, gaps: [], t0: performance.now(), keyAt: null, doneAt: null, done: false};
let last = performance.now();
const sftp = document.querySelector('#__nuxt').__vue_app__.config.globalProperties.$pinia._s.get('sftp');
window.addEventListener('keydown', (e) => { if (e.key === 'F5' && r.keyAt === null) r.keyAt = performance.now(); }, true);
const frame = () => {
  const t = performance.now();
  if (t - last > 100) r.gaps.push([Math.round(t - r.t0), Math.round(t - last), sftp.completedTransfers.length, sftp.activeTransfers.length]);
  r.maxGap = Math.max(r.maxGap, t - last); last = t; r.frames++;
  if (r.keyAt !== null) {
    const marks = r.marks || (r.marks = {});
    if (marks.firstRow === undefined && sftp.activeTransfers.length > 0) marks.firstRow = t - r.keyAt;
    if (marks.firstDone === undefined && sftp.completedTransfers.length > 0) marks.firstDone = t - r.keyAt;
    if (marks.allDone === undefined && sftp.completedTransfers.length >= files) marks.allDone = t - r.keyAt;
  }
  if (r.doneAt === null && r.keyAt !== null && sftp.completedTransfers.length >= files && sftp.activeTransfers.length === 0) r.doneAt = t;
  if (!r.done) requestAnimationFrame(frame);
};
requestAnimationFrame(frame);
// A 10 ms timer beside it: how long the page's main thread was held at once (between frames too).
let lastTick = performance.now();
r.maxTaskGap = 0;
const tick = () => {
  const t = performance.now();
  r.maxTaskGap = Math.max(r.maxTaskGap, t - lastTick - 10);
  lastTick = t;
  if (!r.done) setTimeout(tick, 10);
};
setTimeout(tick, 10);
"""

# The same frame counter over two idle seconds before the key, for the machine's own frame gaps.
PAGE_IDLE = r"""
const done = arguments[arguments.length - 1];
let last = performance.now(), maxGap = 0, frames = 0;
const t0 = last;
const frame = () => {
  const t = performance.now();
  maxGap = Math.max(maxGap, t - last); last = t; frames++;
  if (t - t0 < 2000) requestAnimationFrame(frame); else done({maxGap, frames});
};
requestAnimationFrame(frame);
"""

PAGE_RESULT = r"""
const r = window.__bench;
r.done = true;
const sftp = document.querySelector('#__nuxt').__vue_app__.config.globalProperties.$pinia._s.get('sftp');
return {keyAtMs: r.keyAt === null ? null : Math.round(r.keyAt - r.t0), frames: r.frames, maxGap: r.maxGap, maxTaskGap: r.maxTaskGap, pageSeconds: r.doneAt !== null && r.keyAt !== null ? (r.doneAt - r.keyAt) / 1000 : null, marks: Object.fromEntries(Object.entries(r.marks || {}).map(([k, v]) => [k, Math.round(v)])), gaps: r.gaps.slice(0, 12),
        completed: sftp.completedTransfers.length, failed: sftp.failedTransfers.map(x => x.error).slice(0, 5), failedCount: sftp.failedTransfers.length};
"""


def make_tree(root, files, seed=7):
    rng = random.Random(seed)
    total = 0
    for i in range(files):
        folder = os.path.join(root, f"d{i % FOLDERS:02d}")
        os.makedirs(folder, exist_ok=True)
        size = int(math.exp(rng.uniform(math.log(SMALL_MIN), math.log(SMALL_MAX))))
        with open(os.path.join(folder, f"f{i:05d}.bin"), "wb") as f:
            f.write(rng.randbytes(size))
        total += size
    return total


def digests(root):
    out = {}
    for base, _, names in os.walk(root):
        for n in names:
            p = os.path.join(base, n)
            with open(p, "rb") as f:
                out[os.path.relpath(p, root)] = hashlib.sha256(f.read()).hexdigest()
    return out


class NetnsSshd(e2e.Sshd):
    """The fixture's sshd, started inside a network namespace on its link address."""

    def __init__(self, folder, netns, addr):
        super().__init__(folder)
        self.netns, self.addr = netns, addr

    def start(self):
        super().start()  # writes keys and config, then listens on 127.0.0.1
        e2e.stop_process(self.proc)
        config = os.path.join(self.dir, "sshd_config")
        with open(config) as f:
            text = f.read().replace("ListenAddress 127.0.0.1", f"ListenAddress {self.addr}")
        self.port = 2222 + os.getpid() % 1000
        text = "\n".join(f"Port {self.port}" if l.startswith("Port ") else l for l in text.splitlines()) + "\n"
        with open(config, "w") as f:
            f.write(text)
        self.proc = subprocess.Popen(["ip", "netns", "exec", self.netns, self.SSHD, "-D", "-f", config,
                                      "-E", os.path.join(self.dir, "sshd-ns.log")])
        e2e.wait_until(self._reachable, e2e.START_TIMEOUT, "sshd in the namespace")
        return self

    def _reachable(self):
        import socket
        try:
            with socket.create_connection((self.addr, self.port), timeout=2):
                return True
        except OSError:
            return False


def run_sftp(sshd, host, user, remote, local, login_only=False):
    batch = os.path.join(os.path.dirname(local), "sftp.batch")
    with open(batch, "w") as f:
        f.write("bye\n" if login_only else f"get -r {remote} {local}\n")
    t0 = time.monotonic()
    subprocess.run(["sftp", "-q", "-b", batch, "-i", sshd.user_key, "-P", str(sshd.port),
                    "-o", "StrictHostKeyChecking=no", "-o", "UserKnownHostsFile=/dev/null",
                    "-o", "BatchMode=yes", f"{user}@{host}"], check=True, stdout=subprocess.DEVNULL)
    return time.monotonic() - t0


def run_window(env, binary, sshd, host, user, remote, local, name, files):
    """Connects through the connection manager, opens both folders, selects the remote folder and
    presses the transfer key; the clock runs from the key to the queue's last row."""
    driver = e2e.WebDriver(env.env(env.data_home(f"data-{name}")), os.path.join(env.tmp, f"{name}-driver.log"))
    driver.start()
    try:
        driver.new_session({"binary": binary, "args": ["--automation"]})
        driver.set_script_timeout(e2e.SCRIPT_TIMEOUT_MS)
        driver.request("POST", driver._s("/timeouts"), {"implicit": 20000})
        test_window.wait_for_page(driver)
        driver.set_window_rect(width=1440, height=900)
        ui = test_queue.QueueTest("test_folder_download_conflicts_and_upload")
        ui.sshd = sshd
        ui.connect(driver, host)
        ui.open_files(driver)
        ui.go_to(driver, "left", local)
        ui.go_to(driver, "right", os.path.dirname(remote))
        driver.click('[data-queue-tab="active"]')  # the drawer on screen before the key
        ui.select_row(driver, "right", os.path.basename(remote))
        time.sleep(1.0)  # the closed dialogs and the first listings settle
        if PARALLEL:  # the queue's own setting, as the Transfers tab sets it
            driver.execute("document.querySelector('#__nuxt').__vue_app__.config.globalProperties.$pinia._s.get('sftp')"
                           ".maxSimultaneousTransfers = arguments[0];", PARALLEL)
        idle = driver.execute_async(PAGE_IDLE)
        if PAGE_JS:  # a script of the caller's run in the page before the key (a probe)
            with open(PAGE_JS) as f:
                driver.execute(f.read())
        driver.execute(PAGE_MONITOR, files)
        t0 = time.monotonic()
        test_queue.chord(driver, test_queue.ALT, test_queue.F5)
        ui.wait_idle(driver, "the folder download", want_completed=files, timeout=RUN_LIMIT_S)
        seconds = time.monotonic() - t0
        r = driver.execute(PAGE_RESULT)
        r["seconds"] = seconds
        if PAGE_JS:
            r["probe"] = driver.execute("return window.__probe === undefined ? null : window.__probe;")
            r["probe_key_monotonic_s"] = t0
        r["idle"] = idle
        return r
    finally:
        driver.stop()


def main():
    binary = os.path.abspath(sys.argv[1])
    files = int(sys.argv[2]) if len(sys.argv) > 2 else 2000
    rounds = int(sys.argv[3]) if len(sys.argv) > 3 else 1
    netns = os.environ.get("TARNVALE_BENCH_NETNS")
    env = e2e.Environment(binary).start()
    try:
        user = os.environ.get("USER") or "root"
        import pwd
        user = pwd.getpwuid(os.getuid()).pw_name
        if netns:
            host = os.environ.get("TARNVALE_BENCH_ADDR", "10.77.0.2")
            sshd = NetnsSshd(os.path.join(env.tmp, "sshd"), netns, host).start()
        else:
            host = "127.0.0.1"
            sshd = e2e.Sshd(os.path.join(env.tmp, "sshd")).start()
        try:
            remote = os.path.join(env.tmp, "src", "tree")
            total = make_tree(remote, files)
            want = digests(remote)
            print(f"{files} files, {total / 1048576:.1f} MiB in {FOLDERS} folders, over {'the link to ' + host if netns else 'loopback'}")
            for rnd in range(rounds):
                ours_dir = os.path.join(env.tmp, f"ours{rnd}")
                os.makedirs(ours_dir)
                r = run_window(env, binary, sshd, host, user, remote, ours_dir, f"w{rnd}", files)
                got = digests(os.path.join(ours_dir, "tree"))
                same = got == want
                theirs_dir = os.path.join(env.tmp, f"theirs{rnd}")
                os.makedirs(theirs_dir)
                t_sftp = run_sftp(sshd, host, user, remote, os.path.join(theirs_dir, "tree"))
                t_login = run_sftp(sshd, host, user, remote, os.path.join(theirs_dir, "tree"), login_only=True)
                peer_same = digests(os.path.join(theirs_dir, "tree")) == want
                ours = r["pageSeconds"] or r["seconds"]
                print(json.dumps({"round": rnd + 1, "window_s": round(ours, 2), "window_polled_s": round(r["seconds"], 2),
                                  "sftp_s": round(t_sftp, 2), "sftp_login_s": round(t_login, 2),
                                  "ratio": round(t_sftp / ours, 2), "ratio_without_login": round((t_sftp - t_login) / ours, 2),
                                  "load": os.getloadavg()[0], "parallel": PARALLEL or "default", "max_frame_gap_ms": round(r["maxGap"], 1), "max_timer_delay_ms": round(r["maxTaskGap"], 1),
                                  "idle_max_frame_gap_ms": round(r["idle"]["maxGap"], 1), "idle_frames_per_s": r["idle"]["frames"] / 2,
                                  "frames": r["frames"], "frames_per_s": round(r["frames"] / r["seconds"], 1), "completed_rows": r["completed"], "failed_rows": r["failedCount"],
                                  "failed_sample": r["failed"], "sha256_identical": same, "peer_sha256_identical": peer_same, "key_at_ms": r.get("keyAtMs"), "marks_ms": r.get("marks"), "long_frames": r.get("gaps", [])}))
                if PAGE_JS:
                    print(json.dumps({"round": rnd + 1, "key_monotonic_s": r.get("probe_key_monotonic_s"), "probe": r.get("probe")}))
                shutil.rmtree(ours_dir, ignore_errors=True)
                shutil.rmtree(theirs_dir, ignore_errors=True)
        finally:
            sshd.stop()
    finally:
        env.stop()


if __name__ == "__main__":
    main()
