#!/usr/bin/python3
"""Whole-file byte reads through the real window's bridge.

Under Xvfb, driven by WebKitWebDriver, the page opens an SSH session to sshd and times, from the
call to the resolved promise, `sftp_read_file_binary` of a random file of SIZE MiB and
`sftp_read_local_file_binary` of the same file; each answer is checked byte for byte in the page
(outside the timing) and turned into a Blob as the quick look does. OpenSSH's `sftp get` of the
same file from the same sshd follows in the same round, timed two ways (ours starts on a connected
session): inside a logged-in `sftp` fed its batch line by line, from the `get` to the line a local
`!echo` after it prints; and as a whole run less a login-only `sftp` (batch `bye`), whose login
varies by more than the get takes. The fetched copy is compared with the file too.

usage: bench/binary_read_window_bench.py BINARY [size_mib=20] [rounds=5]
"""

import hashlib
import os
import pwd
import statistics
import subprocess
import sys
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "tests", "e2e"))
import e2e_support as e2e  # noqa: E402

CONNECT = r"""
const [port, user, key, done] = arguments;
const ipc = window.__TARNVALE_IPC__;
const un = ipc.listen('ssh:host_key_prompt', p => ipc.invoke('ssh_host_key_respond', {requestId: p.request_id, accept: true}));
const config = {host: '127.0.0.1', port, username: user, auth: {type: 'KeyFile', value: {path: key}},
                cols: 80, rows: 24, term: 'xterm-256color'};
ipc.invoke('ssh_connect', {config}).then(id => { ipc.unlisten(un); done({id}); }, e => done({error: String(e)}));
"""

READ = r"""
const [cmd, args, digest, done] = arguments;
(async () => {
  const t0 = performance.now();
  const r = await window.__TARNVALE_IPC__.invoke(cmd, args);
  const ms = performance.now() - t0;
  const bytes = r instanceof Uint8Array ? r : new Uint8Array(r);
  const blob = new Blob([bytes]);
  const hex = [...new Uint8Array(await crypto.subtle.digest('SHA-256', bytes))]
    .map(b => b.toString(16).padStart(2, '0')).join('');
  done({ms, size: blob.size, same: hex === digest});
})().catch(e => done({error: String(e)}));
"""


def spread(values):
    return f"median {statistics.median(values):.0f} ms (min {min(values):.0f}, max {max(values):.0f})"


def sftp_in_session(sshd, user, remote, local):
    """One `get` timed inside a logged-in sftp: from the command to the line a local `!echo` prints
    after it (sftp runs a batch's lines in order), the login and the start outside the time."""
    p = subprocess.Popen(["sftp", "-q", "-b", "-", "-i", sshd.user_key, "-P", str(sshd.port),
                          "-o", "StrictHostKeyChecking=no", "-o", "UserKnownHostsFile=/dev/null",
                          "-o", "BatchMode=yes", f"{user}@127.0.0.1"],
                         stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True, bufsize=1)

    def until(mark):
        for line in p.stdout:
            if line.strip() == mark:
                return
        raise RuntimeError(f"sftp ended before {mark}")
    try:
        p.stdin.write("!echo tarnvale-ready\n")
        p.stdin.flush()
        until("tarnvale-ready")
        t0 = time.monotonic()
        p.stdin.write(f"get {remote} {local}\n!echo tarnvale-done\n")
        p.stdin.flush()
        until("tarnvale-done")
        ms = (time.monotonic() - t0) * 1000
        p.stdin.write("bye\n")
        p.stdin.close()
        p.stdout.read()
        if p.wait(60) != 0:
            raise RuntimeError("sftp failed")
        return ms
    finally:
        if p.poll() is None:
            p.kill()
            p.wait()


