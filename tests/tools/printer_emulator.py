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
  --close-after N    close a connection after N job bytes (the rest is not read); its
                     receive buffer is small (--buffer), so a large job cannot all
                     be waiting in the connection when it closes
  --reset            end a faulty connection with a TCP reset instead of a close
  --refuse           close a faulty connection once its first byte arrived, reading nothing
  --stall            accept a faulty connection and never read from it; it stays open
                     until the peer closes it or the emulator stops (no job file); a
                     NUL status byte goes to the peer twice a second
  --hold             read a faulty connection's whole job to the peer's EOF and keep the
                     connection open without printing it (paper out with the job in the
                     printer's buffer): "held N BYTES"; the job prints (its file is
                     written and the connection closed) once released, emu.release() or
                     SIGUSR1 from the command line, one held job per release, even if
                     the peer has gone meanwhile; held jobs never released never print
  --faulty K         apply the fault to the first K jobs only (default: all)
  --slow SECONDS     a healthy printer that waits this long after a job's first byte
                     before it reads and completes the job

Status (--status MODE): the printer answers the real-time status requests wherever
they come in the stream, at once, one byte each, as the mode says:
  ESC/POS, DLE EOT n (10 04 01 .. 10 04 04), answer bytes for n = 1 / 2 / 3 / 4:
    ready         12 12 12 12
    near-end      12 12 12 1E   paper near its end (bits 2,3 of n=4)
    paper-end     1A 32 12 72   offline; paper end stop; paper end (bits 5,6 of n=4)
    cover-open    1A 16 12 12   offline; cover open
    paper-feed    1A 1A 12 12   offline; paper being fed by the feed button
    drawer-open   16 12 12 12   drawer kick-out connector pin 3 high
    offline       1A 12 12 12   offline and nothing else said
    cutter-error  1A 52 1A 12   offline; error occurred; auto-cutter error
    error         1A 52 3A 12   offline; error occurred; auto-cutter and unrecoverable error
    recoverable-error 1A 52 52 12  offline; error occurred; automatically recoverable error
                  (the head too hot: it prints once it has cooled)
  TSPL, ESC ! ? (1B 21 3F), one answer byte:
    label-ready 00, label-head-open 01, label-jam 02, label-out 04 (out of paper),
    label-ribbon-out 08, label-paused 10, label-printing 20, label-cover-open 40, label-error 80
  silent        a printer that answers no status request at all
A receipt mode answers only DLE EOT, a label mode only ESC ! ?. Modes join with "+"
(their answer bytes OR'ed): "drawer-open+near-end". emu.set_status(mode) changes the
mode at any time, between jobs or while a connection waits; set_status(None) is the
printer without status answers; set_status("ready", on_job="paper-end") is a printer
whose paper runs out during the next job (the mode changes at its first byte). In status mode the status requests at the very start
of a connection (before its first job byte) and at its very end (just before the EOF)
are not part of the stored job, so a job file holds exactly the job that was written;
requests in the middle of a job are answered and stored as they came. A connection of
status requests only is a "query", not a job (no file, no job number, not --faulty).
Without --status nothing is answered and every byte is stored, as before.

The printer serves one connection at a time, like a network printer: the next
connection is taken from the listen backlog only once the current one has ended (a
stalled connection holds the printer too). A port that refuses connections is simply
no emulator on it; a printer that closes half way is --close-after.

A printer shared by several computers (two tills and one kitchen printer), and how it
behaves while it serves one of them:
  --shared wait      the others' connections wait in the listen backlog, unanswered,
                     until the current one has ended (what every emulator does)
  --shared refuse    the others' connections are refused: the printer stops listening
                     while it serves one (connections already waiting are reset), and
                     listens again on the same port once it has ended
  --host ADDRESS     listen on this address instead of 127.0.0.1 (another computer
                     reaches it there, say from a network namespace of its own)

A real printer's pace, for tests of the agent's patience:
  --print-speed MM   read jobs only as fast as the printer prints: MM millimetres of
                     receipt per second, each millimetre 576 bytes (the raster of an 80 mm
                     receipt at 8 dots per mm); what the printer holds unprinted is at
                     most --buffer BYTES (default 4096), and the connection's receive
                     buffer is as small, so the sender sees the printer's pace; a job
                     file is stored once its last byte has been printed
  --answer-delay S   each status answer goes S seconds after its request came (a printer
                     that is slow to answer, over Wi-Fi or busy)
  --asb              automatic status back: an ESC/POS printer with it enabled (GS a)
                     sends 4-byte status blocks of its own (10 00 00 00 here: first byte
                     0xx1xx00b, the others 0xx0xxxxb); one goes before every answer to a
                     DLE EOT request, so the sender must tell them from the answers

Every connection leaves a line in the emulator's record (.events, and on standard
output from the command line): "probe", "query", "job N BYTES", "refused N",
"stalled N", "stall-ended N", "held N BYTES". Each status request seen is in .requests as
(connection count, request bytes, answer byte or None).

