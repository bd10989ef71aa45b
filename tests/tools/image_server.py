#!/usr/bin/env python3
"""A loopback HTTP server that serves a folder of fixtures (the images a print request
names), with faults on request, for tests of the download path.

A fault is chosen per request with the query parameter "fault" (or for every request
with --fault):
  reset         read the request, then drop the connection with a TCP reset
  stall         read the request and answer nothing until the client gives up
  stall_body    send the headers and half the body, then nothing more
  truncated     announce the full Content-Length, send half the body, close
  endless       200 with no Content-Length and a body that never ends
  404           always "404 Not Found"
  404once       "404 Not Found" the first time this path is asked for with this
                fault, then the file
  500           "500 Internal Server Error"
  503           "503 Service Unavailable"
  503once       "503 Service Unavailable" the first time this path is asked for with
                this fault, then the file
  redirect      "302 Found" to the same path without the fault
  redirect_file "302 Found" to file:///etc/passwd
  redirect_to   "302 Found" to the URL in the query parameter "to"
A missing file is a plain 404. Paths cannot leave the folder. The server listens on
127.0.0.1 unless told another address (a test's own network namespace).

Every request is recorded (method, path, query, headers) and can be read back:
GET /_requests answers them as JSON, and the module object keeps them in .requests.

Stops by itself after --idle seconds without a request (default 300) or --max-time
seconds in all (default 900), and on SIGTERM or SIGINT.

Command line:
  image_server.py --dir FIXTURES [--port N] [--port-file FILE] [--fault MODE]
prints "serving on http://127.0.0.1:PORT/" once it accepts connections.

As a module:
  with ImageServer(folder) as srv:
      url = srv.url("receipt.png", fault="404once")
      ... srv.requests ...
"""

from __future__ import annotations

import argparse
import json
import mimetypes
import socket
import struct
import sys
import threading
import time
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer
from pathlib import Path
from urllib.parse import parse_qs, quote, urlsplit

from serve import ServesInBackground, serve_until_stopped

HOST = "127.0.0.1"
FAULTS = {"reset", "stall", "stall_body", "truncated", "endless", "404", "404once", "500", "503",
          "503once", "redirect", "redirect_file", "redirect_to"}


