"""Local HTTPS update service for the updater tests (standard library and the openssl CLI only).

Usage: update_service.py <folder>. Creates in <folder> a test CA (ca.pem), a server certificate
for 127.0.0.1 and localhost, an Ed25519 signing key (sign.key) and its raw public key in base64
(public_key.txt), serves HTTPS on a free port of 127.0.0.1 and prints "PORT <n>" on stdout. Beside
it runs a plain HTTP proxy that only tunnels (CONNECT) on another free port ("PROXY <n>"); each
tunnel it opens is a line "<host:port>" of <folder>/proxy.log.

Routes (the first path segment picks the behaviour):
  /204/...                204 No Content
  /status/<n>/...         that status, empty body
  /json/<name>/...        200 with the body of <folder>/replies/<name>.json
  /slow/<seconds>/...     accepts and sends nothing for that long
  /files/<name>           <folder>/files/<name>; query: chunk=<bytes>, delay=<ms> between chunks,
                          truncate=<bytes> (announce the full size, send that many, close),
                          nolength=1 (no Content-Length; the end of the body is the close)
  /redirect/...?to=<url>  302 with Location <url>
  /loop/...               302 with Location pointing back at itself
"""

import http.server
import os
import select
import socket
import ssl
import subprocess
import sys
import threading
import time
import urllib.parse

ROOT = sys.argv[1]


def openssl(*args):
    subprocess.run(["openssl", *args], check=True, cwd=ROOT, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)


def make_keys():
    with open(os.path.join(ROOT, "server.ext"), "w") as f:
        f.write("subjectAltName=IP:127.0.0.1,DNS:localhost\nbasicConstraints=CA:FALSE\n")
    openssl("req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes",
            "-keyout", "ca.key", "-out", "ca.pem", "-days", "2", "-subj", "/CN=Tarnvale Test CA",
            "-addext", "basicConstraints=critical,CA:TRUE", "-addext", "keyUsage=critical,keyCertSign")
    openssl("req", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes",
            "-keyout", "server.key", "-out", "server.csr", "-subj", "/CN=127.0.0.1")
    openssl("x509", "-req", "-in", "server.csr", "-CA", "ca.pem", "-CAkey", "ca.key", "-CAcreateserial",
            "-out", "server.pem", "-days", "2", "-extfile", "server.ext")
    openssl("genpkey", "-algorithm", "ed25519", "-out", "sign.key")
    der = subprocess.run(["openssl", "pkey", "-in", "sign.key", "-pubout", "-outform", "DER"], check=True,
                         cwd=ROOT, capture_output=True).stdout
    import base64
    with open(os.path.join(ROOT, "public_key.txt"), "w") as f:
        f.write(base64.b64encode(der[-32:]).decode())


class Handler(http.server.BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"

    def log_message(self, fmt, *args):
        with open(os.path.join(ROOT, "requests.log"), "a") as f:
            f.write("%s %s\n" % (self.path, self.headers.get("User-Agent", "")))

    def head_only(self, status, headers=()):
        self.send_response(status)
        for k, v in headers:
            self.send_header(k, v)
        self.send_header("Content-Length", "0")
        self.send_header("Connection", "close")
        self.end_headers()

    def do_GET(self):
        url = urllib.parse.urlsplit(self.path)
        query = dict(urllib.parse.parse_qsl(url.query))
        parts = [p for p in url.path.split("/") if p]
        kind = parts[0] if parts else ""
        if kind == "204":
            self.send_response(204)
            self.send_header("Connection", "close")
            self.end_headers()
        elif kind == "status":
            self.head_only(int(parts[1]))
        elif kind == "json":
            with open(os.path.join(ROOT, "replies", parts[1] + ".json"), "rb") as f:
                body = f.read()
            self.send_response(200)
            self.send_header("Content-Type", "application/json")
            self.send_header("Content-Length", str(len(body)))
            self.send_header("Connection", "close")
            self.end_headers()
            self.wfile.write(body)
        elif kind == "slow":
            time.sleep(float(parts[1]))
        elif kind == "redirect":
            self.head_only(302, [("Location", query["to"])])
        elif kind == "loop":
            self.head_only(302, [("Location", self.path)])
        elif kind == "files":
            self.send_file(os.path.join(ROOT, "files", parts[1]), query)
        else:
            self.head_only(404)

    def send_file(self, path, query):
        try:
            with open(path, "rb") as f:
                body = f.read()
        except OSError:
            self.head_only(404)
            return
        self.send_response(200)
        self.send_header("Content-Type", "application/octet-stream")
        if query.get("nolength") != "1":
            self.send_header("Content-Length", str(len(body)))
        self.send_header("Connection", "close")
        self.end_headers()
        if "truncate" in query:
            body = body[: int(query["truncate"])]
        chunk = int(query.get("chunk", "65536"))
        delay = float(query.get("delay", "0")) / 1000.0
        for i in range(0, len(body), chunk):
            try:
                self.wfile.write(body[i:i + chunk])
                self.wfile.flush()
            except OSError:
                return
            if delay:
                time.sleep(delay)
        self.close_connection = True


class TunnelHandler(http.server.BaseHTTPRequestHandler):
    """CONNECT only: answers "200 Connection established" (with a header, as real proxies do) and
    relays bytes both ways until either side closes."""

    protocol_version = "HTTP/1.1"

    def log_message(self, *args):
        pass

    def do_CONNECT(self):
        host, _, port = self.path.rpartition(":")
        try:
            upstream = socket.create_connection((host, int(port)), timeout=10)
        except OSError:
            self.send_error(502)
            return
        with open(os.path.join(ROOT, "proxy.log"), "a") as log:
            log.write(self.path + "\n")
        self.send_response(200, "Connection established")
        self.send_header("Proxy-Agent", "tunnel-fixture")
        self.end_headers()
        self.wfile.flush()
        ends = [self.connection, upstream]
        try:
            while True:
                ready, _, _ = select.select(ends, [], [], 30)
                if not ready:
                    break
                for r in ready:
                    data = r.recv(65536)
                    if not data:
                        return
                    (upstream if r is self.connection else self.connection).sendall(data)
        except OSError:
            pass
        finally:
            upstream.close()
            self.close_connection = True


def main():
    os.makedirs(os.path.join(ROOT, "files"), exist_ok=True)
    os.makedirs(os.path.join(ROOT, "replies"), exist_ok=True)
    make_keys()
    server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), Handler)
    server.daemon_threads = True
    ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
    ctx.load_cert_chain(os.path.join(ROOT, "server.pem"), os.path.join(ROOT, "server.key"))
    server.socket = ctx.wrap_socket(server.socket, server_side=True)
    proxy = http.server.ThreadingHTTPServer(("127.0.0.1", 0), TunnelHandler)
    proxy.daemon_threads = True
    threading.Thread(target=proxy.serve_forever, daemon=True).start()
    print("PROXY %d" % proxy.server_address[1], flush=True)
    print("PORT %d" % server.server_address[1], flush=True)
    server.serve_forever()


if __name__ == "__main__":
    main()
