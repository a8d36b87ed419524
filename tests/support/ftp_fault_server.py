#!/usr/bin/python3
"""A scriptable FTP server for tests (pyftpdlib; run with /usr/bin/python3).

Serves one login on 127.0.0.1 with explicit TLS (AUTH TLS) and injects the faults chosen by the
arguments. Writes the port it listens on to --port-file once it accepts connections.

Faults (any combination):
  --drop-after N        close the control connection, without a reply, on the (N+1)-th command
  --421-after N         answer "421" and close on the (N+1)-th command
  --drop-on CMD         close without a reply when the command CMD arrives (repeatable)
  --421-on CMD          answer "421" and close when CMD arrives (repeatable)
  --fault-times K       the command faults above fire K times in all (across connections), then
                        the server behaves (default: every time)
  --refuse-connections  close every new connection before the greeting
  --greeting-421        greet with "421" and close
  --list-file FILE      answer every LIST with the lines of FILE (bytes as they are, CRLF added)
  --mlsd-file FILE      the same for MLSD
  --pasv-address ADDR   name ADDR in PASV replies instead of the listening address
  --drop-data-after N   cut a RETR or STOR data connection after N bytes and answer "426"
  --short-data-after N  end a RETR data connection after N bytes and answer "226" (a short file)
  --refuse-type-a-n     answer "TYPE A N" as pyftpdlib itself does (504), "TYPE A" still works
  --data-delay-ms MS    wait MS milliseconds before each block a RETR sends (a slow server)
  --stall-retr-after N  a RETR data connection sends N bytes, then nothing, and stays open
  --stall-stor          a STOR data connection is never read (it stays open)
  --no-226              a RETR or STOR whose data all moved gets no closing reply
  --max-logins N        refuse every PASS with "530" once N logins have succeeded
  --refuse-on CMD       answer "502" to the command CMD (repeatable)
  --host ADDR           listen on ADDR instead of 127.0.0.1 (e.g. ::1)

Without --refuse-type-a-n the server accepts "TYPE A N" (ASCII, non-print), and it accepts a TLS
handshake on a data connection that starts before the transfer command.
"""

import argparse
import logging
import os
import sys
import time

from pyftpdlib.authorizers import DummyAuthorizer
from pyftpdlib.handlers import DTPHandler, FTPHandler, TLS_DTPHandler, TLS_FTPHandler
from pyftpdlib.servers import FTPServer

FULL_PERMISSIONS = "elradfmwMT"


def read_lines(path):
    if not path:
        return None
    with open(path, "rb") as f:
        data = f.read()
    lines = data.replace(b"\r\n", b"\n").split(b"\n")
    if lines and lines[-1] == b"":
        lines.pop()
    return b"".join(line + b"\r\n" for line in lines)


class FaultState:
    """What the arguments asked for, shared by every connection."""

    def __init__(self, args):
        self.drop_after = args.drop_after
        self.reply_421_after = args.reply_421_after
        self.drop_on = {c.upper() for c in args.drop_on}
        self.reply_421_on = {c.upper() for c in args.reply_421_on}
        self.fault_times = args.fault_times
        self.refuse = args.refuse_connections
        self.greeting_421 = args.greeting_421
        self.list_data = read_lines(args.list_file)
        self.mlsd_data = read_lines(args.mlsd_file)
        self.drop_data_after = args.drop_data_after
        self.short_data_after = args.short_data_after
        self.refuse_type_a_n = args.refuse_type_a_n
        self.data_delay = (args.data_delay_ms or 0) / 1000.0
        self.max_logins = args.max_logins
        self.refuse_on = {c.upper() for c in args.refuse_on}
        self.stall_retr_after = args.stall_retr_after
        self.stall_stor = args.stall_stor
        self.no_226 = args.no_226
        self.logins = 0
        self.data_open = 0

    def take_fault(self):
        if self.fault_times is None:
            return True
        if self.fault_times <= 0:
            return False
        self.fault_times -= 1
        return True


