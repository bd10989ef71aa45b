#!/usr/bin/env python3
"""A private print system for tests: a CUPS scheduler of its own on a free loopback port,
with raw queues that deliver to printer emulators (printer_emulator.py).

Nothing here touches the machine's own CUPS: the scheduler keeps its configuration,
state, spool and logs in a temporary folder under /tmp and listens on 127.0.0.1 only.
cupsd must be started as root (it runs its backends as the user lp).

In a Python test:

    from harness import Harness
    with Harness(["Kitchen", "Label"]) as h:
        env = h.env()                      # os.environ plus CUPS_SERVER=127.0.0.1:PORT
        ... run the agent with env, print to queue "Kitchen" ...
        data = h.wait_for_jobs("Kitchen", 1)[0]

A queue can be given fault options for its emulator:
    Harness({"Flaky": {"close_after": 10, "faulty": 1}})

From the command line (and from ctest fixtures) see cups_harness.py.
"""

from __future__ import annotations

import csv
import io
import json
import os
import re
import shutil
import signal
import socket
import subprocess
import sys
import tempfile
import time
import urllib.parse
from pathlib import Path

TOOLS = Path(__file__).resolve().parent
sys.path.insert(0, str(TOOLS))

import printer_emulator  # noqa: E402

STATE_FILE = "harness.json"

# The printer-state-reasons of a queue, set as its administrator.
_SET_REASONS_TEST = """{
  NAME "Set printer-state-reasons"
  OPERATION CUPS-Add-Modify-Printer
  GROUP operation-attributes-tag
  ATTR charset attributes-charset utf-8
  ATTR naturalLanguage attributes-natural-language en
  ATTR uri printer-uri $printer
  ATTR name requesting-user-name root
  GROUP printer-attributes-tag
  ATTR keyword printer-state-reasons $reasons
  STATUS successful-ok
}
"""

# Get-Jobs of one queue, shown as CSV (ipptool -c) with the columns named by DISPLAY.
_GET_JOBS_TEST = """{
  NAME "Get-Jobs"
  OPERATION Get-Jobs
  GROUP operation-attributes-tag
  ATTR charset attributes-charset utf-8
  ATTR naturalLanguage attributes-natural-language en
  ATTR uri printer-uri $uri
  ATTR keyword which-jobs $which
  ATTR name requesting-user-name root
  ATTR keyword requested-attributes job-id,job-state,job-name
  STATUS successful-ok
  DISPLAY job-id
  DISPLAY job-state
  DISPLAY job-name
}
"""


class HarnessError(RuntimeError):
    pass


def _free_port():
    with socket.socket(socket.AF_INET, socket.SOCK_STREAM) as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


class ReservedPort:
    """A loopback port held by a socket that is bound but never listens: connections to
    it are refused, and no other program takes the port meanwhile. A listener (say a
    printer emulator started on that port, which sets SO_REUSEADDR too) can still take
    it over for a while; once that listener closes, connections are refused again."""

    def __init__(self, port=0):
        self._sock = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
        self._sock.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
        self._sock.bind(("127.0.0.1", port))
        self.port = self._sock.getsockname()[1]

    def close(self):
        self._sock.close()


class DeafPort:
    """A loopback port whose listener never accepts and whose accept queue is full (one
    connection of its own fills a queue of length 0): the kernel drops further
    connection requests, so a connect to it gets no answer at all until its time-out."""

    def __init__(self):
        self._sock = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
        self._sock.bind(("127.0.0.1", 0))
        self._sock.listen(0)
        self.port = self._sock.getsockname()[1]
        self._filler = socket.create_connection(("127.0.0.1", self.port), timeout=5)

    def close(self):
        self._filler.close()
        self._sock.close()


def _which(name, *fallbacks):
    found = shutil.which(name)
    if found:
        return found
    for f in fallbacks:
        if os.access(f, os.X_OK):
            return f
    raise HarnessError(f"{name} not found (install the Debian packages cups and cups-client)")


def _pid_alive(pid):
    if not pid:
        return False
    try:
        os.kill(pid, 0)
    except ProcessLookupError:
        return False
    except PermissionError:
        return True
    # A child that ended but was not reaped still answers; treat a zombie as gone.
    try:
        with open(f"/proc/{pid}/stat") as f:
            return f.read().split(") ", 1)[1][:1] != "Z"
    except OSError:
        return True


