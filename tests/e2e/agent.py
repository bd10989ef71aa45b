#!/usr/bin/env python3
"""The real agent for end-to-end tests: a copy of the program in a temporary folder of
its own (its config.json, log and identity file live beside it), started in the service
form, reached on 127.0.0.1:9020, always stopped at the end.

    from agent import Agent
    with Agent(binary, env=harness.env(), config={"auto_update": False, ...}) as a:
        status, body = a.post_json("/print", {...})
        a.log_lines()          # messages of QueltaPrinter.log without the time prefix
        a.alive()

Port 9020 is fixed: when another process holds it, start() waits up to 60 s for it to
become free and then fails with a clear message. The configuration always carries
"auto_update": false unless the caller says otherwise, so the update poller makes no
request to the release server (the file always holds "printers", without which the
agent would ignore it).
"""

from __future__ import annotations

import argparse
import http.client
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
import unittest
from pathlib import Path

PORT = 9020
HOST = "127.0.0.1"
LOG_NAME = "QueltaPrinter.log"
_PREFIX = re.compile(r"^\d{4}/\d\d/\d\d \d\d:\d\d:\d\d(\.\d{6})? ")


class AgentError(RuntimeError):
    pass


def port_free(port=PORT):
    """True when nothing listens on the port (a socket in TIME_WAIT does not count): it can
    be bound on the IPv6 wildcard with IPv4 mapped (what the agent binds first) and on the
    IPv4 wildcard."""
    for family, addr in ((socket.AF_INET6, "::"), (socket.AF_INET, "0.0.0.0")):
        with socket.socket(family, socket.SOCK_STREAM) as s:
            s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
            if family == socket.AF_INET6:
                s.setsockopt(socket.IPPROTO_IPV6, socket.IPV6_V6ONLY, 0)
            try:
                s.bind((addr, port))
            except OSError:
                return False
    return True


def wait_port_free(port=PORT, timeout=60.0):
    deadline = time.monotonic() + timeout
    while not port_free(port):
        if time.monotonic() > deadline:
            raise AgentError(f"port {port} is still in use after {timeout:.0f} s: another agent is "
                             f"running (stop it, or run the end-to-end tests later)")
        time.sleep(0.25)


def end_process(proc, ask, timeout=10):
    """Asks a process to end (`ask()`; an OSError from it counts as asked), waits up to
    `timeout` seconds and kills it if it is still there."""
    try:
        ask()
    except OSError:
        pass
    try:
        proc.wait(timeout=timeout)
    except subprocess.TimeoutExpired:
        proc.kill()
        proc.wait()


