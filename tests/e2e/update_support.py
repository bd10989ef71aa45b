#!/usr/bin/env python3
"""Pieces shared by the update end-to-end tests: the loopback release server, releases
laid out by the release tool, and an agent that can be started again from the same
folder (the way a service manager starts the program file after an update).

    with ReleaseServer(root, port) as rs:
        rel = make_release(tool, new_binary, "2.3.0", root / "releases", "linux")
        agent = UpdateAgent(old_binary)
        agent.start(); ...; agent.stop(); agent.start()   # same folder, new program file
        agent.remove()
        rs.count()["paths"].get(rel.binary_path, 0)
"""

from __future__ import annotations

import hashlib
import http.client
import json
import shutil
import subprocess
import sys
import tempfile
import time
import unittest
from dataclasses import dataclass
from pathlib import Path

HERE = Path(__file__).resolve().parent
sys.path.insert(0, str(HERE))

from agent import Agent, AgentError, end_process, wait_port_free  # noqa: E402

RELEASE_SERVER = HERE.parent / "tools" / "release_server.py"
URL_PREFIX = "/releases"  # the path of the release folder the test variants are built with


def sha256_file(path) -> str:
    h = hashlib.sha256()
    with open(path, "rb") as f:
        for block in iter(lambda: f.read(1 << 16), b""):
            h.update(block)
    return h.hexdigest()


# --- release server --------------------------------------------------------------------