def make_dtp_class(base, state):
    class FaultDTPHandler(base):
        """Cuts a file transfer after the configured number of bytes."""

        def __init__(self, *a, **kw):
            # Every data connection is counted while it is open; the log names the count.
            state.data_open += 1
            self._counted = True
            logging.info("data connections open: %d", state.data_open)
            super().__init__(*a, **kw)

        def _stalled_at(self):
            # Where a file sent by this connection stops (None: it does not).
            if state.stall_retr_after is None or self.receive or self.cmd not in (None, "RETR"):
                return None
            return state.stall_retr_after

        def _limit(self):
            if state.short_data_after is not None and self.cmd == "RETR":
                return state.short_data_after
            if state.drop_data_after is None or self.cmd not in ("RETR", "STOR", "APPE", "STOU"):
                return None
            return state.drop_data_after

        def _abort(self):
            if state.short_data_after is not None and self.cmd == "RETR":
                self._resp = ("226 Transfer complete.", logging.info)
            else:
                self._resp = ("426 Connection closed; transfer aborted.", logging.warning)
            self.close()

        def writable(self):
            stall = self._stalled_at()
            if stall is not None and self.tot_bytes_sent >= stall and not getattr(self, "_ssl_accepting", False):
                return False
            return super().writable()

        def close(self):
            if state.no_226 and self.cmd in ("RETR", "STOR") and self._resp and self._resp[0].startswith("226"):
                self._resp = ()
            if getattr(self, "_counted", False):
                self._counted = False
                state.data_open -= 1
            super().close()

        def readable(self):
            if state.stall_stor and self.receive and not getattr(self, "_ssl_accepting", False):
                return False
            # A client may open the TLS handshake of a data connection before it sends the transfer
            # command; pyftpdlib would take those bytes for a hang-up and close the connection.
            if getattr(self, "_ssl_accepting", False):
                return True
            return super().readable()

        def use_sendfile(self):
            if (state.drop_data_after is not None or state.short_data_after is not None or state.data_delay
                    or state.stall_retr_after is not None or state.no_226):
                return False
            return super().use_sendfile()

        def send(self, data):
            if state.data_delay and self.cmd == "RETR":
                time.sleep(state.data_delay)
            stall = self._stalled_at()
            if stall is not None:
                left = stall - self.tot_bytes_sent
                return super().send(data[:left]) if left > 0 else 0
            limit = self._limit()
            if limit is None:
                return super().send(data)
            left = limit - self.tot_bytes_sent
            if left <= 0:
                self._abort()
                return 0
            sent = super().send(data[:left])
            if self.tot_bytes_sent >= limit:
                self._abort()
            return sent

        # The I/O loop calls handle_read_event (pyftpdlib binds it to its own handle_read, and its
        # TLS handler wraps it), so the cut is checked there.
        def handle_read_event(self):
            super().handle_read_event()
            limit = self._limit()
            if limit is not None and self.receive and not self._closed and self.tot_bytes_received >= limit:
                self._abort()

    return FaultDTPHandler


def make_handler_class(base, state):
    class FaultHandler(base):
        commands_seen = 0

        def handle(self):
            if state.refuse:
                self.close()
                return
            if state.greeting_421:
                self.respond("421 Service not available, closing control connection.")
                self.close_when_done()
                return
            super().handle()

        def pre_process_command(self, line, cmd, arg):
            self.commands_seen += 1
            n = self.commands_seen - 1  # commands answered before this one
            drop = (state.drop_after is not None and n >= state.drop_after) or cmd in state.drop_on
            reply_421 = (state.reply_421_after is not None and n >= state.reply_421_after) or cmd in state.reply_421_on
            if (drop or reply_421) and state.take_fault():
                if drop:
                    self.close()
                else:
                    self.respond("421 Service not available, closing control connection.")
                    self.close_when_done()
                return
            if cmd in state.refuse_on:
                self.respond("502 Command not implemented.")
                return
            if cmd == "PASS" and self.logins_exhausted():
                self.respond("530 Too many logins.")
                return
            super().pre_process_command(line, cmd, arg)

        def logins_exhausted(self):
            return state.max_logins is not None and state.logins >= state.max_logins

        def on_login(self, username):
            state.logins += 1
            super().on_login(username)

        def push_dtp_data(self, data, isproducer=False, file=None, cmd=None):
            # On a data connection already open pyftpdlib names the command only after the first
            # block went out; the cut faults must see it from the first block on.
            if self.data_channel is not None:
                self.data_channel.cmd = cmd
            return super().push_dtp_data(data, isproducer, file, cmd)

        def ftp_TYPE(self, line):
            # "A N" is ASCII with the non-print format control, the default form of type A.
            if line.upper().split() == ["A", "N"] and not state.refuse_type_a_n:
                line = "A"
            super().ftp_TYPE(line)

        def ftp_LIST(self, path):
            if state.list_data is None:
                return super().ftp_LIST(path)
            self.push_dtp_data(state.list_data, cmd="LIST")
            return path

        def ftp_MLSD(self, path):
            if state.mlsd_data is None:
                return super().ftp_MLSD(path)
            self.push_dtp_data(state.mlsd_data, cmd="MLSD")
            return path

    return FaultHandler