The emulator stops by itself after --idle seconds without a connection (default 120)
or --max-time seconds in all (default 900), and on SIGTERM or SIGINT.

Command line:
  printer_emulator.py --dir JOBS [--port N] [--port-file FILE] [--status MODE] [fault options]
                      [--shared wait|refuse] [--host ADDRESS] [--print-speed MM [--buffer BYTES]]
                      [--answer-delay S] [--asb]
prints "listening on ADDRESS:PORT" once it accepts connections.

As a module:
  with PrinterEmulator(jobs_dir) as emu:   # in-process, on a thread of its own
      ... emu.port ...
      emu.wait_for_jobs(1)
      emu.jobs()  -> list of bytes
      emu.wait_for_event("stalled")    # a faulty connection is being held
  with PrinterEmulator(jobs_dir, hold=True, faulty=1) as emu:
      emu.wait_for_event("held")       # the whole job is in the printer, not printed
      emu.release()                    # now it prints
  with PrinterEmulator(jobs_dir, status="ready") as emu:
      emu.set_status("paper-end")      # the next answer says so
  PrinterEmulator(jobs_dir, status="ready", shared="refuse", print_speed=100, answer_delay=0.6,
                  asb=True, host="198.18.1.1")
  emu.stored_at, emu.received_at       # when each job file was complete, and when its
                                       # last byte had come (before any status exchange
                                       # after it and the sender's EOF)
  A printer that goes away and comes back: stop() the emulator, later start a new one
  with the same port and folder (PrinterEmulator(jobs_dir, port=old.port)).
