#!/usr/bin/env python3
"""A network printer for tests: a loopback TCP listener (port 9100 style, "socket"
protocol) that keeps the bytes of every connection as one job file.

Each connection is read to its end (the peer's EOF) and then closed by the emulator;
the CUPS socket backend waits for that close before it reports the job as printed.
The bytes are stored as job-0001.bin, job-0002.bin, ... in the job folder, in the
order the connections' first bytes arrived (numbering goes on after the files already
in the folder, so a second emulator on the same folder adds to them). A file appears
complete (it is written beside and renamed) before its connection is closed, so once
the sender has seen the close the job is there, and a reader never sees half a job.

A connection that ends without sending a byte is a probe (a client checking that the
printer answers), not a job: it leaves no file and does not count for --faulty.

Fault modes, for tests of the paths that handle a failing printer:
  --close-after N    close a connection after N bytes (the rest is not read)
  --reset            end a faulty connection with a TCP reset instead of a close
  --refuse           close a faulty connection once its first byte arrived, reading nothing
  --stall            accept a faulty connection and never read from it; it stays open
                     until the peer closes it or the emulator stops (no job file); a
                     NUL status byte goes to the peer twice a second
  --faulty K         apply the fault to the first K jobs only (default: all)
  --slow SECONDS     a healthy printer that waits this long after a job's first byte
                     before it reads and completes the job

Every connection leaves a line in the emulator's record (.events, and on standard
output from the command line): "probe", "job N BYTES", "refused N", "stalled N",
"stall-ended N".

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
      emu.wait_for_event("stalled")    # a faulty connection is being held
  A printer that goes away and comes back: stop() the emulator, later start a new one
  with the same port and folder (PrinterEmulator(jobs_dir, port=old.port)).
"""

from __future__ import annotations

import argparse
import os
import select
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
                 stall=False, faulty=None, slow=None, idle=120.0, max_time=900.0, echo=False):
        self.jobs_dir = Path(jobs_dir)
        self.jobs_dir.mkdir(parents=True, exist_ok=True)
        self.close_after = close_after
        self.reset = reset
        self.refuse = refuse
        self.stall = stall
        self.faulty = faulty
        self.slow = slow
        self.echo = echo         # print each event line (the command line's record)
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
        self._jobs = 0           # connections that sent a byte (numbered jobs)
        self._first_number = _last_number(self.jobs_dir)
        self._stored = 0         # job files written
        self._active = 0         # connections being read
        self._changed = threading.Condition(self._lock)
        self.events = []         # one line per connection, see the module's text
        self.stored_at = []      # time.monotonic() at which each job file was complete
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
                    self._active += 1
                t = threading.Thread(target=self._handle, args=(conn,), daemon=True)
                self._workers.append(t)
                t.start()
        finally:
            self._sock.close()
            self.stopping.set()   # held and waiting connections end too
            for t in self._workers:
                t.join(timeout=5)


    # --- one connection ----------------------------------------------------------

    def _is_faulty(self, number):
        if self.close_after is None and not self.reset and not self.refuse and not self.stall:
            return False
        return self.faulty is None or number <= self.faulty

    def _event(self, text):
        with self._lock:
            self.events.append(text)
            self._changed.notify_all()
        if self.echo:
            print(text, flush=True)

    def _first_byte(self, conn):
        """Waits for the connection's first byte without taking it: True when one came,
        False when the peer ended the connection first (a probe) or the emulator stops."""
        while not self.stopping.is_set():
            try:
                return conn.recv(1, socket.MSG_PEEK) != b""
            except socket.timeout:
                continue
            except OSError:      # reset before a byte came: a probe too
                return False
        return False

    def _hold(self, conn):
        """Keeps a connection open without reading it until the peer has closed it or the
        emulator stops. A sender that has finished only shuts its side down and waits for
        the printer, which is no end: so the emulator sends a status byte (NUL) twice a
        second, and a peer that has really closed answers it with a reset."""
        poller = select.poll()
        poller.register(conn, select.POLLHUP | select.POLLERR)
        next_status = time.monotonic() + 0.5
        while not self.stopping.is_set():
            if poller.poll(100):
                return
            if time.monotonic() >= next_status:
                next_status += 0.5
                try:
                    conn.send(b"\0", socket.MSG_DONTWAIT | socket.MSG_NOSIGNAL)
                except BlockingIOError:
                    pass
                except OSError:
                    return

    def _handle(self, conn):
        data = None
        number = 0
        complete = False
        try:
            conn.settimeout(0.2)
            if not self._first_byte(conn):
                if not self.stopping.is_set():
                    self._event("probe")
                return
            with self._lock:
                self._jobs += 1
                number = self._first_number + self._jobs
            faulty = self._is_faulty(number - self._first_number)
            if faulty and self.refuse:
                self._event(f"refused {number}")
                return
            if faulty and self.stall:
                self._event(f"stalled {number}")
                self._hold(conn)
                self._event(f"stall-ended {number}")
                return
            if not faulty and self.slow:
                self.stopping.wait(self.slow)
            conn.settimeout(self.idle)
            data = bytearray()
            limit = self.close_after if faulty else None
            while limit is None or len(data) < limit:
                want = 65536 if limit is None else min(65536, limit - len(data))
                chunk = conn.recv(want)
                if not chunk:
                    complete = True
                    break
                data += chunk
            if faulty and self.reset:
                conn.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, struct.pack("ii", 1, 0))
            if complete:
                # The whole job is there before the sender sees the close.
                self._store(number, bytes(data))
        except OSError:
            pass
        finally:
            try:
                conn.close()
            except OSError:
                pass
            if data is not None and not complete:
                self._store(number, bytes(data))
            with self._lock:
                self._active -= 1
                self._changed.notify_all()

    def _store(self, number, data):
        path = self.jobs_dir / f"job-{number:04d}.bin"
        part = path.with_suffix(".part")
        part.write_bytes(data)
        os.replace(part, path)
        with self._lock:
            self._stored += 1
            self.stored_at.append(time.monotonic())
        self._event(f"job {number} {len(data)}")

    # --- what happened ---------------------------------------------------------------

    def count(self, kind):
        """How many connections so far left an event of this kind ("probe", "job",
        "refused", "stalled", "stall-ended")."""
        with self._lock:
            return sum(1 for e in self.events if e.split()[0] == kind)

    def wait_for_event(self, kind, count=1, timeout=30.0):
        """Waits until `count` events of the kind happened; False when they did not in time."""
        deadline = time.monotonic() + timeout
        with self._lock:
            while sum(1 for e in self.events if e.split()[0] == kind) < count:
                left = deadline - time.monotonic()
                if left <= 0:
                    return False
                self._changed.wait(left)
        return True

    # --- reading the jobs ----------------------------------------------------------

    def job_files(self):
        return job_files(self.jobs_dir)

    def jobs(self):
        return jobs(self.jobs_dir)

    def wait_for_jobs(self, count, timeout=30.0):
        return wait_for_jobs(self.jobs_dir, count, timeout)