def _terminate(pid, timeout=10.0):
    """Ends one process by its id: SIGTERM, then SIGKILL when it does not go."""
    if not _pid_alive(pid):
        return
    try:
        os.kill(pid, signal.SIGTERM)
    except ProcessLookupError:
        return
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        try:
            done, _ = os.waitpid(pid, os.WNOHANG)
            if done == pid:
                return
        except ChildProcessError:
            pass
        if not _pid_alive(pid):
            return
        time.sleep(0.05)
    try:
        os.kill(pid, signal.SIGKILL)
        os.waitpid(pid, 0)
    except (ProcessLookupError, ChildProcessError):
        pass


class CupsScheduler:
    """cupsd in the foreground with everything under one temporary folder."""

    def __init__(self, root=None, log_level="warn"):
        self.root = Path(root) if root else Path(tempfile.mkdtemp(prefix="quelta-cups-", dir="/tmp"))
        self.log_level = log_level
        self.port = None
        self.pid = None
        self._proc = None

    @property
    def server(self):
        return f"127.0.0.1:{self.port}"

    def env(self, base=None):
        env = dict(os.environ if base is None else base)
        env["CUPS_SERVER"] = self.server
        return env

    def _write_config(self):
        r = self.root
        # The backends run as lp and read the spool files: the folders must be reachable.
        os.chmod(r, 0o755)
        for sub in ("spool", "cache", "state", "log", "tmp", "ppd", "ssl"):
            (r / sub).mkdir(exist_ok=True)
        (r / "cupsd.conf").write_text(
            f"""Listen 127.0.0.1:{self.port}
Browsing Off
DirtyCleanInterval 0
BrowseLocalProtocols none
WebInterface No
LogLevel {self.log_level}
DefaultAuthType None
MaxLogSize 0
<Location />
  Order allow,deny
  Allow all
</Location>
<Policy default>
  JobPrivateAccess all
  JobPrivateValues none
  SubscriptionPrivateAccess all
  SubscriptionPrivateValues none
  <Limit All>
    Order allow,deny
    Allow all
  </Limit>
</Policy>
""")
        (r / "cups-files.conf").write_text(
            f"""ServerRoot {r}
RequestRoot {r}/spool
CacheDir {r}/cache
StateDir {r}/state
TempDir {r}/tmp
AccessLog {r}/log/access_log
ErrorLog {r}/log/error_log
PageLog {r}/log/page_log
ServerBin /usr/lib/cups
DataDir /usr/share/cups
User lp
Group lp
SystemGroup root
""")

    def start(self, timeout=20.0):
        if os.geteuid() != 0:
            raise HarnessError("the private CUPS scheduler must be started as root")
        cupsd = _which("cupsd", "/usr/sbin/cupsd")
        _which("lpstat", "/usr/bin/lpstat")
        last_error = ""
        for _attempt in range(3):
            self.port = _free_port()
            self._write_config()
            out = open(self.root / "log" / "cupsd.out", "ab")
            self._proc = subprocess.Popen(
                [cupsd, "-f", "-c", str(self.root / "cupsd.conf"), "-s", str(self.root / "cups-files.conf")],
                stdin=subprocess.DEVNULL, stdout=out, stderr=subprocess.STDOUT, start_new_session=True)
            out.close()
            self.pid = self._proc.pid
            if self._wait_ready(timeout):
                return self
            last_error = self._log_tail()
            self.stop(remove=False)
        raise HarnessError(f"cupsd did not start; its log:\n{last_error}")

    def _wait_ready(self, timeout):
        deadline = time.monotonic() + timeout
        while time.monotonic() < deadline:
            if self._proc.poll() is not None:
                return False
            r = subprocess.run(["lpstat", "-r"], env=self.env(), stdin=subprocess.DEVNULL,
                               capture_output=True, text=True)
            if r.returncode == 0 and "is running" in r.stdout and "not" not in r.stdout:
                return True
            time.sleep(0.1)
        return False

    def _log_tail(self):
        text = []
        for name in ("cupsd.out", "error_log"):
            p = self.root / "log" / name
            if p.exists():
                text.append(p.read_text(errors="replace")[-4000:])
        return "\n".join(text)

    def add_raw_queue(self, name, device_uri):
        r = subprocess.run(["lpadmin", "-p", name, "-E", "-v", device_uri, "-m", "raw"],
                           env=self.env(), stdin=subprocess.DEVNULL, capture_output=True, text=True)
        if r.returncode != 0:
            raise HarnessError(f"lpadmin -p {name}: {r.stderr.strip() or r.stdout.strip()}")

    def _run(self, *cmd):
        r = subprocess.run(list(cmd), env=self.env(), stdin=subprocess.DEVNULL, capture_output=True, text=True)
        if r.returncode != 0:
            raise HarnessError(f"{' '.join(cmd)}: {r.stderr.strip() or r.stdout.strip()}")
        return r.stdout

    def pause(self, name, reason=None):
        """Stops the queue (cupsdisable): it keeps accepting jobs but prints none."""
        self._run(_which("cupsdisable", "/usr/sbin/cupsdisable"), *(["-r", reason] if reason else []), name)

    def resume(self, name):
        """Starts a stopped queue again (cupsenable)."""
        self._run(_which("cupsenable", "/usr/sbin/cupsenable"), name)

    def reject(self, name, reason=None):
        """Makes the queue refuse new jobs (cupsreject)."""
        self._run(_which("cupsreject", "/usr/sbin/cupsreject"), *(["-r", reason] if reason else []), name)

    def accept(self, name):
        """Makes the queue take new jobs again (cupsaccept)."""
        self._run(_which("cupsaccept", "/usr/sbin/cupsaccept"), name)

    def cancel_all(self, name):
        """Withdraws every job of the queue (cancel -a)."""
        self._run(_which("cancel", "/usr/bin/cancel"), "-a", name)

    def queue_jobs(self, name, which="not-completed"):
        """The queue's jobs by IPP Get-Jobs (ipptool), oldest first: a list of
        {"id": N, "state": "pending" | "pending-held" | "processing" | "processing-stopped"
        | "canceled" | "aborted" | "completed", "name": job-name}. which: "not-completed",
        "completed" or "all"."""
        test = self.root / "get-jobs.test"
        if not test.exists():
            test.write_text(_GET_JOBS_TEST)
        tool = _which("ipptool", "/usr/bin/ipptool")
        uri = f"ipp://{self.server}/printers/{urllib.parse.quote(name)}"
        r = subprocess.run([tool, "-c", "-d", f"which={which}", uri, str(test)],
                           stdin=subprocess.DEVNULL, capture_output=True, text=True)
        if r.returncode != 0:
            raise HarnessError(f"ipptool Get-Jobs {name}: {r.stdout.strip()} {r.stderr.strip()}")
        rows = list(csv.reader(io.StringIO(r.stdout)))
        if not rows:
            return []
        head = rows[0]
        found = []
        for row in rows[1:]:
            rec = dict(zip(head, row))
            if rec.get("job-id", "").isdigit():
                found.append({"id": int(rec["job-id"]), "state": rec.get("job-state", ""),
                              "name": rec.get("job-name", "")})
        return sorted(found, key=lambda j: j["id"])

    def set_reasons(self, name, reasons):
        """Sets the queue's printer-state-reasons as a backend reports them (paper out,
        jam, offline ...): CUPS-Add-Modify-Printer from the administrator, by ipptool.
        An empty list clears them ("none")."""
        if not all(re.fullmatch(r"[a-z0-9-]+", r) for r in reasons):
            raise HarnessError(f"not IPP keywords: {reasons}")
        # The values go into the file itself: ipptool splits a literal list, not a variable.
        test = self.root / "set-reasons.test"
        test.write_text(_SET_REASONS_TEST.replace("$reasons", ",".join(reasons) or "none"))
        tool = _which("ipptool", "/usr/bin/ipptool")
        printer = f"ipp://localhost:{self.port}/printers/{urllib.parse.quote(name)}"
        r = subprocess.run([tool, "-d", f"printer={printer}", f"ipp://{self.server}/admin/", str(test)],
                           stdin=subprocess.DEVNULL, capture_output=True, text=True)
        if r.returncode != 0:
            raise HarnessError(f"ipptool CUPS-Add-Modify-Printer {name}: {r.stdout.strip()} {r.stderr.strip()}")

    def printer_state(self, name):
        """lpstat -p's line of the queue: "idle", "printing" or "disabled", and whether
        it accepts jobs (lpstat -a)."""
        line = self._run("lpstat", "-p", name)
        state = "disabled" if "disabled" in line else "printing" if "printing" in line else "idle"
        accepting = "not accepting" not in self._run("lpstat", "-a", name)
        return state, accepting

    def submit(self, name, data, title="image-print"):
        """Submits a raw job with lp (as this process's user); the job's id."""
        r = subprocess.run(["lp", "-d", name, "-t", title, "-o", "raw", "-"], input=data, env=self.env(),
                           stdin=None, capture_output=True)
        if r.returncode != 0:
            raise HarnessError(f"lp -d {name}: {r.stderr.decode(errors='replace').strip()}")
        # "request id is NAME-17 (1 file(s))"
        text = r.stdout.decode(errors="replace")
        return int(text.split(" is ", 1)[1].split()[0].rpartition("-")[2])

    def queue_names(self):
        r = subprocess.run(["lpstat", "-e"], env=self.env(), stdin=subprocess.DEVNULL,
                           capture_output=True, text=True)
        if r.returncode != 0:
            raise HarnessError(f"lpstat -e: {r.stderr.strip()}")
        return r.stdout.split()

    def stop(self, remove=True):
        if self._proc is not None:
            _terminate(self._proc.pid)
            try:
                self._proc.wait(timeout=5)
            except subprocess.TimeoutExpired:
                pass
            self._proc = None
        elif self.pid:
            _terminate(self.pid)
        self.pid = None
        if remove:
            shutil.rmtree(self.root, ignore_errors=True)


