#!/usr/bin/env python3
"""The Windows program under wine: the service form answers on 127.0.0.1:9020 as on
Linux, and a second copy on the taken port logs the fatal line and exits with status 1.

    test_wine_agent.py --agent PATH/quelta-printer.exe
"""

import argparse
import http.client
import os
import shutil
import subprocess
import sys
import tempfile
import time
import unittest
from pathlib import Path

sys.path.insert(0, str(Path(__file__).resolve().parents[1] / "e2e"))
from agent import HOST, PORT, wait_port_free  # noqa: E402

WINE = "/usr/lib/wine/wine64"
AGENT = None


def request(method, path, headers=None):
    conn = http.client.HTTPConnection(HOST, PORT, timeout=10)
    try:
        conn.request(method, path, headers=headers or {})
        r = conn.getresponse()
        return r.status, dict(r.getheaders()), r.read()
    finally:
        conn.close()


class WineAgent(unittest.TestCase):
    def setUp(self):
        wait_port_free()
        self.dir = Path(tempfile.mkdtemp(prefix="quelta-wine-"))
        # A folder with Vietnamese letters: the program finds its files through wide paths.
        self.dir = self.dir / "Cửa hàng"
        self.dir.mkdir()
        self.exe = self.dir / "quelta-printer.exe"
        shutil.copy2(AGENT, self.exe)
        self.env = dict(os.environ, WINEDEBUG="-all")
        self.out = open(self.dir.parent / "agent.out", "wb")
        self.proc = subprocess.Popen([WINE, str(self.exe), "--daemon"], cwd=self.dir, env=self.env,
                                     stdin=subprocess.DEVNULL, stdout=self.out, stderr=subprocess.STDOUT)
        deadline = time.monotonic() + 60
        while True:
            try:
                if request("GET", "/health")[0] == 200:
                    break
            except OSError:
                pass
            if self.proc.poll() is not None or time.monotonic() > deadline:
                self.fail("the agent did not start under wine:\n" +
                          (self.dir.parent / "agent.out").read_text(errors="replace"))
            time.sleep(0.2)

    def tearDown(self):
        if self.proc.poll() is None:
            self.proc.kill()
            self.proc.wait()
        self.out.close()
        shutil.rmtree(self.dir.parent, ignore_errors=True)
        wait_port_free(timeout=30)

    def test_answers_like_the_linux_build(self):
        status, headers, body = request("GET", "/health")
        self.assertEqual((status, body), (200, b'{"success":true}'))
        self.assertEqual(headers.get("Access-Control-Allow-Origin"), "*")
        self.assertEqual(headers.get("Access-Control-Allow-Private-Network"), "true")
        status, _, body = request("OPTIONS", "/anything")
        self.assertEqual((status, body), (204, b""))
        status, _, body = request("GET", "/print")
        self.assertEqual((status, body), (404, b"404 page not found"))
        status, headers, _ = request("GET", "/health/")
        self.assertEqual((status, headers.get("Location")), (301, "/health"))
        status, _, body = request("GET", "/version")
        self.assertIn(b'"version":2', body)
        log = (self.dir / "QueltaPrinter.log").read_text(encoding="utf-8")
        self.assertIn("=== Quelta Printer API Server Starting ===", log)
        self.assertNotIn("API: ", log)

        second = subprocess.run([WINE, str(self.exe), "--daemon"], cwd=self.dir, env=self.env,
                                stdin=subprocess.DEVNULL, capture_output=True, timeout=60)
        self.assertEqual(second.returncode, 1)
        log = (self.dir / "QueltaPrinter.log").read_text(encoding="utf-8")
        self.assertIn("FATAL: Failed to run server: ", log)
        self.assertEqual(request("GET", "/health")[0], 200)


def main():
    global AGENT
    ap = argparse.ArgumentParser()
    ap.add_argument("--agent", required=True)
    args, rest = ap.parse_known_args()
    AGENT = os.path.abspath(args.agent)
    unittest.main(argv=[sys.argv[0]] + rest, verbosity=2)


if __name__ == "__main__":
    main()