class ReleaseServer:
    """tests/tools/release_server.py on 127.0.0.1:port serving `root`."""

    def __init__(self, root, port, lifetime=900):
        self.root = Path(root)
        self.port = port
        self.lifetime = lifetime
        self.proc = None

    def start(self):
        deadline = time.monotonic() + 60
        while True:
            self.proc = subprocess.Popen(
                [sys.executable, str(RELEASE_SERVER), "--root", str(self.root), "--port", str(self.port),
                 "--lifetime", str(self.lifetime)],
                stdin=subprocess.DEVNULL, stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
            line = self.proc.stdout.readline()
            if line.startswith("PORT "):
                return self
            err = self.proc.stderr.read()
            self.proc.wait()
            if time.monotonic() > deadline:
                raise RuntimeError(f"release server did not start on port {self.port}: {err.strip()}")
            time.sleep(0.5)  # the fixed port may still be held by an earlier run

    def stop(self):
        if self.proc is None:
            return
        end_process(self.proc, lambda: self.control("stop"))
        for f in (self.proc.stdout, self.proc.stderr):
            f.close()
        self.proc = None

    def __enter__(self):
        return self.start()

    def __exit__(self, *exc):
        self.stop()

    def control(self, name, **query):
        qs = "&".join(f"{k}={v}" for k, v in query.items())
        conn = http.client.HTTPConnection("127.0.0.1", self.port, timeout=10)
        try:
            conn.request("GET", f"/__{name}" + (f"?{qs}" if qs else ""))
            resp = conn.getresponse()
            body = resp.read()
            if resp.status != 200:
                raise RuntimeError(f"release server /__{name}: {resp.status} {body!r}")
            return json.loads(body)
        finally:
            conn.close()

    def count(self, path=None):
        """All counted requests, or those of one path."""
        c = self.control("count")
        return c["total"] if path is None else c["paths"].get(path, 0)

    def reset(self):
        self.control("reset")

    def fail(self, path, status, times=None):
        self.control("fail", path=path, status=status, **({"times": times} if times else {}))

    def cut(self, path, nbytes, times=None):
        self.control("cut", path=path, bytes=nbytes, **({"times": times} if times else {}))

    def url(self, path):
        return f"http://127.0.0.1:{self.port}{path}"


# --- releases --------------------------------------------------------------------------

@dataclass
class Release:
    version: str
    sha256: str
    binary: str          # the manifest's "binary"
    folder: Path         # <out>/<platform>
    manifest: dict
    manifest_path: str   # request paths on the release server
    binary_path: str

    def write_manifest(self, **changes):
        """Rewrites version.json with some members changed (None removes a member)."""
        m = dict(self.manifest)
        for k, v in changes.items():
            if v is None:
                m.pop(k, None)
            else:
                m[k] = v
        (self.folder / "version.json").write_text(json.dumps(m))

    def restore_manifest(self):
        (self.folder / "version.json").write_text(json.dumps(self.manifest))


def make_release(tool, exe, version, out, platform, binary=None, key=None) -> Release:
    """Lays out a release with the release tool, as its makers would."""
    cmd = ["bash", str(tool), "--exe", str(exe), "--version", version, "--out", str(out),
           "--platform", platform]
    if binary:
        cmd += ["--binary", binary]
    if key:
        cmd += ["--key", str(key)]
    done = subprocess.run(cmd, capture_output=True, text=True)
    if done.returncode != 0:
        raise RuntimeError(f"release tool failed ({done.returncode}): {done.stderr}")
    folder = Path(out) / platform
    manifest = json.loads((folder / "version.json").read_text())
    name = manifest["binary"]
    return Release(version=manifest["version"], sha256=manifest["sha256"], binary=name, folder=folder,
                   manifest=manifest, manifest_path=f"{URL_PREFIX}/{platform}/version.json",
                   binary_path=f"{URL_PREFIX}/{platform}/{name}")


# --- an agent started again from its own folder ----------------------------------------

class UpdateAgent(Agent):
    """The agent in the service form in a temporary folder that survives stop(), so the
    program file found there after an update can be started again. `wine` runs a Windows
    build through that loader. remove() deletes the folder."""

    def __init__(self, binary, *, wine=None, start_timeout=30.0, **kw):
        config = dict(kw.pop("config", None) or {})
        # A config.json without "printers" is ignored whole, "auto_update" included.
        config.setdefault("printers", {})
        super().__init__(binary, keep=True, start_timeout=start_timeout, config=config,
                         launcher=[wine] if wine else None, prefix="quelta-e2e-update-", **kw)
        self.started_at = None
        self.launches = 0

    def start(self):
        if self.dir is None:
            self.prepare()
        for attempt in range(4):
            wait_port_free()
            self._log_start = self.log_mark()
            self.launches += 1
            out_path = self.dir / f"agent{self.launches}.out"
            self.started_at = time.monotonic()
            self.spawn(out_path)
            try:
                self._wait_healthy()
                # The answer came from this process only if its own log noted the request.
                if wait_for(lambda: self.alive() and any(l.startswith("HEALTH: ") for l in
                                                         self.lines_since(self._log_start)), 3):
                    return self
                raise AgentError("another program answered on the agent's port")
            except AgentError:
                # Another program may have taken the port between the look and the start.
                if self.proc is not None:
                    try:
                        self.proc.wait(timeout=5)
                    except subprocess.TimeoutExpired:
                        pass
                lost_port = (self.proc is not None and self.proc.poll() == 1
                             and "Failed to run server" in out_path.read_text(errors="replace"))
                self.stop()
                if not lost_port or attempt == 3:
                    raise
            except BaseException:
                self.stop()
                raise
        return self

    def wait_exit(self, timeout):
        """Waits for the process to end by itself: its exit status, or None."""
        try:
            rc = self.proc.wait(timeout=timeout)
        except subprocess.TimeoutExpired:
            return None
        self.returncode = rc
        return rc

    def output(self):
        if self.dir is None:
            return ""
        return "".join((self.dir / f"agent{i}.out").read_text(errors="replace")
                       for i in range(1, self.launches + 1) if (self.dir / f"agent{i}.out").exists())

    def remove(self):
        self.stop()
        if self.dir is not None:
            shutil.rmtree(self.dir, ignore_errors=True)
            self.dir = None

    def files(self):
        return sorted(p.name for p in self.dir.iterdir())

    def request_json(self, method, path):
        """(status, raw body, decoded body)."""
        status, data = self.request(method, path)
        return status, data, json.loads(data)


def wait_for(predicate, timeout, interval=0.2):
    """Polls until predicate() is true; its last value."""
    deadline = time.monotonic() + timeout
    while True:
        v = predicate()
        if v or time.monotonic() > deadline:
            return v
        time.sleep(interval)


# --- a release server for a test class ---------------------------------------------------

class ReleaseCase(unittest.TestCase):
    """A release server on the fixed port for the whole class, serving a temporary folder,
    and a fresh release of the new build laid out there before each test. The test
    program sets `args` (release_tool, new_agent, ota_port) once it has read its command
    line; a class sets `platform`, `binary`, and `prefix` of the folder's name."""

    args = None
    new_version = "2.3.0"
    platform = "linux"
    binary = "quelta-printer"
    prefix = "quelta-e2e-releases-"

    @classmethod
    def setUpClass(cls):
        cls.tmp = Path(tempfile.mkdtemp(prefix=cls.prefix))
        cls.server = ReleaseServer(cls.tmp, cls.args.ota_port).start()

    @classmethod
    def tearDownClass(cls):
        cls.server.stop()
        shutil.rmtree(cls.tmp, ignore_errors=True)

    def setUp(self):
        shutil.rmtree(self.tmp / "releases", ignore_errors=True)
        self.release = make_release(self.args.release_tool, self.args.new_agent, self.new_version,
                                    self.tmp / "releases", self.platform, binary=self.binary)
        self.server.reset()

    def failed(self):
        """True once the running test has failed or raised (for tearDown's diagnostics)."""
        result = getattr(self._outcome, "result", None)
        errors = getattr(result, "errors", []) + getattr(result, "failures", [])
        return any(getattr(test, "test_case", test) is self for test, _ in errors)
