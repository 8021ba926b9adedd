#!/usr/bin/env python3
"""A loopback HTTP/1.1 file server for the tests, controllable byte by byte.

Serves the files under --root, over HTTPS with --tls CERTIFICATE KEY. Prints "PORT <n>" on stdout once it listens on 127.0.0.1.
Every request target is appended, as received, to --log; every new connection adds a line
"CONNECTION". A JSON file --rules (read again for every request, so a test may change it
while the server runs) maps request paths (decoded, without the leading slash) to a
behaviour that replaces the normal answer:

  {"status": 500, "body": "text"}         answer with that status and body
  {"truncate": 10}                         announce the full length, send 10 bytes, close
  {"reset_after": 10}                      send 10 bytes of the body, then reset (RST);
                                           with "pause": 2, wait that long between
  {"reset": "request"}                     read the request, then reset the connection
                                           without a byte of an answer
  {"reset": "headers"}                     send part of the status line and headers,
                                           then reset
  {"close": "request"}                     read the request, then close the connection
                                           (FIN) without a byte of an answer
  {"stall_after": 10, "seconds": 60}       send 10 bytes, then nothing for that long; the
                                           log gets "CLIENT LEFT <name> <seconds>" when the
                                           client hangs up first, "STALL ENDED <name>" when
                                           the server does; with "until_file": PATH the
                                           stall also ends once PATH exists
  {"redirect": "file:///etc/passwd"}      answer 302 to that location
  {"body_file": "/path"}                  serve that file's bytes instead
  {"endless": true}                        send the file, then more bytes, with no length
                                           and no end, until the client hangs up; every
                                           MiB sent adds a line "SENT <path> <MiB>"
  {"drip": 2, "every": 1}                  announce the full length, then send 2 bytes
                                           every second ("every" is optional) until the
                                           body is complete
  {"delay": 2}                             wait that long before answering (alone, or
                                           before what the other keys of the rule say);
                                           a client that hangs up meanwhile ends it
  {"gate": 8, "seconds": 30}               hold the answer until the server has served 8
                                           requests at once (or, once, for that long: then
                                           the gate stays open), then answer normally,
                                           after "delay" when the rule has one
  {"from_request": 2, ...}                 the rest of the rule holds only from the 2nd
                                           request for that path on; before, the file
  {"no_length": true}                      send the file with no Content-Length, then close
  {"redirect_chain": 10}                   answer 302 to the same path with "?hop=1", that
                                           one to "?hop=2" and so on: 10 redirects in a
                                           row, then the file itself
  {"times": 1, ...}                        the rest of the rule holds only for the first
                                           request for that path; after, the normal answer
  {"range": "ignore"}                      how the normal answer takes a Range header
                                           (bytes=N- or bytes=N-M): by default a 206 with
                                           those bytes (a 416 from beyond the end);
                                           "ignore": 200 with the whole file; "elsewhere":
                                           206 with the whole file as bytes 0-; "refuse":
                                           416; "other_bytes": 206 as asked, with every
                                           byte of the part inverted. It holds whatever
                                           "times" and "from_request" say of the rest

Every request with a Range header adds a line "RANGE <path> <header>" to --log.
Every answer sent whole with its length adds "SERVED <target> <bytes of its body>".

The largest number of requests it has served at once so far is written to the file
named like --log with ".at_once" added, each time it grows.
"""
import argparse
import select
import http.server
import json
import os
import socket
import socketserver
import struct
import sys
import threading
import time
import urllib.parse


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--root", required=True)
    parser.add_argument("--log", required=True)
    parser.add_argument("--rules", default="")
    parser.add_argument("--tls", nargs=2, metavar=("CERTIFICATE", "KEY"),
                        help="serve HTTPS with this certificate and key (PEM)")
    args = parser.parse_args()
    log_lock = threading.Lock()
    # How many requests each path has had.
    seen = {}
    at_once_lock = threading.Lock()
    at_once_grew = threading.Condition(at_once_lock)
    at_once = {"now": 0, "most": 0, "gate_given_up": False}

    def enter_request():
        with at_once_lock:
            at_once["now"] += 1
            if at_once["now"] > at_once["most"]:
                at_once["most"] = at_once["now"]
                # Written beside and renamed, so a reader never sees half a number.
                with open(args.log + ".at_once.new", "w") as out:
                    out.write(str(at_once["most"]))
                os.replace(args.log + ".at_once.new", args.log + ".at_once")
                at_once_grew.notify_all()

    def pass_gate(count, seconds):
        with at_once_lock:
            opened = at_once_grew.wait_for(
                lambda: at_once["most"] >= count or at_once["gate_given_up"], seconds)
            if not opened:
                at_once["gate_given_up"] = True
                at_once_grew.notify_all()

    def leave_request():
        with at_once_lock:
            at_once["now"] -= 1

    def log(line):
        with log_lock, open(args.log, "a", encoding="utf-8", errors="surrogateescape") as out:
            out.write(line + "\n")

    def rules():
        if not args.rules or not os.path.exists(args.rules):
            return {}
        with open(args.rules, encoding="utf-8") as source:
            return json.load(source)

    class Handler(http.server.BaseHTTPRequestHandler):
        protocol_version = "HTTP/1.1"

        def setup(self):
            super().setup()
            log("CONNECTION")

        def log_message(self, *unused):
            pass

        def send_body(self, status, body, length=None, extra_headers=()):
            log("SERVED %s %d" % (self.path, len(body)))
            self.send_response(status)
            self.send_header("Content-Length", str(len(body) if length is None else length))
            for name, value in extra_headers:
                self.send_header(name, value)
            self.end_headers()
            return body

        def reset(self):
            """Ends the connection with a reset and nothing else: SO_LINGER with a zero
            timeout makes the close send an RST. The socket is closed here, with the files
            made from it, so that the server's own shutdown of a finished request sends no
            FIN before it."""
            self.wfile.flush()
            self.connection.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, struct.pack("ii", 1, 0))
            self.close_connection = True
            self.wfile.close()
            self.rfile.close()
            self.connection.close()

        def stall(self, name, seconds, until_file=None):
            # Silent, but watching the connection: a client that gives up closes it.
            started = time.monotonic()
            while True:
                left = seconds - (time.monotonic() - started)
                if left <= 0 or (until_file is not None and os.path.exists(until_file)):
                    log("STALL ENDED %s" % name)
                    return
                readable, _, _ = select.select([self.connection], [], [],
                                               min(left, 1.0 if until_file is None else 0.05))
                if not readable:
                    continue
                try:
                    data = self.connection.recv(4096)
                except OSError:
                    data = b""
                if not data:
                    log("CLIENT LEFT %s %.1f" % (name, time.monotonic() - started))
                    return

        def wait(self, seconds):
            """Waits that long before answering, unless the client hangs up first: a request
            the client has given up no longer counts among those served at once, as its
            connection no longer does on the client's side. False when it hung up."""
            started = time.monotonic()
            while True:
                left = seconds - (time.monotonic() - started)
                if left <= 0:
                    return True
                readable, _, _ = select.select([self.connection], [], [], min(left, 1.0))
                if not readable:
                    continue
                try:
                    data = self.connection.recv(1, socket.MSG_PEEK)
                except ValueError:
                    # A TLS connection cannot be peeked at: wait the time out.
                    time.sleep(left)
                    return True
                except OSError:
                    return False
                if not data:
                    return False
                # Bytes beyond the request: nothing to watch for; wait the time out.
                time.sleep(left)
                return True

        def do_GET(self):
            enter_request()
            try:
                self.answer()
            finally:
                leave_request()

        def send_ranged(self, content, mode):
            """The normal answer for `content`, as `mode` takes the request's Range."""
            asked = self.headers.get("Range")
            first = last = None
            if asked is not None and asked.startswith("bytes=") and "," not in asked:
                start, _, end = asked[len("bytes="):].partition("-")
                if start.isdigit() and (end == "" or end.isdigit()):
                    first = int(start)
                    last = int(end) if end else len(content) - 1
            if first is None or mode == "ignore":
                self.wfile.write(self.send_body(200, content))
                return
            total = len(content)
            if mode == "refuse" or first >= total:
                self.wfile.write(self.send_body(416, b"", extra_headers=[("Content-Range", "bytes */%d" % total)]))
                return
            if mode == "elsewhere":
                first, last = 0, total - 1
            last = min(last, total - 1)
            part = content[first : last + 1]
            if mode == "other_bytes":
                part = bytes(b ^ 0xFF for b in part)
            self.wfile.write(self.send_body(206, part, extra_headers=[
                ("Content-Range", "bytes %d-%d/%d" % (first, last, total))]))

        def answer(self):
            log(self.path)
            name = urllib.parse.unquote(self.path.split("?", 1)[0].lstrip("/"), errors="surrogateescape")
            if self.headers.get("Range") is not None:
                log("RANGE %s %s" % (name, self.headers.get("Range")))
            rule = rules().get(name)
            with log_lock:
                seen[name] = seen.get(name, 0) + 1
                count = seen[name]
            range_mode = rule.get("range", "honour") if rule is not None else "honour"
            if rule is not None and count < rule.get("from_request", 1):
                rule = None
            if rule is not None and count > rule.get("times", count):
                rule = None
            if rule is not None and set(rule) <= {"range", "times", "from_request"}:
                rule = None
            file = os.path.join(args.root, name)
            content = None
            if os.path.isfile(file):
                with open(file, "rb") as source:
                    content = source.read()
            if rule is not None and "gate" in rule:
                pass_gate(rule["gate"], rule.get("seconds", 30))
                if set(rule) <= {"gate", "seconds", "delay"}:
                    if not self.wait(rule.get("delay", 0)):
                        self.close_connection = True
                        return
                    rule = None
            if rule is not None and "delay" in rule:
                if not self.wait(rule["delay"]):
                    self.close_connection = True
                    return
                if len(rule) == 1:
                    rule = None
            if rule is None:
                if content is None:
                    self.wfile.write(self.send_body(404, b"<html>404 Not Found</html>"))
                else:
                    self.send_ranged(content, range_mode)
                return
            if "body_file" in rule:
                with open(rule["body_file"], "rb") as source:
                    content = source.read()
            content = content or b""
            if "status" in rule:
                self.wfile.write(self.send_body(rule["status"], rule.get("body", "").encode()))
            elif "redirect_chain" in rule:
                query = urllib.parse.parse_qs(self.path.split("?", 1)[1] if "?" in self.path else "")
                hop = int(query.get("hop", ["0"])[0])
                if hop < rule["redirect_chain"]:
                    target = self.path.split("?", 1)[0] + "?hop=%d" % (hop + 1)
                    self.wfile.write(self.send_body(302, b"", extra_headers=[("Location", target)]))
                else:
                    self.wfile.write(self.send_body(200, content))
            elif rule.get("no_length"):
                self.send_response(200)
                self.send_header("Connection", "close")
                self.end_headers()
                self.wfile.write(content)
                self.close_connection = True
            elif "redirect" in rule:
                self.wfile.write(self.send_body(302, b"", extra_headers=[("Location", rule["redirect"])]))
            elif "truncate" in rule:
                self.wfile.write(self.send_body(200, content[: rule["truncate"]], length=len(content)))
                self.close_connection = True
            elif "reset_after" in rule:
                self.wfile.write(self.send_body(200, content[: rule["reset_after"]], length=len(content)))
                if "pause" in rule:
                    time.sleep(rule["pause"])
                self.reset()
            elif rule.get("reset") == "request":
                self.reset()
            elif rule.get("close") == "request":
                self.close_connection = True
            elif rule.get("reset") == "headers":
                self.wfile.write(b"HTTP/1.1 200 OK\r\nContent-Length: %d\r\nContent-Ty" % len(content))
                self.reset()
            elif rule.get("endless"):
                self.send_response(200)
                self.send_header("Connection", "close")
                self.end_headers()
                self.close_connection = True
                chunk = content + b"x" * (1 << 20)
                sent = 0
                try:
                    # Ends after 1 GiB all the same, so that a client that fails to
                    # stop cannot fill the disk.
                    while sent < 1024:
                        self.wfile.write(chunk[: 1 << 20])
                        sent += 1
                        log("SENT %s %d" % (self.path, sent))
                        chunk = b"x" * (1 << 20)
                except OSError:
                    pass
            elif "drip" in rule:
                self.wfile.write(self.send_body(200, b"", length=len(content)))
                step = max(1, int(rule["drip"]))
                try:
                    for start in range(0, len(content), step):
                        self.wfile.write(content[start : start + step])
                        self.wfile.flush()
                        if not self.wait(rule.get("every", 1)):
                            break
                except OSError:
                    pass
                self.close_connection = True
            elif "stall_after" in rule:
                self.wfile.write(self.send_body(200, content[: rule["stall_after"]], length=len(content)))
                self.wfile.flush()
                self.stall(name, rule.get("seconds", 3600), rule.get("until_file"))
                self.close_connection = True
            else:
                # body_file alone: a plain answer with the other file's bytes.
                self.wfile.write(self.send_body(200, content))

    class Server(socketserver.ThreadingMixIn, http.server.HTTPServer):
        daemon_threads = True
        allow_reuse_address = True

        def handle_error(self, request, client_address):
            # Clients that hang up early are part of what the tests do; stay quiet.
            pass

    server = Server(("127.0.0.1", 0), Handler)
    if args.tls:
        import ssl
        context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
        context.load_cert_chain(args.tls[0], args.tls[1])
        server.socket = context.wrap_socket(server.socket, server_side=True)
    print("PORT", server.server_address[1], flush=True)
    server.serve_forever()


if __name__ == "__main__":
    sys.exit(main())