class Queue:
    def __init__(self, name, jobs_dir, port=None, pid=None, options=None):
        self.name = name
        self.jobs_dir = Path(jobs_dir)
        self.port = port
        self.pid = pid
        self.options = options or {}

    def to_json(self):
        return {"name": self.name, "port": self.port, "jobs_dir": str(self.jobs_dir),
                "pid": self.pid, "options": self.options}

    def jobs(self):
        return printer_emulator.jobs(self.jobs_dir)

    def wait_for_jobs(self, count, timeout=30.0):
        return printer_emulator.wait_for_jobs(self.jobs_dir, count, timeout)


_EMULATOR_FLAGS = {"close_after": "--close-after", "faulty": "--faulty", "slow": "--slow", "status": "--status"}
_EMULATOR_SWITCHES = {"reset": "--reset", "refuse": "--refuse", "stall": "--stall"}


def _start_emulator(queue, idle, max_time, timeout=10.0):
    queue.jobs_dir.mkdir(parents=True, exist_ok=True)
    port_file = queue.jobs_dir.parent / (queue.jobs_dir.name + ".port")
    if port_file.exists():
        port_file.unlink()
    cmd = [sys.executable, str(TOOLS / "printer_emulator.py"), "--dir", str(queue.jobs_dir),
           "--port-file", str(port_file), "--idle", str(idle), "--max-time", str(max_time)]
    for key, value in queue.options.items():
        if key in _EMULATOR_FLAGS:
            cmd += [_EMULATOR_FLAGS[key], str(value)]
        elif key in _EMULATOR_SWITCHES:
            if value:
                cmd.append(_EMULATOR_SWITCHES[key])
        else:
            raise HarnessError(f"unknown emulator option {key!r}")
    log = open(queue.jobs_dir.parent / (queue.jobs_dir.name + ".log"), "ab")
    proc = subprocess.Popen(cmd, stdin=subprocess.DEVNULL, stdout=log, stderr=subprocess.STDOUT,
                            start_new_session=True)
    log.close()
    deadline = time.monotonic() + timeout
    while not port_file.exists():
        if proc.poll() is not None or time.monotonic() > deadline:
            _terminate(proc.pid)
            raise HarnessError(f"printer emulator for {queue.name} did not start")
        time.sleep(0.02)
    queue.port = int(port_file.read_text())
    queue.pid = proc.pid
    queue._proc = proc