def run_sftp(sshd, user, remote, local, login_only=False):
    batch = local + ".batch"
    with open(batch, "w") as f:
        f.write("bye\n" if login_only else f"get {remote} {local}\n")
    t0 = time.monotonic()
    subprocess.run(["sftp", "-q", "-b", batch, "-i", sshd.user_key, "-P", str(sshd.port),
                    "-o", "StrictHostKeyChecking=no", "-o", "UserKnownHostsFile=/dev/null",
                    "-o", "BatchMode=yes", f"{user}@127.0.0.1"], check=True, stdout=subprocess.DEVNULL)
    return (time.monotonic() - t0) * 1000


def main():
    binary = os.path.abspath(sys.argv[1])
    size_mib = int(sys.argv[2]) if len(sys.argv) > 2 else 20
    rounds = int(sys.argv[3]) if len(sys.argv) > 3 else 5
    env = e2e.Environment(binary).start()
    try:
        sshd = e2e.Sshd(os.path.join(env.tmp, "sshd")).start()
        data = os.urandom(size_mib << 20)
        path = os.path.join(env.tmp, "payload.bin")
        with open(path, "wb") as f:
            f.write(data)
        digest = hashlib.sha256(data).hexdigest()
        user = pwd.getpwuid(os.getuid()).pw_name
        driver = e2e.WebDriver(env.env(env.data_home("read")), os.path.join(env.tmp, "driver.log")).start()
        times = {"sftp_read_file_binary": [], "sftp_read_local_file_binary": []}
        peer = []  # sftp get timed inside its session, ms
        peer_runs = []  # a whole sftp get less a login-only sftp, ms
        theirs = os.path.join(env.tmp, "theirs.bin")
        try:
            driver.new_session({"binary": binary, "args": ["--automation"]})
            driver.set_script_timeout(300000)
            e2e.wait_until(lambda: driver.execute("return document.readyState === 'complete' && !!window.__TARNVALE_IPC__"),
                           30, "the page and its bridge")
            opened = driver.execute_async(CONNECT, sshd.port, user, sshd.user_key)
            if "error" in opened:
                raise RuntimeError(opened["error"])
            for n in range(rounds):
                print(f"round {n + 1}/{rounds}", file=sys.stderr, flush=True)
                for cmd, args in (("sftp_read_file_binary", {"sessionId": opened["id"], "path": path}),
                                  ("sftp_read_local_file_binary", {"path": path})):
                    r = driver.execute_async(READ, cmd, args, digest)
                    if r.get("size") != len(data) or not r.get("same"):
                        raise RuntimeError(f"{cmd} answered {r}")
                    times[cmd].append(r["ms"])
                t_get = run_sftp(sshd, user, path, theirs)
                t_login = run_sftp(sshd, user, path, theirs, login_only=True)
                t_session = sftp_in_session(sshd, user, path, theirs)
                with open(theirs, "rb") as f:
                    if hashlib.sha256(f.read()).hexdigest() != digest:
                        raise RuntimeError("sftp get fetched other bytes")
                os.unlink(theirs)
                peer.append(t_session)
                peer_runs.append(t_get - t_login)
                ours = times["sftp_read_file_binary"][-1]
                print(f"  sftp_read_file_binary {ours:.0f} ms; sftp get in its session {t_session:.0f} ms: "
                      f"{t_session / ours:.2f}x; whole run {t_get:.0f} ms less a login {t_login:.0f} ms: "
                      f"{(t_get - t_login) / ours:.2f}x; load {os.getloadavg()[0]:.1f}",
                      file=sys.stderr, flush=True)
        finally:
            driver.stop()
            sshd.stop()
        for cmd, ms in times.items():
            rate = size_mib / (statistics.median(ms) / 1000)
            print(f"{cmd} of {size_mib} MiB through the window: {spread(ms)}, {rate:.0f} MiB/s")
        for name, theirs_ms in (("in its session", peer), ("less a login", peer_runs)):
            ratios = [p / o for p, o in zip(theirs_ms, times["sftp_read_file_binary"])]
            print(f"sftp get of {size_mib} MiB {name}: {spread(theirs_ms)}; "
                  f"sftp_read_file_binary against it: {' / '.join(f'{r:.2f}' for r in ratios)}x")
    finally:
        env.stop()


if __name__ == "__main__":
    main()
