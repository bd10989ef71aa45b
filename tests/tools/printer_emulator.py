#!/usr/bin/env python3
"""A network printer for tests: a loopback TCP listener (port 9100 style, "socket"
protocol) that keeps the bytes of every connection as one job file.

Each connection is read to its end (the peer's EOF) and then closed by the emulator;
the CUPS socket backend waits for that close before it reports the job as printed.
The bytes are stored as job-0001.bin, job-0002.bin, ... in the job folder, in the
order the connections were accepted. A file appears only when its connection is over
(it is written beside and renamed), so a reader never sees half a job.

Fault modes, for tests of the paths that handle a failing printer:
  --close-after N    close a connection after N bytes (the rest is not read)
  --reset            end a faulty connection with a TCP reset instead of a close
  --refuse           close a faulty connection at once, reading nothing
  --faulty K         apply the fault to the first K connections only (default: all)

The emulator stops by itself after --idle seconds without a connection (default 120)
or --max-time seconds in all (default 900), and on SIGTERM or SIGINT.

Command line:
  printer_emulator.py --dir JOBS [--port N] [--port-file FILE] [fault options]
prints "listening on 127.0.0.1:PORT" once it accepts connections.

As a module:
  with PrinterEmulator(jobs_dir) as emu:   # in-process, on a thread of its own
      ... emu.port ...
      emu.wait_for_jobs(1)
      emu.jobs()  -> list of bytes
"""

from __future__ import annotations

import argparse
import os
import socket
import struct
import sys
import threading
import time
from pathlib import Path

from serve import ServesInBackground, serve_until_stopped

HOST = "127.0.0.1"


class PrinterEmulator(ServesInBackground):
    """Accepts connections on 127.0.0.1 and stores each one's bytes as a job file."""

    def __init__(self, jobs_dir, port=0, *, close_after=None, reset=False, refuse=False,
                 faulty=None, idle=120.0, max_time=900.0):
        self.jobs_dir = Path(jobs_dir)
        self.jobs_dir.mkdir(parents=True, exist_ok=True)
        self.close_after = close_after
        self.reset = reset
        self.refuse = refuse
        self.faulty = faulty
        self.idle = idle
        self.max_time = max_time
        self._sock = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
        self._sock.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
        self._sock.bind((HOST, port))
        self._sock.listen(16)
        self._sock.settimeout(0.2)
        self.port = self._sock.getsockname()[1]
        self._lock = threading.Lock()
        self._count = 0          # connections accepted
        self._stored = 0         # job files written
        self._active = 0         # connections being read
        self.stopping = threading.Event()
        self._thread = None
        self._workers = []

    # --- running ---------------------------------------------------------------

    def serve(self):
        """Accepts connections until stopped or a time limit passes."""
        started = time.monotonic()
        last = started
        try:
            while not self.stopping.is_set():
                now = time.monotonic()
                with self._lock:
                    busy = self._active > 0
                if busy:
                    last = now
                if now - started > self.max_time or now - last > self.idle:
                    break
                try:
                    conn, _ = self._sock.accept()
                except socket.timeout:
                    continue
                except OSError:
                    break
                last = time.monotonic()
                with self._lock:
                    self._count += 1
                    number = self._count
                    self._active += 1
                t = threading.Thread(target=self._handle, args=(conn, number), daemon=True)
                self._workers.append(t)
                t.start()
        finally:
            self._sock.close()
            for t in self._workers:
                t.join(timeout=5)


    # --- one connection ----------------------------------------------------------

    def _is_faulty(self, number):
        if self.close_after is None and not self.reset and not self.refuse:
            return False
        return self.faulty is None or number <= self.faulty

    def _handle(self, conn, number):
        data = bytearray()
        try:
            conn.settimeout(self.idle)
            faulty = self._is_faulty(number)
            if faulty and self.refuse:
                data = None
            else:
                limit = self.close_after if faulty else None
                while limit is None or len(data) < limit:
                    want = 65536 if limit is None else min(65536, limit - len(data))
                    chunk = conn.recv(want)
                    if not chunk:
                        break
                    data += chunk
            if faulty and self.reset:
                conn.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, struct.pack("ii", 1, 0))
        except OSError:
            pass
        finally:
            try:
                conn.close()
            except OSError:
                pass
            if data is not None:
                self._store(number, bytes(data))
            with self._lock:
                self._active -= 1

    def _store(self, number, data):
        path = self.jobs_dir / f"job-{number:04d}.bin"
        part = path.with_suffix(".part")
        part.write_bytes(data)
        os.replace(part, path)
        with self._lock:
            self._stored += 1

    # --- reading the jobs ----------------------------------------------------------

    def job_files(self):
        return job_files(self.jobs_dir)

    def jobs(self):
        return jobs(self.jobs_dir)

    def wait_for_jobs(self, count, timeout=30.0):
        return wait_for_jobs(self.jobs_dir, count, timeout)


def job_files(jobs_dir):
    """The finished job files of a folder, in arrival order."""
    return sorted(Path(jobs_dir).glob("job-*.bin"))


def jobs(jobs_dir):
    """The bytes of every finished job of a folder, in arrival order."""
    return [p.read_bytes() for p in job_files(jobs_dir)]


def wait_for_jobs(jobs_dir, count, timeout=30.0):
    """Waits until the folder holds at least `count` jobs; returns their bytes.
    Raises TimeoutError with what arrived when they do not come in time."""
    deadline = time.monotonic() + timeout
    while True:
        found = jobs(jobs_dir)
        if len(found) >= count:
            return found
        if time.monotonic() > deadline:
            raise TimeoutError(f"{len(found)} of {count} jobs arrived in {jobs_dir}")
        time.sleep(0.05)


def main(argv=None):
    ap = argparse.ArgumentParser(description="Loopback raw printer that stores each connection as a job file.")
    ap.add_argument("--dir", required=True, help="folder for job-NNNN.bin files")
    ap.add_argument("--port", type=int, default=0, help="port to listen on (0: any free one)")
    ap.add_argument("--port-file", help="write the port to this file once listening")
    ap.add_argument("--close-after", type=int, help="fault: close a connection after N bytes")
    ap.add_argument("--reset", action="store_true", help="fault: end connections with a TCP reset")
    ap.add_argument("--refuse", action="store_true", help="fault: close connections at once")
    ap.add_argument("--faulty", type=int, help="apply the fault to the first K connections only")
    ap.add_argument("--idle", type=float, default=120.0, help="stop after this many idle seconds")
    ap.add_argument("--max-time", type=float, default=900.0, help="stop after this many seconds")
    args = ap.parse_args(argv)

    emu = PrinterEmulator(args.dir, args.port, close_after=args.close_after, reset=args.reset,
                          refuse=args.refuse, faulty=args.faulty, idle=args.idle,
                          max_time=args.max_time)

    return serve_until_stopped(port=emu.port, port_file=args.port_file,
                               banner=f"listening on {HOST}:{emu.port}", serve=emu.serve,
                               stop=emu.stopping.set)


if __name__ == "__main__":
    sys.exit(main())