class _Handler(BaseHTTPRequestHandler):
    server_version = "QueltaImageServer/1"
    protocol_version = "HTTP/1.1"

    def log_message(self, fmt, *args):
        if self.server.owner.verbose:
            sys.stderr.write("image_server: " + (fmt % args) + "\n")

    def do_HEAD(self):
        self._serve(head=True)

    def do_GET(self):
        self._serve(head=False)

    # --- helpers -------------------------------------------------------------------

    def _send_simple(self, status, body=b"", extra=None):
        self.send_response(status)
        self.send_header("Content-Type", "text/plain; charset=utf-8")
        self.send_header("Content-Length", str(len(body)))
        for k, v in (extra or {}).items():
            self.send_header(k, v)
        self.end_headers()
        self.wfile.write(body)

    def _file(self, path):
        root = self.server.owner.root
        target = (root / path.lstrip("/")).resolve()
        if root not in target.parents and target != root:
            return None
        return target if target.is_file() else None

    def _stall(self):
        owner = self.server.owner
        deadline = time.monotonic() + owner.stall_seconds
        while time.monotonic() < deadline and not owner.stopping.is_set():
            time.sleep(0.05)

    # --- one request ----------------------------------------------------------------

    def _serve(self, head):
        owner = self.server.owner
        parts = urlsplit(self.path)
        query = parse_qs(parts.query)
        fault = (query.get("fault") or [owner.fault])[0]
        owner._record(self.command, parts.path, parts.query, dict(self.headers.items()))
        owner.touch()

        if parts.path == "/_requests":
            body = json.dumps(owner.requests).encode()
            self.send_response(200)
            self.send_header("Content-Type", "application/json")
            self.send_header("Content-Length", str(len(body)))
            self.end_headers()
            self.wfile.write(body)
            return

        if fault and fault not in FAULTS:
            self._send_simple(400, f"unknown fault {fault}\n".encode())
            return
        if fault == "reset":
            self.close_connection = True
            self.connection.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, struct.pack("ii", 1, 0))
            self.connection.close()
            return
        if fault == "stall":
            self.close_connection = True
            self._stall()
            return
        if fault == "404":
            self._send_simple(404, b"404 page not found\n")
            return
        if fault == "404once" and owner._first_time(parts.path):
            self._send_simple(404, b"404 page not found\n")
            return
        if fault == "500":
            self._send_simple(500, b"internal error\n")
            return
        if fault == "503" or (fault == "503once" and owner._first_time(parts.path)):
            self._send_simple(503, b"busy\n")
            return
        if fault == "redirect_to":
            self._send_simple(302, b"", {"Location": (query.get("to") or [""])[0]})
            return
        if fault == "redirect":
            self._send_simple(302, b"", {"Location": quote(parts.path)})
            return
        if fault == "redirect_file":
            self._send_simple(302, b"", {"Location": "file:///etc/passwd"})
            return

        target = self._file(parts.path)
        if target is None:
            self._send_simple(404, b"404 page not found\n")
            return
        data = target.read_bytes()
        ctype = mimetypes.guess_type(target.name)[0] or "application/octet-stream"

        if fault == "endless":
            self.close_connection = True
            self.send_response(200)
            self.send_header("Content-Type", ctype)
            self.send_header("Connection", "close")
            self.end_headers()
            if head:
                return
            try:
                self.wfile.write(data)
                chunk = b"\0" * 65536
                sent = 0
                while not owner.stopping.is_set() and sent < owner.endless_limit:
                    self.wfile.write(chunk)
                    sent += len(chunk)
            except OSError:
                pass
            return

        self.send_response(200)
        self.send_header("Content-Type", ctype)
        self.send_header("Content-Length", str(len(data)))
        if fault in ("truncated", "stall_body"):
            self.send_header("Connection", "close")
            self.close_connection = True
        self.end_headers()
        if head:
            return
        if fault == "truncated":
            self.wfile.write(data[: len(data) // 2])
            return
        if fault == "stall_body":
            self.wfile.write(data[: len(data) // 2])
            self.wfile.flush()
            self._stall()
            return
        self.wfile.write(data)


class ImageServer(ServesInBackground):
    def __init__(self, root, port=0, *, fault=None, idle=300.0, max_time=900.0, stall_seconds=120.0,
                 endless_limit=4 << 30, verbose=False, host=HOST):
        self.root = Path(root).resolve()
        self.host = host
        self.fault = fault
        self.idle = idle
        self.max_time = max_time
        self.stall_seconds = stall_seconds
        self.endless_limit = endless_limit
        self.verbose = verbose
        self.requests = []
        self.stopping = threading.Event()
        self._seen = set()
        self._lock = threading.Lock()
        self._last = time.monotonic()
        self._httpd = ThreadingHTTPServer((host, port), _Handler)
        self._httpd.daemon_threads = True
        self._httpd.owner = self
        self.port = self._httpd.server_address[1]
        self._thread = None
        self._watch = None

    def url(self, path, fault=None, **params):
        u = f"http://{self.host}:{self.port}/{quote(path.lstrip('/'))}"
        query = ([("fault", fault)] if fault else []) + list(params.items())
        return u + ("?" + "&".join(f"{k}={quote(v, safe='')}" for k, v in query) if query else "")

    def touch(self):
        self._last = time.monotonic()

    def _record(self, method, path, query, headers):
        with self._lock:
            self.requests.append({"method": method, "path": path, "query": query, "headers": headers})

    def _first_time(self, path):
        with self._lock:
            if path in self._seen:
                return False
            self._seen.add(path)
            return True

    def _watchdog(self):
        started = time.monotonic()
        while not self.stopping.wait(0.2):
            now = time.monotonic()
            if now - started > self.max_time or now - self._last > self.idle:
                self.stopping.set()
        self._httpd.shutdown()

    def serve(self):
        self._watch = threading.Thread(target=self._watchdog, daemon=True)
        self._watch.start()
        try:
            self._httpd.serve_forever(poll_interval=0.1)
        finally:
            self._httpd.server_close()



def main(argv=None):
    ap = argparse.ArgumentParser(description="Loopback HTTP server for image fixtures, with faults.")
    ap.add_argument("--dir", required=True, help="folder of fixtures to serve")
    ap.add_argument("--port", type=int, default=0)
    ap.add_argument("--port-file", help="write the port to this file once listening")
    ap.add_argument("--fault", choices=sorted(FAULTS), help="fault for every request")
    ap.add_argument("--idle", type=float, default=300.0)
    ap.add_argument("--max-time", type=float, default=900.0)
    ap.add_argument("--stall-seconds", type=float, default=120.0)
    ap.add_argument("--verbose", action="store_true")
    args = ap.parse_args(argv)
    srv = ImageServer(args.dir, args.port, fault=args.fault, idle=args.idle, max_time=args.max_time,
                      stall_seconds=args.stall_seconds, verbose=args.verbose)

    return serve_until_stopped(port=srv.port, port_file=args.port_file,
                               banner=f"serving on http://{HOST}:{srv.port}/", serve=srv.serve,
                               stop=srv.stopping.set)


if __name__ == "__main__":
    sys.exit(main())