class Agent:
    def __init__(self, binary, *, env=None, config=None, extra_env=None, keep=False, start_timeout=20.0,
                 launcher=None, prefix="quelta-e2e-agent-", subfolder=None, write_config=True, kill=False):
        self.binary = Path(binary).resolve()
        self.launcher = list(launcher or [])  # e.g. ["/usr/lib/wine/wine64"] for the Windows build
        self.prefix = prefix  # of the temporary folder's name
        self.subfolder = subfolder  # the program's folder inside the temporary one, if any
        self.write_config = write_config
        self.kill = kill  # stop() kills at once (and waits for the port) instead of SIGTERM
        self.root = None
        self.env = dict(os.environ if env is None else env)
        self.env.update(extra_env or {})
        self.config = dict(config or {})
        # A file without "printers" is ignored whole (auto_update with it), so both go in.
        self.config.setdefault("printers", {})
        self.config.setdefault("auto_update", False)
        self.keep = keep
        self.start_timeout = start_timeout
        self.dir = None
        self.exe = None
        self.proc = None
        self.returncode = None
        self._out = None

    # --- lifecycle ---------------------------------------------------------------------

    def start(self):
        self.prepare()
        wait_port_free()
        return self.launch()

    def prepare(self):
        """Makes the agent's folder: a copy of the program and its config.json."""
        if not self.binary.is_file():
            raise AgentError(f"agent program not found: {self.binary}")
        self.root = Path(tempfile.mkdtemp(prefix=self.prefix))
        self.dir = self.root
        if self.subfolder:
            self.dir = self.root / self.subfolder
            self.dir.mkdir()
        self.exe = self.dir / self.binary.name
        shutil.copy2(self.binary, self.exe)
        if self.write_config:
            (self.dir / "config.json").write_text(json.dumps(self.config, indent=2))

    def spawn(self, out_path, mode="wb"):
        """Starts the program of the folder in the service form (through the launcher),
        its output going to `out_path`; does not wait."""
        if self._out is not None:
            self._out.close()
        self._out = open(out_path, mode)
        self.proc = subprocess.Popen(self.launcher + [str(self.exe), "--daemon"], cwd=self.dir, env=self.env,
                                     stdin=subprocess.DEVNULL, stdout=self._out, stderr=subprocess.STDOUT,
                                     start_new_session=True)

    def launch(self, mode="wb"):
        """Starts the program of the prepared folder and waits until it answers /health."""
        self.spawn(self.dir / "agent.out", mode)
        try:
            self._wait_healthy()
        except BaseException:
            self.stop()
            raise
        return self

    def _wait_healthy(self):
        deadline = time.monotonic() + self.start_timeout
        while time.monotonic() < deadline:
            if self.proc.poll() is not None:
                raise AgentError(f"the agent ended with status {self.proc.returncode} while starting:\n"
                                 f"{self.output()[-4000:]}")
            try:
                status, _ = self.request("GET", "/health", timeout=2)
                if status == 200:
                    return
            except OSError:
                pass
            time.sleep(0.1)
        raise AgentError(f"the agent did not answer /health within {self.start_timeout:.0f} s:\n"
                         f"{self.output()[-4000:]}")

    def alive(self):
        return self.proc is not None and self.proc.poll() is None

    def stop(self):
        """Ends the agent (SIGTERM, then SIGKILL; or SIGKILL alone and a wait for the port
        with kill) and removes its folder unless keep."""
        if self.proc is not None:
            if self.kill and self.proc.poll() is None:
                self.proc.kill()
                self.proc.wait()
            if self.proc.poll() is None:
                end_process(self.proc, lambda: os.kill(self.proc.pid, signal.SIGTERM))
            self.returncode = self.proc.returncode
            self.proc = None
        if self._out is not None:
            self._out.close()
            self._out = None
        if self.dir is not None and not self.keep:
            shutil.rmtree(self.root or self.dir, ignore_errors=True)
        if self.kill:
            wait_port_free(timeout=30)

    def __enter__(self):
        return self.start()

    def __exit__(self, *exc):
        self.stop()

    # --- requests ----------------------------------------------------------------------

    def request(self, method, path, body=None, headers=None, timeout=120, source=None, host=HOST):
        """One request on a connection of its own: (status, body bytes). `source` binds the
        connection to that local address (a second address of the test's own network
        namespace stands for another computer, see netns.py); `host` is where it goes."""
        conn = http.client.HTTPConnection(host, PORT, timeout=timeout,
                                          source_address=(source, 0) if source else None)
        try:
            if isinstance(body, str):
                body = body.encode()
            conn.request(method, path, body=body, headers=headers or {})
            resp = conn.getresponse()
            return resp.status, resp.read()
        finally:
            conn.close()

    def get_json(self, path):
        status, data = self.request("GET", path)
        return status, json.loads(data)

    def post_json(self, path, payload=None, raw=None):
        """POSTs `payload` as JSON (or `raw` bytes as they are): (status, decoded answer)."""
        body = raw if raw is not None else json.dumps(payload)
        status, data = self.request("POST", path, body=body, headers={"Content-Type": "application/json"})
        return status, json.loads(data)

    def configure(self, config):
        status, answer = self.post_json("/config", config)
        if status != 200 or not answer.get("success"):
            raise AgentError(f"POST /config failed: {status} {answer}")
        return answer["data"]

    # --- files beside the program ------------------------------------------------------

    def output(self):
        """What the agent wrote to standard output and error."""
        if self.dir is None:
            return ""
        p = self.dir / "agent.out"
        return p.read_text(errors="replace") if p.exists() else ""

    def log_text(self):
        p = self.dir / LOG_NAME
        return p.read_text(errors="replace") if p.exists() else ""

    def log_lines(self):
        """The messages of the log file, without their date and time prefix. A message
        that spans several lines keeps its continuation lines as entries of their own."""
        return [_PREFIX.sub("", line, count=1) for line in self.log_text().splitlines()]

    def log_mark(self):
        """The current number of log lines; pass it to lines_since()."""
        return len(self.log_lines())

    def lines_since(self, mark, prefix=""):
        return [l for l in self.log_lines()[mark:] if l.startswith(prefix)]


def run_tests_with_agent(module_globals, name="AGENT"):
    """The main() of a test program whose own argument is --agent PATH: the absolute path
    goes to the module's variable `name`, the rest of the command line to unittest."""
    ap = argparse.ArgumentParser()
    ap.add_argument("--agent", required=True)
    args, rest = ap.parse_known_args()
    module_globals[name] = os.path.abspath(args.agent)
    unittest.main(module=module_globals["__name__"], argv=[sys.argv[0]] + rest, verbosity=2)
