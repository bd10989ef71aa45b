#!/usr/bin/env python3
"""The agent as its own Windows service under wine's service manager: `--install-service`
creates the service with its command line and automatic start (read from the service's
registry key: wine's sc has no qc) and starts it; it answers on 127.0.0.1:9020; a stop
through the manager ends it in order; POST /restart ends it with the restart code (wine
ignores recovery actions, so nothing starts it again: the restart by recovery itself is
tested with fakes); `--uninstall-service` stops and removes the service and nothing else
(the program and config.json stay).

It runs in the prefix of the other wine tests (WINEPREFIX), booted and settled: in a fresh
prefix wine's service manager keeps its database locked for tens of seconds while it
starts its own device services, and a service started meanwhile may time out. Whatever
happens, the test removes the service again, so that no later boot of the prefix starts it.

    test_wine_service.py --agent PATH/quelta-printer.exe
"""

import http.client
import json
import os
import re
import shutil
import subprocess
import sys
import tempfile
import time
import unittest
from pathlib import Path

sys.path.insert(0, str(Path(__file__).resolve().parents[1] / "e2e"))
from agent import HOST, PORT, run_tests_with_agent, wait_port_free  # noqa: E402

WINE = "/usr/lib/wine/wine64"
AGENT = None
SERVICE_KEY = r"HKLM\System\CurrentControlSet\Services\QueltaPrinter"


def request(method, path, timeout=10):
    conn = http.client.HTTPConnection(HOST, PORT, timeout=timeout)
    try:
        conn.request(method, path, headers={"Host": f"{HOST}:{PORT}"})
        r = conn.getresponse()
        return r.status, r.read()
    finally:
        conn.close()


class WineService(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        wait_port_free()
        cls.env = dict(os.environ, WINEDEBUG="-all")
        prefix = Path(cls.env.get("WINEPREFIX", Path.home() / ".wine"))
        # The prefix's lasting processes (wineserver, services.exe and the services it
        # starts) get no pipe of the test's: one closed under them would end them.
        quiet = {"stdin": subprocess.DEVNULL, "stdout": subprocess.DEVNULL, "stderr": subprocess.DEVNULL}
        subprocess.run([WINE, "wineboot"], env=cls.env, timeout=300, check=True, **quiet)
        cls.root = Path(tempfile.mkdtemp(prefix="quelta-wine-service-", dir=prefix / "drive_c"))
        cls.dir = cls.root / "Quelta Printer"
        cls.dir.mkdir()
        cls.exe = cls.dir / "quelta-printer.exe"
        shutil.copy2(AGENT, cls.exe)
        (cls.dir / "config.json").write_text(json.dumps({"printers": {}, "auto_update": False}))
        cls.windows_exe = "C:\\" + cls.root.name + r"\Quelta Printer\quelta-printer.exe"

    @classmethod
    def tearDownClass(cls):
        # Whatever happened, the service is gone from the prefix and nothing of it runs.
        for args in (["sc", "stop", "QueltaPrinter"], ["sc", "delete", "QueltaPrinter"]):
            subprocess.run([WINE, *args], env=cls.env, stdin=subprocess.DEVNULL, capture_output=True, timeout=120)
        wait_port_free()
        shutil.rmtree(cls.root, ignore_errors=True)

    def wine(self, *args, stdin=None):
        return subprocess.run([WINE, *args], env=self.env, input=stdin, capture_output=True, timeout=120)

    def agent(self, *args):
        return self.wine(self.windows_exe, *args, stdin=b"")

    def service_key(self):
        r = self.wine("reg", "query", SERVICE_KEY)
        return r.returncode, r.stdout.decode("utf-8", "replace")

    def state(self):
        out = self.wine("sc", "query", "QueltaPrinter").stdout.decode("utf-8", "replace")
        m = re.search(r"STATE\s*:\s*(\d+)", out)
        return int(m.group(1)) if m else None

    def wait_for(self, what, check, timeout=60):
        deadline = time.monotonic() + timeout
        while time.monotonic() < deadline:
            got = check()
            if got:
                return got
            time.sleep(0.2)
        self.fail(f"waited {timeout} s for {what}")

    def log(self):
        path = self.dir / "QueltaPrinter.log"
        return path.read_text(encoding="utf-8") if path.exists() else ""

    def answers(self):
        try:
            return request("GET", "/health", timeout=2)[0] == 200
        except OSError:
            return False

    def test_installed_run_restarted_and_removed_as_its_own_service(self):
        started = time.monotonic()
        installed = self.agent("--install-service")
        install_time = time.monotonic() - started
        self.assertEqual(installed.returncode, 0, installed.stderr)
        self.assertIn(b"The QueltaPrinter service is installed and running", installed.stdout)
        code, key = self.service_key()
        self.assertEqual(code, 0, key)
        self.assertIn(f'"{self.windows_exe}" --daemon --service', key)
        self.assertRegex(key, r"Start\s+REG_DWORD\s+0x2\b")  # automatic, not delayed
        self.assertRegex(key, r"DisplayName\s+REG_SZ\s+Quelta Printer")
        self.wait_for("the service to answer on 9020", self.answers)
        self.assertEqual(self.state(), 4)  # RUNNING

        # A second install finds the service there and says so.
        again = self.agent("--install-service")
        self.assertEqual(again.returncode, 1)

        # The manager's stop ends it in order.
        self.wine("sc", "stop", "QueltaPrinter")
        self.wait_for("the service to stop", lambda: self.state() == 1)
        self.assertIn("INFO: Shutting down server...", self.log())
        self.assertFalse(self.answers())
        self.assertRegex(self.wine("sc", "query", "QueltaPrinter").stdout.decode("utf-8", "replace"),
                         r"WIN32_EXIT_CODE\s*:\s*0\b")

        # POST /restart under the manager: an orderly end with the restart code.
        self.wine("sc", "start", "QueltaPrinter")
        self.wait_for("the service to answer again", self.answers)
        status, body = request("POST", "/restart")
        self.assertEqual((status, json.loads(body)), (200, {"success": True}))
        self.wait_for("the restart's end", lambda: self.state() == 1)
        self.assertIn("RESTART: ending with exit code 3; the service manager's recovery starts the agent again",
                      self.log())
        query = self.wine("sc", "query", "QueltaPrinter").stdout.decode("utf-8", "replace")
        # Stopped with the service's own exit code 3 (ERROR_SERVICE_SPECIFIC_ERROR, 1066).
        self.assertRegex(query, r"WIN32_EXIT_CODE\s*:\s*1066\b")
        self.assertRegex(query, r"SERVICE_EXIT_CODE\s*:\s*3\b")
        print(f"\ninstall took {install_time:.1f} s; sc query after the restart:\n{query}", flush=True)

        started = time.monotonic()
        removed = self.agent("--uninstall-service")
        uninstall_time = time.monotonic() - started
        self.assertEqual(removed.returncode, 0, removed.stderr)
        self.assertNotEqual(self.service_key()[0], 0, "the service's key is still there")
        self.assertTrue(self.exe.exists())
        self.assertTrue((self.dir / "config.json").exists())
        print(f"uninstall took {uninstall_time:.1f} s", flush=True)

    def test_the_service_argument_outside_the_manager_fails_at_once(self):
        started = time.monotonic()
        r = self.agent("--daemon", "--service")
        took = time.monotonic() - started
        self.assertEqual(r.returncode, 2)
        self.assertIn(b"--service is for the service manager", r.stderr)
        print(f"\n--service outside the manager: exit 2 after {took:.1f} s", flush=True)


if __name__ == "__main__":
    run_tests_with_agent(globals())
