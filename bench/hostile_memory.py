#!/usr/bin/env python3
"""Memory of the agent under a hostile print client: `--clients` requests at once, each of
`--images` tall receipt images (576 x 32768 dots, the largest a receipt may be), printed
on the preview printer, while the agent's resident memory is sampled every 0.1 s. Then
one normal receipt, timed. Prints the peak resident memory (VmHWM), the answers by
status and how long each part took.

    unshare -n sh -c 'ip link set lo up && bench/hostile_memory.py --agent build/src/app/quelta-printer'

Port 9020 on loopback is the run's alone: run it in a network namespace of its own (as
above) when anything else may use the port.
"""

from __future__ import annotations

import argparse
import collections
import http.server
import json
import struct
import sys
import threading
import time
import zlib
from pathlib import Path

sys.path.insert(0, str(Path(__file__).resolve().parent.parent / "tests" / "e2e"))

from agent import Agent  # noqa: E402


def png(width, height):
    """A grey 8-bit PNG with a band of text-like dots every 24 rows, the rest white."""
    white = b"\x00" + b"\xff" * width
    inked = b"\x00" + bytes((0 if (x // 3) % 2 else 255) for x in range(width))
    raw = b"".join(inked if y % 24 < 3 else white for y in range(height))

    def chunk(kind, data):
        return struct.pack(">I", len(data)) + kind + data + struct.pack(">I", zlib.crc32(kind + data) & 0xFFFFFFFF)

    return (b"\x89PNG\r\n\x1a\n" + chunk(b"IHDR", struct.pack(">IIBBBBB", width, height, 8, 0, 0, 0, 0)) +
            chunk(b"IDAT", zlib.compress(raw, 9)) + chunk(b"IEND", b""))


def serve(files):
    class Handler(http.server.BaseHTTPRequestHandler):
        def do_GET(self):
            body = files.get(self.path.lstrip("/"))
            if body is None:
                self.send_error(404)
                return
            self.send_response(200)
            self.send_header("Content-Type", "image/png")
            self.send_header("Content-Length", str(len(body)))
            self.end_headers()
            self.wfile.write(body)

        def log_message(self, *args):
            pass

    server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), Handler)
    server.daemon_threads = True
    threading.Thread(target=server.serve_forever, daemon=True).start()
    return server


def status_kb(pid, key):
    for line in Path(f"/proc/{pid}/status").read_text().splitlines():
        if line.startswith(key + ":"):
            return int(line.split()[1])
    return 0


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--agent", required=True)
    parser.add_argument("--clients", type=int, default=20)
    parser.add_argument("--images", type=int, default=50)
    args = parser.parse_args()

    server = serve({"tall.png": png(576, 32768), "receipt.png": png(576, 1200)})
    base = f"http://127.0.0.1:{server.server_address[1]}/"
    config = {"printers": {"kitchen": {"printer_name": "preview:", "paper_size": "K80"}}}
    agent = Agent(args.agent, config=config).start()
    try:
        pid = agent.proc.pid
        answers = collections.Counter()
        done = threading.Event()
        peak_rss = [0]

        def sample():
            while not done.is_set():
                peak_rss[0] = max(peak_rss[0], status_kb(pid, "VmRSS"))
                done.wait(0.1)

        def hostile():
            body = {"printer_type": "kitchen", "image_urls": [base + "tall.png"] * args.images,
                    "bill_migration_state": "migrated", "bill_width_mm": 80}
            try:
                status, data = agent.request("POST", "/print", body=json.dumps(body),
                                             headers={"Content-Type": "application/json"}, timeout=600)
                answers[(status, json.loads(data).get("error", "printed"))] += 1
            except Exception as e:  # noqa: BLE001 - a dropped connection is a figure too
                answers[("no answer", type(e).__name__)] += 1

        sampler = threading.Thread(target=sample)
        sampler.start()
        start = time.monotonic()
        clients = [threading.Thread(target=hostile) for _ in range(args.clients)]
        for c in clients:
            c.start()
        for c in clients:
            c.join()
        flood = time.monotonic() - start
        normal_start = time.monotonic()
        status, data = agent.post_json("/print", {"printer_type": "kitchen", "image_urls": [base + "receipt.png"],
                                                  "bill_migration_state": "migrated"})
        normal = time.monotonic() - normal_start
        done.set()
        sampler.join()
        print(f"{args.clients} requests of {args.images} images of 576 x 32768 in {flood:.1f} s; "
              f"peak RSS sampled {peak_rss[0] / 1024:.0f} MiB, VmHWM {status_kb(pid, 'VmHWM') / 1024:.0f} MiB")
        for (code, what), count in sorted(answers.items(), key=str):
            print(f"  {count} x {code} {what}")
        print(f"then a normal receipt: {status} {data} in {normal * 1000:.0f} ms; agent alive: {agent.alive()}")
    finally:
        agent.stop()
        server.shutdown()


if __name__ == "__main__":
    main()
