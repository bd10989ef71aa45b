#!/usr/bin/env python3
"""A loopback stand-in for PostHog's batch ingestion API (POST /batch/ with
{"api_key": ..., "batch": [...]}). It records every request and, on demand, answers
500 (or another status) a number of times, answers 429 with a Retry-After header, or
hangs without answering. Listens on 127.0.0.1 only and stops by itself.

    from posthog_standin import Standin
    with Standin(port=18932) as ph:             # port 0: a free one
        ...
        ph.wait_for_events(lambda e: e["event"] == "POS_AGENT_BOOT", timeout=30)
        ph.events("POS_AGENT_BOOT")            # the batch items, in arrival order
        ph.requests                            # every request: method, path, headers, body
        ph.set_faults(fail=3, status=500)      # the next 3 batches are refused with 500
        ph.set_faults(hang=True)               # requests get no answer until stop()

Command line (prints each received event as one JSON line):

    posthog_standin.py [--port 18932] [--fail N] [--status 500] [--retry-after S]
                       [--hang] [--max-time 600]
"""

from __future__ import annotations

import argparse
import json
import sys
import threading
import time
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer

from serve import serve_until_stopped

HOST = "127.0.0.1"
DEFAULT_PORT = 18932


class _Handler(BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"  # answers "Expect: 100-continue"

    def log_message(self, fmt, *args):  # quiet
        pass

    def _body(self):
        n = int(self.headers.get("Content-Length") or 0)
        return self.rfile.read(n) if n > 0 else b""

    def _answer(self, status, payload, headers=()):
        data = json.dumps(payload).encode()
        self.send_response(status)
        self.send_header("Content-Type", "application/json")
        self.send_header("Content-Length", str(len(data)))
        for k, v in headers:
            self.send_header(k, v)
        self.send_header("Connection", "close")
        self.end_headers()
        self.wfile.write(data)
        self.close_connection = True

    def do_GET(self):
        owner = self.server.owner
        if self.path == "/_requests":
            self._answer(200, owner.snapshot())
        else:
            self._answer(404, {"error": "not found"})

    def do_POST(self):
        owner = self.server.owner
        body = self._body()
        outcome = owner.record(self.command, self.path, dict(self.headers.items()), body)
        kind = outcome[0]
        if kind == "hang":
            owner.stopping.wait(owner.hang_seconds)
            self.close_connection = True
            return
        if kind == "fail":
            _, status, retry_after = outcome
            headers = [("Retry-After", str(retry_after))] if retry_after is not None else []
            self._answer(status, {"type": "server_error", "detail": "stand-in fault"}, headers)
            return
        if self.path.rstrip("/") != "/batch":
            self._answer(404, {"error": "not found"})
            return
        try:
            doc = json.loads(body)
            if not isinstance(doc, dict) or not doc.get("api_key") or not isinstance(doc.get("batch"), list):
                raise ValueError("api_key and batch are required")
        except ValueError as e:
            self._answer(400, {"type": "validation_error", "detail": str(e)})
            return
        self._answer(200, {"status": "Ok"})


class Standin:
    def __init__(self, port=DEFAULT_PORT, *, fail=0, status=500, retry_after=None, hang=False,
                 max_time=900.0, hang_seconds=120.0):
        self.requests = []      # dicts: method, path, headers, body (bytes), json (or None), answer
        self.stopping = threading.Event()
        self.max_time = max_time
        self.hang_seconds = hang_seconds
        self._lock = threading.Lock()
        self._changed = threading.Condition(self._lock)
        self.set_faults(fail=fail, status=status, retry_after=retry_after, hang=hang)
        self._httpd = ThreadingHTTPServer((HOST, port), _Handler)
        self._httpd.daemon_threads = True
        self._httpd.owner = self
        self.port = self._httpd.server_address[1]
        self.url = f"http://{HOST}:{self.port}"
        self._thread = None
        self._watch = None

    # --- faults --------------------------------------------------------------------

    def set_faults(self, *, fail=0, status=500, retry_after=None, hang=False):
        """The next `fail` POSTs are answered with `status` (and Retry-After when given);
        with hang, every POST waits without an answer until stop()."""
        with getattr(self, "_lock", threading.Lock()):
            self._fail = int(fail)
            self._status = int(status)
            self._retry_after = retry_after
            self._hang = bool(hang)

    def record(self, method, path, headers, body):
        try:
            doc = json.loads(body) if body else None
        except ValueError:
            doc = None
        with self._lock:
            if self._hang:
                answer = ("hang",)
            elif self._fail > 0:
                self._fail -= 1
                answer = ("fail", self._status, self._retry_after)
            else:
                answer = ("ok",)
            self.requests.append({"method": method, "path": path, "headers": headers, "body": body,
                                  "json": doc, "answer": answer[0] if answer[0] != "fail" else self._status,
                                  "time": time.monotonic()})
            self._changed.notify_all()
        return answer

    # --- what arrived ----------------------------------------------------------------

    def delivered_requests(self):
        """Requests that were answered with success."""
        with self._lock:
            return [r for r in self.requests if r["answer"] == "ok"]

    def events(self, name=None, delivered_only=True):
        """The batch items of the requests (only of successful ones unless told), in order."""
        with self._lock:
            reqs = [r for r in self.requests if (r["answer"] == "ok" or not delivered_only)]
        out = []
        for r in reqs:
            doc = r["json"]
            if isinstance(doc, dict):
                for item in doc.get("batch") or []:
                    if name is None or item.get("event") == name:
                        out.append(item)
        return out

    def wait_for_events(self, pred=None, count=1, timeout=30.0):
        """Waits until at least `count` delivered events satisfy `pred`; returns them."""
        deadline = time.monotonic() + timeout
        while True:
            found = [e for e in self.events() if pred is None or pred(e)]
            if len(found) >= count:
                return found
            left = deadline - time.monotonic()
            if left <= 0:
                return found
            with self._lock:
                self._changed.wait(min(left, 0.5))

    def wait_for_requests(self, count, timeout=30.0):
        deadline = time.monotonic() + timeout
        with self._lock:
            while len(self.requests) < count:
                left = deadline - time.monotonic()
                if left <= 0:
                    break
                self._changed.wait(left)
            return list(self.requests)

    def snapshot(self):
        with self._lock:
            return [{"method": r["method"], "path": r["path"], "answer": r["answer"], "json": r["json"]}
                    for r in self.requests]

    # --- lifecycle -------------------------------------------------------------------

    def _watchdog(self):
        if not self.stopping.wait(self.max_time):
            self.stop()

    def start(self):
        self._thread = threading.Thread(target=self._httpd.serve_forever, kwargs={"poll_interval": 0.1},
                                        daemon=True)
        self._thread.start()
        self._watch = threading.Thread(target=self._watchdog, daemon=True)
        self._watch.start()
        return self

    def stop(self):
        if self.stopping.is_set():
            return
        self.stopping.set()
        threading.Thread(target=self._httpd.shutdown, daemon=True).start()
        if self._thread is not None and self._thread is not threading.current_thread():
            self._thread.join(timeout=5)
        self._httpd.server_close()

    def __enter__(self):
        return self.start()

    def __exit__(self, *exc):
        self.stop()


def main():
    ap = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    ap.add_argument("--port", type=int, default=DEFAULT_PORT)
    ap.add_argument("--fail", type=int, default=0, help="refuse this many batches first")
    ap.add_argument("--status", type=int, default=500, help="status of a refused batch")
    ap.add_argument("--retry-after", type=int, default=None, help="Retry-After of a refused batch")
    ap.add_argument("--hang", action="store_true", help="never answer")
    ap.add_argument("--max-time", type=float, default=600.0, help="stop after this many seconds")
    a = ap.parse_args()
    with Standin(a.port, fail=a.fail, status=a.status, retry_after=a.retry_after, hang=a.hang,
                 max_time=a.max_time) as s:
        def show_events():
            shown = 0
            while not s.stopping.is_set():
                evs = s.events(delivered_only=False)
                for e in evs[shown:]:
                    print(json.dumps(e), flush=True)
                shown = len(evs)
                s.stopping.wait(0.2)

        return serve_until_stopped(port=s.port, port_file=None, banner=f"listening on {s.url}",
                                   serve=show_events, stop=s.stopping.set)


if __name__ == "__main__":
    sys.exit(main())