def _last_number(jobs_dir):
    """The highest job number among the files of a folder (0 when there are none)."""
    files = job_files(jobs_dir)
    return int(files[-1].stem.split("-")[1]) if files else 0


def job_files(jobs_dir):
    """The finished job files of a folder, in arrival order."""
    return sorted(Path(jobs_dir).glob("job-*.bin"))


def jobs(jobs_dir):
    """The bytes of every finished job of a folder, in arrival order."""
    return [p.read_bytes() for p in job_files(jobs_dir)]


def expect_no_jobs(jobs_dir, already, seconds):
    """Watches the folder for `seconds`: True when it still holds only `already` jobs at
    the end (a deliberate observation window: something that must not happen)."""
    deadline = time.monotonic() + seconds
    while time.monotonic() < deadline:
        if len(job_files(jobs_dir)) > already:
            return False
        time.sleep(0.1)
    return len(job_files(jobs_dir)) <= already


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
    ap.add_argument("--refuse", action="store_true", help="fault: close connections at their first byte")
    ap.add_argument("--stall", action="store_true", help="fault: hold connections open, never read")
    ap.add_argument("--faulty", type=int, help="apply the fault to the first K jobs only")
    ap.add_argument("--slow", type=float, help="wait this many seconds before reading each job")
    ap.add_argument("--idle", type=float, default=120.0, help="stop after this many idle seconds")
    ap.add_argument("--max-time", type=float, default=900.0, help="stop after this many seconds")
    args = ap.parse_args(argv)

    emu = PrinterEmulator(args.dir, args.port, close_after=args.close_after, reset=args.reset,
                          refuse=args.refuse, stall=args.stall, faulty=args.faulty, slow=args.slow,
                          idle=args.idle, max_time=args.max_time, echo=True)

    return serve_until_stopped(port=emu.port, port_file=args.port_file,
                               banner=f"listening on {HOST}:{emu.port}", serve=emu.serve,
                               stop=emu.stopping.set)


if __name__ == "__main__":
    sys.exit(main())