"""

from __future__ import annotations

import argparse
import os
import re
import select
import signal
import socket
import struct
import sys
import threading
import time
from pathlib import Path

from serve import ServesInBackground, serve_until_stopped

HOST = "127.0.0.1"

DLE_EOT = [bytes([0x10, 0x04, n]) for n in (1, 2, 3, 4)]
TSPL_STATUS = b"\x1b!?"
REQUESTS = DLE_EOT + [TSPL_STATUS]
ASB_BLOCK = bytes([0x10, 0x00, 0x00, 0x00])  # automatic status back: online, nothing wrong
BYTES_PER_MM = 576                           # an 80 mm receipt's raster, 8 dots per mm
SHARED_MODES = ("wait", "refuse")
_REQUEST = re.compile(b"|".join(re.escape(r) for r in REQUESTS))


def _escpos(n1, n2, n3, n4):
    return dict(zip(DLE_EOT, (n1, n2, n3, n4)))


# The answers of each status mode: request bytes -> answer byte (see the module's text).
STATUS_MODES = {
    "ready": _escpos(0x12, 0x12, 0x12, 0x12),
    "near-end": _escpos(0x12, 0x12, 0x12, 0x1E),
    "paper-end": _escpos(0x1A, 0x32, 0x12, 0x72),
    "cover-open": _escpos(0x1A, 0x16, 0x12, 0x12),
    "paper-feed": _escpos(0x1A, 0x1A, 0x12, 0x12),
    "drawer-open": _escpos(0x16, 0x12, 0x12, 0x12),
    "offline": _escpos(0x1A, 0x12, 0x12, 0x12),
    "cutter-error": _escpos(0x1A, 0x52, 0x1A, 0x12),
    "error": _escpos(0x1A, 0x52, 0x3A, 0x12),
    "recoverable-error": _escpos(0x1A, 0x52, 0x52, 0x12),
    "label-ready": {TSPL_STATUS: 0x00},
    "label-head-open": {TSPL_STATUS: 0x01},
    "label-jam": {TSPL_STATUS: 0x02},
    "label-out": {TSPL_STATUS: 0x04},
    "label-ribbon-out": {TSPL_STATUS: 0x08},
    "label-paused": {TSPL_STATUS: 0x10},
    "label-printing": {TSPL_STATUS: 0x20},
    "label-cover-open": {TSPL_STATUS: 0x40},
    "label-error": {TSPL_STATUS: 0x80},
    "silent": {},
}


def status_answers(mode):
    """The answers of a mode, or of modes joined with "+" (bytes OR'ed); None for None.
    Raises ValueError for a mode that does not exist."""
    if mode is None:
        return None
    answers = {}
    for part in mode.split("+"):
        if part not in STATUS_MODES:
            raise ValueError(f"unknown status mode {part!r} (known: {', '.join(STATUS_MODES)})")
        for request, byte in STATUS_MODES[part].items():
            answers[request] = answers.get(request, 0) | byte
    return answers


def _leading_requests(data):
    """The length of the status requests at the start of data, and whether what follows
    them could still be the start of another one (more bytes needed to tell)."""
    i = 0
    while data[i:i + 3] in REQUESTS:
        i += 3
    rest = bytes(data[i:])
    return i, len(rest) < 3 and any(r.startswith(rest) for r in REQUESTS)


def _without_trailing_requests(data, start):
    """The end of the job in data[start:] once the requests just before the EOF are left out."""
    end = len(data)
    while end - 3 >= start and data[end - 3:end] in REQUESTS:
        end -= 3
    return end


class PrinterEmulator(ServesInBackground):
    """Accepts connections on 127.0.0.1, one at a time, and stores each one's bytes as a
    job file; in status mode it answers status requests too."""

    def __init__(self, jobs_dir, port=0, *, close_after=None, reset=False, refuse=False,
                 stall=False, faulty=None, slow=None, status=None, idle=120.0, max_time=900.0, echo=False,
                 shared="wait", host=HOST, print_speed=None, buffer=4096, answer_delay=None, asb=False,
                 hold=False):
        self.jobs_dir = Path(jobs_dir)
        self.jobs_dir.mkdir(parents=True, exist_ok=True)
        self.close_after = close_after
        self.reset = reset
        self.refuse = refuse
        self.stall = stall
        self.hold = hold
        self._held = 0           # connections held so far (--hold)
        self._released = 0       # releases asked for
        self.faulty = faulty
        self.slow = slow
        self._status = status
        self._answers = status_answers(status)
        self._on_job = None      # the mode taken at the next job's first byte
        self.echo = echo         # print each event line (the command line's record)
        self.idle = idle
        self.max_time = max_time
        if shared not in SHARED_MODES:
            raise ValueError(f"unknown shared mode {shared!r} (known: {', '.join(SHARED_MODES)})")
        self.shared = shared
        self.host = host
        self.print_speed = print_speed  # millimetres per second, None: as fast as it comes
        self.buffer = buffer
        self.answer_delay = answer_delay
        self.asb = asb
        self._sock = self._listen(port)
        self.port = self._sock.getsockname()[1]
        self._lock = threading.Lock()
        self._count = 0          # connections accepted
        self._jobs = 0           # connections that sent a job byte (numbered jobs)
        self._first_number = _last_number(self.jobs_dir)
        self._stored = 0         # job files written
        self._active = 0         # connections being read
        self._changed = threading.Condition(self._lock)
        self.events = []         # one line per connection, see the module's text
        self.requests = []       # (connection count, request bytes, answer byte or None)
        self.stored_at = []      # time.monotonic() at which each job file was complete
        self.received_at = []    # ... and at which each job's last byte had arrived
        self.stopping = threading.Event()
        self._thread = None

    # --- status ----------------------------------------------------------------------

    def set_status(self, mode, on_job=None):
        """Changes what the printer answers from the next request on (None: nothing, and
        every byte is stored). on_job: the mode it changes to by itself once the next
        job's first byte arrives (the paper runs out during a job, say)."""
        answers = status_answers(mode)
        status_answers(on_job)
        with self._lock:
            self._status = mode
            self._answers = answers
            self._on_job = on_job

    @property
    def status(self):
        with self._lock:
            return self._status

    def _answer(self, conn, data, pos, connection):
        """Answers the complete status requests in data[pos:]: the position up to which
        the data has been looked at (what follows may be the start of a request)."""
        for found in _REQUEST.finditer(data, pos):
            request = found.group()
            with self._lock:
                answer = None if self._answers is None else self._answers.get(request)
                self.requests.append((connection, request, answer))
                self._changed.notify_all()
            if answer is not None:
                if self.answer_delay:
                    self.stopping.wait(self.answer_delay)
                block = ASB_BLOCK if self.asb and request in DLE_EOT else b""
                conn.sendall(block + bytes([answer]))
            pos = found.end()
        return max(pos, len(data) - 2)

    # --- running ---------------------------------------------------------------------

    def _listen(self, port):
        """A listening socket on the emulator's address and `port`; with --print-speed or
        --close-after its connections' receive buffer is as small as the printer's."""
        sock = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
        sock.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
        if self.print_speed or self.close_after is not None:
            sock.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, self.buffer)
        sock.bind((self.host, port))
        sock.listen(16)
        sock.settimeout(0.2)
        return sock

    def serve(self):
        """Accepts connections until stopped or a time limit passes, serving each to its
        end before it takes the next one."""
        started = time.monotonic()
        last = started
        try:
            while not self.stopping.is_set():
                now = time.monotonic()
                if now - started > self.max_time or now - last > self.idle:
                    break
                try:
                    conn, _ = self._sock.accept()
                except socket.timeout:
                    continue
                except OSError:
                    break
                with self._lock:
                    self._count += 1
                    self._active += 1
                    connection = self._count
                if self.shared == "refuse":
                    self._sock.close()     # nobody else is let in meanwhile
                self._handle(conn, connection)
                if self.shared == "refuse":
                    try:
                        self._sock = self._listen(self.port)
                    except OSError:
                        break
                last = time.monotonic()
        finally:
            self._sock.close()
            self.stopping.set()

    # --- one connection ----------------------------------------------------------------

    def _is_faulty(self, number):
        if self.close_after is None and not self.reset and not self.refuse and not self.stall and not self.hold:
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

    def _recv(self, conn, want):
        """The next bytes of the connection (b"" at its end); TimeoutError after --idle
        seconds without a byte, or when the emulator stops."""
        quiet_until = time.monotonic() + self.idle
        while not self.stopping.is_set():
            try:
                return conn.recv(want)
            except socket.timeout:
                if time.monotonic() > quiet_until:
                    break
        raise TimeoutError("no byte came")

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

    def _leading(self, conn, connection, data):
        """Status mode: reads and answers the status requests that open the connection
        until a job byte arrives (a few bytes at a time, so little of the job is read
        here). (offset of the job in data, position up to which data was answered), or
        None when the connection ended without a job byte."""
        scanned = 0
        while True:
            lead, undecided = _leading_requests(data)
            if lead < len(data) and not undecided:
                return lead, scanned
            chunk = self._recv(conn, 3)
            if not chunk:
                if lead < len(data):       # a byte or two that only looked like a request
                    return lead, scanned
                return None
            data += chunk
            scanned = self._answer(conn, data, scanned, connection)

    def _handle(self, conn, connection):
        data = bytearray()
        lead = 0                 # status requests before the job's first byte
        scanned = 0              # data answered up to here
        number = 0
        reading = False          # the job is being read (a partial one is stored)
        complete = False
        try:
            conn.settimeout(0.2)
            # Answers go out at once, as a printer's do (not held back for the peer's ACK).
            conn.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
            with self._lock:
                answering = self._answers is not None
            if answering:
                try:
                    found = self._leading(conn, connection, data)
                except TimeoutError:
                    found = None
                if found is None:
                    if not self.stopping.is_set():
                        self._event("query" if data else "probe")
                    return
                lead, scanned = found
            elif not self._first_byte(conn):
                if not self.stopping.is_set():
                    self._event("probe")
                return
            with self._lock:
                self._jobs += 1
                number = self._first_number + self._jobs
                if self._on_job is not None:
                    self._status, self._answers = self._on_job, status_answers(self._on_job)
                    self._on_job = None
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
            limit = lead + self.close_after if faulty and self.close_after is not None else None
            reading = True
            arrivals = [(len(data), time.monotonic())]   # how much had arrived when
            pace = self._pace(len(data))
            while limit is None or len(data) < limit:
                want = 65536 if limit is None else min(65536, limit - len(data))
                if pace:
                    want = pace.room(want)
                chunk = self._recv(conn, want)
                if not chunk:
                    complete = True
                    if pace:
                        pace.finish()
                    break
                data += chunk
                if pace:
                    pace.took(len(chunk))
                arrivals.append((len(data), time.monotonic()))
                if answering:
                    scanned = self._answer(conn, data, scanned, connection)
            if faulty and self.reset:
                conn.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, struct.pack("ii", 1, 0))
            if complete:
                # The whole job is there before the sender sees the close.
                end = _without_trailing_requests(data, lead) if answering else len(data)
                last = next(at for size, at in arrivals if size >= end)
                if faulty and self.hold and not self._held_until_released(number, end - lead):
                    return           # stopped while held: it never printed
                self._store(number, bytes(data[lead:end]), last)
        except OSError:
            pass
        finally:
            try:
                conn.close()
            except OSError:
                pass
            if reading and not complete:
                self._store(number, bytes(data[lead:]))
            with self._lock:
                self._active -= 1
                self._changed.notify_all()

    def _pace(self, already):
        """With --print-speed: the printer's buffer for one job (`already` bytes of it
        came with the status requests that opened the connection)."""
        if not self.print_speed:
            return None
        return _PrintPace(self.print_speed * BYTES_PER_MM, self.buffer, already, self.stopping)

    # --- held jobs (--hold) -------------------------------------------------------------

    def release(self):
        """Prints the oldest held job (or the next one to be held)."""
        with self._lock:
            self._released += 1
            self._changed.notify_all()

    def _held_until_released(self, number, size):
        """Keeps a whole job unprinted until its release: True once released, False when
        the emulator stops first."""
        with self._lock:
            self._held += 1
            mine = self._held
        self._event(f"held {number} {size}")
        with self._lock:
            while self._released < mine:
                if self.stopping.is_set():
                    return False
                self._changed.wait(0.2)
        return True

    def _store(self, number, data, received=None):
        path = self.jobs_dir / f"job-{number:04d}.bin"
        part = path.with_suffix(".part")
        part.write_bytes(data)
        os.replace(part, path)
        with self._lock:
            self._stored += 1
            self.stored_at.append(time.monotonic())
            self.received_at.append(received or self.stored_at[-1])
        self._event(f"job {number} {len(data)}")

    # --- what happened ---------------------------------------------------------------

    def count(self, kind):
        """How many connections so far left an event of this kind ("probe", "job",
        "refused", "stalled", "stall-ended", "held")."""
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