class Harness:
    """A private CUPS scheduler plus one printer emulator and raw queue per name.

    queues: a list of queue names, or a dict of name -> emulator options
    (close_after, faulty, reset, refuse, stall, slow, status; see printer_emulator.py). The
    option {"port": N} starts no emulator: the queue delivers to a listener already on
    127.0.0.1:N (its jobs_dir then stays empty). {"dead": True} starts none either: the
    queue's port refuses connections (ReservedPort, held until the harness stops).
    idle, max_time: when the emulators stop by themselves (seconds).
    """

    def __init__(self, queues=("Receipt",), idle=1800.0, max_time=3600.0):
        if isinstance(queues, dict):
            self._spec = list(queues.items())
        else:
            self._spec = [(q, {}) for q in queues]
        self.idle = idle
        self.max_time = max_time
        self.cups = None
        self.queues = []
        self.cups_order = []     # the queue names in the order CUPS lists them
        self._reserved = []      # ReservedPort of the queues whose printer refuses connections

    @property
    def cups_server(self):
        return self.cups.server

    @property
    def root(self):
        return self.cups.root

    def env(self, base=None):
        return self.cups.env(base)

    def queue(self, name):
        for q in self.queues:
            if q.name == name:
                return q
        raise KeyError(name)

    def jobs(self, name):
        return self.queue(name).jobs()

    def wait_for_jobs(self, name, count, timeout=30.0):
        return self.queue(name).wait_for_jobs(count, timeout)

    def start(self):
        self.cups = CupsScheduler()
        try:
            self.cups.start()
            for k, (name, options) in enumerate(self._spec, 1):
                q = Queue(name, self.cups.root / "printers" / f"{k:02d}", options=dict(options))
                if "port" in q.options:
                    q.port = int(q.options["port"])
                    q.jobs_dir.mkdir(parents=True, exist_ok=True)
                elif q.options.get("dead"):
                    reserved = ReservedPort()
                    self._reserved.append(reserved)
                    q.port = reserved.port
                    q.jobs_dir.mkdir(parents=True, exist_ok=True)
                else:
                    _start_emulator(q, self.idle, self.max_time)
                self.queues.append(q)
                self.cups.add_raw_queue(name, f"socket://127.0.0.1:{q.port}")
            self.cups_order = self.cups.queue_names()
        except BaseException:
            self.stop()
            raise
        return self

    def stop(self):
        for q in self.queues:
            proc = getattr(q, "_proc", None)
            if proc is not None:
                proc.terminate()
                try:
                    proc.wait(timeout=10)
                except subprocess.TimeoutExpired:
                    proc.kill()
                    proc.wait()
            elif q.pid:
                _terminate(q.pid)
            q.pid = None
        if self.cups is not None:
            self.cups.stop(remove=True)
        for reserved in self._reserved:
            reserved.close()
        self._reserved = []

    # --- queues while the scheduler runs ------------------------------------------------

    def add_queue(self, name, port):
        """A raw queue to a listener (or nothing) on 127.0.0.1:port; the new Queue."""
        q = Queue(name, self.cups.root / "printers" / f"{len(self.queues) + 1:02d}", port=port,
                  options={"port": port})
        q.jobs_dir.mkdir(parents=True, exist_ok=True)
        self.cups.add_raw_queue(name, f"socket://127.0.0.1:{port}")
        self.queues.append(q)
        self.cups_order = self.cups.queue_names()
        return q

    def add_dead_queue(self, name):
        """A raw queue whose printer refuses connections: its port is held, bound but not
        listening, until the harness stops (an emulator started on it later takes it over
        while it runs). The new Queue."""
        reserved = ReservedPort()
        self._reserved.append(reserved)
        return self.add_queue(name, reserved.port)

    def add_deaf_queue(self, name):
        """A raw queue whose printer never answers a connection request (DeafPort, held
        until the harness stops). The new Queue."""
        deaf = DeafPort()
        self._reserved.append(deaf)
        return self.add_queue(name, deaf.port)

    def pause(self, name, reason=None):
        self.cups.pause(name, reason)

    def resume(self, name):
        self.cups.resume(name)

    def reject(self, name, reason=None):
        self.cups.reject(name, reason)

    def accept(self, name):
        self.cups.accept(name)

    def cancel_all(self, name):
        self.cups.cancel_all(name)

    def queue_jobs(self, name, which="not-completed"):
        return self.cups.queue_jobs(name, which)

    def printer_state(self, name):
        return self.cups.printer_state(name)

    def set_reasons(self, name, reasons):
        self.cups.set_reasons(name, reasons)

    def submit(self, name, data, title="image-print"):
        return self.cups.submit(name, data, title)

    def __enter__(self):
        return self.start()

    def __exit__(self, *exc):
        self.stop()

    # --- records for the command line (one process starts, another stops) ---------

    def to_json(self):
        return {"cups_server": self.cups.server, "root": str(self.cups.root),
                "cupsd_pid": self.cups.pid, "queues": [q.to_json() for q in self.queues],
                "cups_order": self.cups_order}

    @classmethod
    def from_json(cls, record):
        h = cls([])
        h.cups = CupsScheduler(record["root"])
        h.cups.port = int(record["cups_server"].rsplit(":", 1)[1])
        h.cups.pid = record.get("cupsd_pid")
        h.cups_order = record.get("cups_order", [])
        for q in record.get("queues", []):
            h.queues.append(Queue(q["name"], q["jobs_dir"], q.get("port"), q.get("pid"),
                                  q.get("options")))
        return h


def save_state(state_dir, harness, extra=None):
    state_dir = Path(state_dir)
    state_dir.mkdir(parents=True, exist_ok=True)
    record = harness.to_json()
    record.update(extra or {})
    tmp = state_dir / (STATE_FILE + ".tmp")
    tmp.write_text(json.dumps(record, indent=2, ensure_ascii=False))
    os.replace(tmp, state_dir / STATE_FILE)
    (state_dir / "cups_server").write_text(harness.cups_server + "\n")
    return state_dir / STATE_FILE


def load_state(state_dir):
    path = Path(state_dir) / STATE_FILE
    if not path.exists():
        raise HarnessError(f"no harness recorded in {state_dir}")
    record = json.loads(path.read_text())
    return Harness.from_json(record), record
