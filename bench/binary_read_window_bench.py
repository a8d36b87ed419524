#!/usr/bin/python3
"""Whole-file byte reads through the real window's bridge.

Under Xvfb, driven by WebKitWebDriver, the page opens an SSH session to sshd and times, from the
call to the resolved promise, `sftp_read_file_binary` of a random file of SIZE MiB and
`sftp_read_local_file_binary` of the same file; each answer is checked byte for byte in the page
(outside the timing) and turned into a Blob as the quick look does.

usage: bench/binary_read_window_bench.py BINARY [size_mib=20] [rounds=5]
"""

import hashlib
import os
import pwd
import statistics
import sys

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
        finally:
            driver.stop()
            sshd.stop()
        for cmd, ms in times.items():
            rate = size_mib / (statistics.median(ms) / 1000)
            print(f"{cmd} of {size_mib} MiB through the window: {spread(ms)}, {rate:.0f} MiB/s")
    finally:
        env.stop()


if __name__ == "__main__":
    main()
