#!/usr/bin/env python3
"""A loopback release folder for update tests.

Serves the files below --root over plain HTTP on 127.0.0.1 (the folder that
scripts/make-release.sh lays out: <platform>/version.json and the program files), counts
the requests, and misbehaves on demand. It stops by itself after --lifetime seconds.

    release_server.py --root DIR [--port 0] [--port-file FILE] [--lifetime 600]

Prints "PORT <n>" on its first output line once it listens (and writes the number to
--port-file when given). Control paths (not counted, GET or POST):

    /__count                          {"total": n, "paths": {"/windows/version.json": k, ...}}
    /__fail?path=P&status=500[&times=N]   answer P with that status (N times, or always)
    /__cut?path=P&bytes=N[&times=N]       announce P's full length, send N bytes, close
    /__stall?path=P&seconds=S[&times=N]   wait S seconds before answering P
    /__reset                          forget the rules and the counts
    /__stop                           shut down
"""

import argparse
import json
import os
import posixpath
import sys
import threading
import urllib.parse
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer

from serve import serve_until_stopped

state_lock = threading.Lock()
counts = {}
rules = {}  # path -> {"kind": "fail"|"cut"|"stall", "value": int|float, "times": int|None}
stop_event = threading.Event()


def take_rule(path):
    """The rule for a path, used up once when it has a count."""
    with state_lock:
        rule = rules.get(path)
        if rule is None:
            return None
        if rule["times"] is not None:
            rule["times"] -= 1
            if rule["times"] <= 0:
                del rules[path]
        return dict(rule)


class Handler(BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"
    server_version = "release-server"
    sys_version = ""

    def log_message(self, fmt, *args):  # quiet unless asked
        if self.server.verbose:
            sys.stderr.write("release_server: " + (fmt % args) + "\n")

    def answer(self, status, body, content_type="application/json"):
        data = body.encode() if isinstance(body, str) else body
        self.send_response(status)
        self.send_header("Content-Type", content_type)
        self.send_header("Content-Length", str(len(data)))
        self.send_header("Connection", "close")
        self.end_headers()
        if self.command != "HEAD":
            self.wfile.write(data)
        self.close_connection = True

    def control(self, name, query):
        q = {k: v[-1] for k, v in urllib.parse.parse_qs(query).items()}
        times = int(q["times"]) if "times" in q else None
        if name == "count":
            with state_lock:
                body = {"total": sum(counts.values()), "paths": dict(sorted(counts.items()))}
            return self.answer(200, json.dumps(body))
        if name == "reset":
            with state_lock:
                counts.clear()
                rules.clear()
            return self.answer(200, '{"ok": true}')
        if name == "stop":
            self.answer(200, '{"ok": true}')
            stop_event.set()
            return None
        kinds = {"fail": ("status", int), "cut": ("bytes", int), "stall": ("seconds", float)}
        if name in kinds and "path" in q:
            key, conv = kinds[name]
            try:
                value = conv(q[key])
            except (KeyError, ValueError):
                return self.answer(400, '{"error": "missing or bad %s"}' % key)
            with state_lock:
                rules[q["path"]] = {"kind": name, "value": value, "times": times}
            return self.answer(200, '{"ok": true}')
        return self.answer(400, '{"error": "unknown control request"}')

    def handle_any(self):
        url = urllib.parse.urlsplit(self.path)
        if url.path.startswith("/__"):
            return self.control(url.path[3:], url.query)
        path = urllib.parse.unquote(url.path)
        with state_lock:
            counts[path] = counts.get(path, 0) + 1
        rule = take_rule(path)
        if rule and rule["kind"] == "stall":
            if stop_event.wait(rule["value"]):
                return None
        if rule and rule["kind"] == "fail":
            return self.answer(rule["value"], "release server failure\n", "text/plain")

        clean = posixpath.normpath(path)
        if clean.startswith("..") or "/../" in clean + "/" or "\\" in path:
            return self.answer(404, "not found\n", "text/plain")
        full = os.path.join(self.server.root, clean.lstrip("/"))
        if not os.path.realpath(full).startswith(self.server.root + os.sep) or not os.path.isfile(full):
            return self.answer(404, "not found\n", "text/plain")
        with open(full, "rb") as f:
            data = f.read()
        ctype = "application/json" if full.endswith(".json") else "application/octet-stream"
        if rule and rule["kind"] == "cut":
            self.send_response(200)
            self.send_header("Content-Type", ctype)
            self.send_header("Content-Length", str(len(data)))
            self.send_header("Connection", "close")
            self.end_headers()
            if self.command != "HEAD":
                self.wfile.write(data[: max(0, min(rule["value"], len(data)))])
                self.wfile.flush()
            self.close_connection = True
            return None
        return self.answer(200, data, ctype)

    def do_GET(self):
        self.handle_any()

    def do_HEAD(self):
        self.handle_any()

    def do_POST(self):
        length = int(self.headers.get("Content-Length") or 0)
        if length:
            self.rfile.read(length)
        self.handle_any()


def main():
    ap = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument("--root", required=True, help="folder to serve")
    ap.add_argument("--port", type=int, default=0, help="port on 127.0.0.1 (0: any free one)")
    ap.add_argument("--port-file", help="write the port number to this file")
    ap.add_argument("--lifetime", type=float, default=600, help="seconds until it stops by itself")
    ap.add_argument("--verbose", action="store_true", help="log requests on standard error")
    args = ap.parse_args()

    server = ThreadingHTTPServer(("127.0.0.1", args.port), Handler)
    server.daemon_threads = True
    server.root = os.path.realpath(args.root)
    server.verbose = args.verbose

    def serve():
        thread = threading.Thread(target=server.serve_forever, daemon=True)
        thread.start()
        stop_event.wait(args.lifetime)
        stop_event.set()
        server.shutdown()
        thread.join()
        server.server_close()

    port = server.server_address[1]
    return serve_until_stopped(port=port, port_file=args.port_file, banner="PORT %d" % port, serve=serve,
                               stop=stop_event.set)


if __name__ == "__main__":
    sys.exit(main())
