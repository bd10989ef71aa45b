#!/usr/bin/env python3
"""The Windows program under wine: the service form answers on 127.0.0.1:9020 as on
Linux, and a second copy on the taken port logs the fatal line and exits with status 1.

    test_wine_agent.py --agent PATH/quelta-printer.exe
"""

import http.client
import subprocess
import sys
import unittest
from pathlib import Path

sys.path.insert(0, str(Path(__file__).resolve().parents[1] / "e2e"))
from agent import HOST, PORT, Agent, run_tests_with_agent  # noqa: E402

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
        # A folder with Vietnamese letters: the program finds its files through wide paths.
        # No config.json: the program starts from its defaults.
        self.agent = Agent(AGENT, launcher=[WINE], extra_env={"WINEDEBUG": "-all"}, prefix="quelta-wine-",
                           subfolder="Cửa hàng", write_config=False, start_timeout=60, kill=True)
        self.agent.start()
        self.dir, self.exe, self.env = self.agent.dir, self.agent.exe, self.agent.env

    def tearDown(self):
        self.agent.stop()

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

        # The command line answers like a program's, without starting anything.
        usage = subprocess.run([WINE, str(self.exe), "--help"], cwd=self.dir, env=self.env,
                               stdin=subprocess.DEVNULL, capture_output=True, timeout=60)
        self.assertEqual(usage.returncode, 0)
        self.assertTrue(usage.stdout.startswith(b"Usage: quelta-printer"), usage.stdout)
        wrong = subprocess.run([WINE, str(self.exe), "--install"], cwd=self.dir, env=self.env,
                               stdin=subprocess.DEVNULL, capture_output=True, timeout=60)
        self.assertEqual(wrong.returncode, 2)
        self.assertIn(b'unknown option "--install"', wrong.stderr)


def main():
    run_tests_with_agent(globals())


if __name__ == "__main__":
    main()