class _PrintPace:
    """The buffer of a printer that prints `rate` bytes a second and holds at most `size`
    bytes it has not printed yet: it takes no more than there is room for."""

    def __init__(self, rate, size, already, stopping):
        self.rate = rate
        self.size = size
        self.held = already           # received, not yet printed
        self.at = time.monotonic()    # when `held` was last brought up to date
        self.stopping = stopping

    def _print(self):
        now = time.monotonic()
        self.held = max(0.0, self.held - (now - self.at) * self.rate)
        self.at = now

    def room(self, want):
        """Waits until there is room in the buffer: how many bytes to take now."""
        self._print()
        while self.size - self.held < min(want, self.size) / 2 and not self.stopping.is_set():
            self.stopping.wait((min(want, self.size) / 2 - (self.size - self.held)) / self.rate)
            self._print()
        return max(1, min(want, int(self.size - self.held)))

    def took(self, n):
        self._print()
        self.held += n

    def finish(self):
        """Waits until everything received has been printed."""
        self._print()
        if self.held > 0:
            self.stopping.wait(self.held / self.rate)
        self.held = 0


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
    ap.add_argument("--hold", action="store_true",
                    help="fault: read a job whole and keep it unprinted until released (SIGUSR1)")
    ap.add_argument("--faulty", type=int, help="apply the fault to the first K jobs only")
    ap.add_argument("--slow", type=float, help="wait this many seconds before reading each job")
    ap.add_argument("--status", help="answer status requests as this mode says (see the module's text)")
    ap.add_argument("--shared", choices=SHARED_MODES, default="wait",
                    help="while serving one connection, others wait in the backlog or are refused")
    ap.add_argument("--host", default=HOST, help="address to listen on")
    ap.add_argument("--print-speed", type=float, help="read jobs at this many millimetres a second")
    ap.add_argument("--buffer", type=int, default=4096, help="bytes the printer holds unprinted (--print-speed)")
    ap.add_argument("--answer-delay", type=float, help="answer each status request after this many seconds")
    ap.add_argument("--asb", action="store_true", help="send an automatic status block before every DLE EOT answer")
    ap.add_argument("--idle", type=float, default=120.0, help="stop after this many idle seconds")
    ap.add_argument("--max-time", type=float, default=900.0, help="stop after this many seconds")
    args = ap.parse_args(argv)
    try:
        status_answers(args.status)
    except ValueError as e:
        ap.error(str(e))

    emu = PrinterEmulator(args.dir, args.port, close_after=args.close_after, reset=args.reset,
                          refuse=args.refuse, stall=args.stall, faulty=args.faulty, slow=args.slow,
                          status=args.status, idle=args.idle, max_time=args.max_time, echo=True,
                          shared=args.shared, host=args.host, print_speed=args.print_speed, buffer=args.buffer,
                          answer_delay=args.answer_delay, asb=args.asb, hold=args.hold)
    signal.signal(signal.SIGUSR1, lambda *_: emu.release())

    return serve_until_stopped(port=emu.port, port_file=args.port_file,
                               banner=f"listening on {emu.host}:{emu.port}", serve=emu.serve,
                               stop=emu.stopping.set)


if __name__ == "__main__":
    sys.exit(main())
