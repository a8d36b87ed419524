#!/usr/bin/python3
"""Relay between an SFTP client (stdin/stdout) and a real sftp-server that delays or drops the
replies to chosen request types, can report other limits, and logs every request.

Usable as the program of `Subsystem sftp` or as the child of a pipe transport:
  sftp_slow_proxy.py --server /usr/lib/openssh/sftp-server [--delay REALPATH=5] [--drop STAT]
                     [--no-version] [--limits-packet 32768] [--fail-write 10] [--fail SETSTAT]
                     [--log FILE] [-- server args...]
--fail-write N answers the N-th WRITE (from 1) with a FAILURE status without passing it on (the
writes after it still land: a hole); --fail TYPE answers every request of that type so.
Log lines: "REQ <TYPE> <packet length>[ <path>]" for each client request (the length prefix included;
the path for requests that name one).
"""
import argparse
import heapq
import os
import struct
import subprocess
import sys
import threading
import time

TYPES = {1: "INIT", 2: "VERSION", 3: "OPEN", 4: "CLOSE", 5: "READ", 6: "WRITE", 7: "LSTAT", 8: "FSTAT",
         9: "SETSTAT", 10: "FSETSTAT", 11: "OPENDIR", 12: "READDIR", 13: "REMOVE", 14: "MKDIR", 15: "RMDIR",
         16: "REALPATH", 17: "STAT", 18: "RENAME", 19: "READLINK", 20: "SYMLINK", 200: "EXTENDED"}


PATH_TYPES = {"OPEN", "LSTAT", "SETSTAT", "OPENDIR", "REMOVE", "MKDIR", "RMDIR", "REALPATH", "STAT", "RENAME",
              "READLINK"}


def read_exact(f, n):
    buf = b""
    while len(buf) < n:
        chunk = f.read(n - len(buf))
        if not chunk:
            return None
        buf += chunk
    return buf


def read_packet(f):
    head = read_exact(f, 4)
    if head is None:
        return None
    (length,) = struct.unpack(">I", head)
    body = read_exact(f, length)
    if body is None:
        return None
    return head + body


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--server", default="/usr/lib/openssh/sftp-server")
    ap.add_argument("--delay", action="append", default=[], help="TYPE=SECONDS")
    ap.add_argument("--drop", action="append", default=[], help="TYPE")
    ap.add_argument("--no-version", action="store_true")
    ap.add_argument("--limits-packet", type=int, default=0)
    ap.add_argument("--fail-write", type=int, default=0)
    ap.add_argument("--fail", action="append", default=[], help="TYPE")
    ap.add_argument("--log", default="")
    ap.add_argument("server_args", nargs="*")
    a = ap.parse_args()
    delays = {}
    for d in a.delay:
        name, secs = d.split("=")
        delays[name] = float(secs)
    drops = set(a.drop)
    fails = set(a.fail)
    writes_seen = [0]

    server = subprocess.Popen([a.server] + a.server_args, stdin=subprocess.PIPE, stdout=subprocess.PIPE, bufsize=0)
    cin = os.fdopen(0, "rb", buffering=0)
    cout = os.fdopen(1, "wb", buffering=0)
    log = open(a.log, "a", buffering=1) if a.log else None
    id_types = {}
    limits_ids = set()
    lock = threading.Lock()
    cv = threading.Condition(lock)
    queue = []
    seq = [0]
    done = [False]

    def schedule(when, data):
        with cv:
            seq[0] += 1
            heapq.heappush(queue, (when, seq[0], data))
            cv.notify()

    def writer():
        while True:
            with cv:
                while True:
                    if queue and queue[0][0] <= time.monotonic():
                        _, _, data = heapq.heappop(queue)
                        break
                    if done[0] and not queue:
                        return
                    cv.wait(None if not queue else max(0.0, queue[0][0] - time.monotonic()))
            try:
                cout.write(data)
            except OSError:
                return

    def client_to_server():
        while True:
            pkt = read_packet(cin)
            if pkt is None:
                break
            ptype = pkt[4]
            name = TYPES.get(ptype, str(ptype))
            if ptype != 1 and len(pkt) >= 9:
                (rid,) = struct.unpack(">I", pkt[5:9])
                with lock:
                    id_types[rid] = name
                if ptype == 200 and len(pkt) >= 13:
                    (nlen,) = struct.unpack(">I", pkt[9:13])
                    if pkt[13:13 + nlen] == b"limits@openssh.com":
                        with lock:
                            limits_ids.add(rid)
            if log:
                path = ""
                if name in PATH_TYPES and len(pkt) >= 13:
                    (plen,) = struct.unpack(">I", pkt[9:13])
                    path = " " + pkt[13:13 + plen].decode("utf-8", "replace")
                log.write("REQ %s %d%s\n" % (name, len(pkt), path))
            refuse = name in fails
            if name == "WRITE":
                writes_seen[0] += 1
                refuse = refuse or writes_seen[0] == a.fail_write
            if refuse and ptype != 1 and len(pkt) >= 9:
                with lock:
                    id_types.pop(rid, None)
                msg = b"Failure"
                body = struct.pack(">BIII", 101, rid, 4, len(msg)) + msg + struct.pack(">I", 0)
                schedule(time.monotonic(), struct.pack(">I", len(body)) + body)
                continue
            try:
                server.stdin.write(pkt)
            except OSError:
                break
        try:
            server.stdin.close()
        except OSError:
            pass

    def server_to_client():
        while True:
            pkt = read_packet(server.stdout)
            if pkt is None:
                break
            ptype = pkt[4]
            if ptype == 2:
                if a.no_version:
                    continue
                schedule(time.monotonic(), pkt)
                continue
            (rid,) = struct.unpack(">I", pkt[5:9])
            with lock:
                name = id_types.pop(rid, "")
                is_limits = rid in limits_ids
                limits_ids.discard(rid)
            if is_limits and a.limits_packet and ptype == 201:
                p = a.limits_packet
                body = struct.pack(">BIQQQQ", 201, rid, p, p - 1024, p - 1024, 64)
                pkt = struct.pack(">I", len(body)) + body
            if name in drops:
                continue
            schedule(time.monotonic() + delays.get(name, 0.0), pkt)
        with cv:
            done[0] = True
            cv.notify()

    threads = [threading.Thread(target=f, daemon=True) for f in (client_to_server, server_to_client)]
    w = threading.Thread(target=writer, daemon=True)
    for t in threads:
        t.start()
    w.start()
    threads[0].join()
    # Client gone: stop the server and leave.
    try:
        server.wait(timeout=2)
    except subprocess.TimeoutExpired:
        server.kill()
    os._exit(0)


if __name__ == "__main__":
    main()