def main():
    p = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    p.add_argument("--root", required=True, help="folder the login sees as its home (shown as /)")
    p.add_argument("--user", required=True)
    p.add_argument("--password", required=True)
    p.add_argument("--port", type=int, default=0, help="port on 127.0.0.1 (0: any free port)")
    p.add_argument("--port-file", required=True, help="where the listening port is written")
    p.add_argument("--cert", help="PEM certificate chain; without it the server speaks plain FTP only")
    p.add_argument("--key", help="PEM private key of --cert")
    p.add_argument("--require-tls", action="store_true", help="refuse login and data without TLS")
    p.add_argument("--drop-after", type=int)
    p.add_argument("--421-after", dest="reply_421_after", type=int)
    p.add_argument("--drop-on", action="append", default=[], metavar="CMD")
    p.add_argument("--421-on", dest="reply_421_on", action="append", default=[], metavar="CMD")
    p.add_argument("--fault-times", type=int)
    p.add_argument("--refuse-connections", action="store_true")
    p.add_argument("--greeting-421", action="store_true")
    p.add_argument("--list-file")
    p.add_argument("--mlsd-file")
    p.add_argument("--pasv-address")
    p.add_argument("--drop-data-after", type=int, metavar="BYTES")
    p.add_argument("--short-data-after", type=int, metavar="BYTES")
    p.add_argument("--refuse-type-a-n", action="store_true")
    p.add_argument("--data-delay-ms", type=int, metavar="MS")
    p.add_argument("--max-logins", type=int, metavar="N")
    p.add_argument("--refuse-on", action="append", default=[], metavar="CMD")
    p.add_argument("--stall-retr-after", type=int, metavar="BYTES")
    p.add_argument("--stall-stor", action="store_true")
    p.add_argument("--no-226", action="store_true")
    p.add_argument("--host", default="127.0.0.1")
    p.add_argument("--verbose", action="store_true")
    args = p.parse_args()

    logging.basicConfig(level=logging.DEBUG if args.verbose else logging.INFO, stream=sys.stderr,
                        format="%(asctime)s %(levelname)s %(message)s")
    state = FaultState(args)

    authorizer = DummyAuthorizer()
    authorizer.add_user(args.user, args.password, args.root, perm=FULL_PERMISSIONS)

    if args.cert:
        from OpenSSL import SSL

        handler = make_handler_class(TLS_FTPHandler, state)
        handler.dtp_handler = make_dtp_class(TLS_DTPHandler, state)
        ctx = SSL.Context(SSL.TLS_SERVER_METHOD)
        ctx.set_min_proto_version(SSL.TLS1_2_VERSION)
        ctx.use_certificate_chain_file(args.cert)
        ctx.use_privatekey_file(args.key or args.cert)
        handler.ssl_context = ctx
        handler.certfile = args.cert
        handler.keyfile = args.key or args.cert
        handler.tls_control_required = args.require_tls
        handler.tls_data_required = args.require_tls
    else:
        handler = make_handler_class(FTPHandler, state)
        handler.dtp_handler = make_dtp_class(DTPHandler, state)
    handler.authorizer = authorizer
    handler.banner = "Test server ready."
    handler.masquerade_address = args.pasv_address
    handler.permit_foreign_addresses = False

    server = FTPServer((args.host, args.port), handler)
    port = server.socket.getsockname()[1]
    tmp = args.port_file + ".tmp"
    with open(tmp, "w") as f:
        f.write("%d\n" % port)
    os.rename(tmp, args.port_file)
    server.serve_forever(handle_exit=True)


if __name__ == "__main__":
    main()
