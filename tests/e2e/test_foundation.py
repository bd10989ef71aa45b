#!/usr/bin/env python3
"""The agent's frame end to end: the service form's start, the API conventions on the
wire, the cross-site guard, the configuration file, bad input and the shutdown.

    test_foundation.py --agent PATH/quelta-printer [unittest options]
"""

import json
import os
import shutil
import signal
import socket
import subprocess
import sys
import tempfile
import time
import unittest
from pathlib import Path

sys.path.insert(0, str(Path(__file__).resolve().parent))
from agent import Agent, HOST, PORT, run_tests_with_agent, wait_port_free  # noqa: E402

AGENT = None

CORS = {
    "Access-Control-Allow-Origin": "*",
    "Access-Control-Allow-Methods": "GET, POST, OPTIONS",
    "Access-Control-Allow-Headers": "Content-Type, Authorization, X-Requested-With",
    "Access-Control-Allow-Private-Network": "true",
    "Access-Control-Max-Age": "600",
}

# config.json as the agent writes it, byte for byte (the configuration store's tests read it too).
EXAMPLE = (Path(__file__).resolve().parent.parent / "data" / "config" / "example.json").read_text()


def raw_exchange(data, timeout=5.0):
    """Sends raw bytes and reads the answer until the agent closes the connection."""
    with socket.create_connection((HOST, PORT), timeout=timeout) as s:
        s.sendall(data)
        out = b""
        try:
            while True:
                chunk = s.recv(65536)
                if not chunk:
                    break
                out += chunk
        except (socket.timeout, ConnectionResetError):
            pass
        return out


def full_request(method, path, body=None, headers=None):
    """(status, headers dict, body) of one request."""
    import http.client
    conn = http.client.HTTPConnection(HOST, PORT, timeout=30)
    try:
        conn.request(method, path, body=body, headers=headers or {})
        r = conn.getresponse()
        return r.status, dict(r.getheaders()), r.read()
    finally:
        conn.close()


class ServiceForm(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.agent = Agent(AGENT, config={"printers": {}}).start()

    @classmethod
    def tearDownClass(cls):
        cls.agent.stop()
        # SIGTERM ends the service form with status 0.
        assert cls.agent.returncode == 0, cls.agent.returncode

    def test_health_and_conventions_on_the_wire(self):
        status, headers, body = full_request("GET", "/health?probe=1", headers={"User-Agent": "e2e-probe"})
        self.assertEqual(status, 200)
        self.assertEqual(body, b'{"success":true}')
        for k, v in CORS.items():
            self.assertEqual(headers.get(k), v, k)
        self.assertEqual(headers.get("Content-Type"), "application/json; charset=utf-8")

        status, headers, body = full_request("OPTIONS", "/anything")
        self.assertEqual((status, body), (204, b""))
        self.assertEqual(headers.get("Access-Control-Allow-Origin"), "*")

        status, headers, body = full_request("GET", "/print")
        self.assertEqual((status, body), (404, b"404 page not found"))
        self.assertEqual(headers.get("Access-Control-Allow-Origin"), "*")

        status, headers, _ = full_request("GET", "/health/")
        self.assertEqual(status, 301)
        self.assertEqual(headers.get("Location"), "/health")
        self.assertNotIn("Access-Control-Allow-Origin", headers)

        status, _, body = full_request("GET", "/version")
        self.assertEqual(status, 200)
        self.assertEqual(json.loads(body)["version"], 2)

        # The access log is on standard output only; the log file holds the banner.
        time.sleep(0.2)
        out = self.agent.output()
        self.assertRegex(out, r'API: 127\.0\.0\.1 - \[[0-9-]+ [0-9:]+\] "GET /health\?probe=1 HTTP/1\.1" 200 \S+ "e2e-probe" ""')
        log = self.agent.log_text()
        self.assertNotIn("API: ", log)
        lines = self.agent.log_lines()
        self.assertIn("=== Quelta Printer API Server Starting ===", lines)
        self.assertTrue(any(l.startswith("Timestamp: ") for l in lines))
        self.assertIn("INFO: Starting API server on port 9020...", lines)
        self.assertIn('HEALTH: Health check requested from 127.0.0.1', lines)

    def test_logs_endpoint_tails_the_file(self):
        status, answer = self.agent.get_json("/logs")
        self.assertEqual(status, 200)
        self.assertTrue(answer["success"])
        self.assertTrue(any("=== Quelta Printer API Server Starting ===" in l for l in answer["data"]))

    def test_cross_site_guard(self):
        before = (self.agent.dir / "config.json").read_bytes()
        for mode in ("navigate", "no-cors"):
            status, _, answer = full_request("POST", "/drawer", b"", {"Sec-Fetch-Mode": mode})
            self.assertEqual(status, 403, mode)
            status, _, answer = full_request("POST", "/config", json.dumps({"printers": {"kitchen": {"printer_name": "Hijacked"}}}),
                                             {"Sec-Fetch-Mode": mode, "Content-Type": "application/json"})
            self.assertEqual((status, answer), (403, b'{"error":"Forbidden","success":false}'), mode)
        self.assertEqual((self.agent.dir / "config.json").read_bytes(), before)

        status, _, _ = full_request("GET", "/logs", headers={"Host": "attacker.example:9020"})
        self.assertEqual(status, 421)

        # The same calls without those headers behave as usual.
        self.assertEqual(full_request("GET", "/logs")[0], 200)
        status, _, answer = full_request("POST", "/config", json.dumps({"printers": {}}),
                                         {"Origin": "http://127.0.0.1:9020"})
        self.assertEqual(status, 200, answer)
        # With no trusted origins configured, the web application may save the
        # configuration from its own site.
        status, _, answer = full_request("POST", "/config", json.dumps({"printers": {}}),
                                         {"Origin": "https://elsewhere.example", "Content-Type": "application/json"})
        self.assertEqual(status, 200, answer)

    def test_saved_file_is_the_documented_form(self):
        status, answer = self.agent.post_json("/config", json.loads(EXAMPLE))
        self.assertEqual(status, 200, answer)
        self.assertEqual((self.agent.dir / "config.json").read_text(), EXAMPLE)
        status, answer = self.agent.get_json("/config")
        self.assertEqual(answer["data"], json.loads(EXAMPLE))

    def test_failed_save_keeps_memory_and_file(self):
        self.agent.post_json("/config", {"printers": {"kitchen": {"printer_name": "Before"}}})
        before = (self.agent.dir / "config.json").read_bytes()
        # A folder in the way of the temporary file makes the save fail (root ignores
        # read-only permissions, so this is how a failing disk is simulated).
        blocker = self.agent.dir / "config.json.tmp"
        blocker.mkdir()
        try:
            status, answer = self.agent.post_json("/config", {"printers": {"kitchen": {"printer_name": "After"}}})
        finally:
            blocker.rmdir()
        self.assertEqual((status, answer), (500, {"error": "Failed to save config", "success": False}))
        self.assertEqual((self.agent.dir / "config.json").read_bytes(), before)
        _, answer = self.agent.get_json("/config")
        self.assertEqual(answer["data"]["printers"]["kitchen"]["printer_name"], "Before")
        self.assertTrue(any(l.startswith("CONFIG_ERROR: save: ") for l in self.agent.log_lines()))

    def test_bad_input_never_brings_it_down(self):
        junk = [
            b"\x16\x03\x01\x00\xa5\x01\x00\x00\xa1\x03\x03" + os.urandom(64),
            b"GET /health HTTP/1.1\r\nHost: x\r\nContent-Length: -5\r\n\r\n",
            b"POST /config HTTP/1.1\r\nHost: localhost\r\nContent-Length: 4\r\n\r\n\xff\xfe{[",
            b"GET /" + b"a" * 100000 + b" HTTP/1.1\r\n\r\n",
            b"\r\n\r\n\r\n",
        ]
        for data in junk:
            raw_exchange(data)
            self.assertTrue(self.agent.alive())
        status, answer = self.agent.post_json("/config", raw=b'{"printers": {"kitchen": {"printer_name": "\xff"}}}')
        self.assertEqual((status, answer["error"]), (400, "Invalid config"))
        status, answer = self.agent.post_json("/config", raw=b"x" * (2 << 20))
        self.assertEqual((status, answer), (413, {"error": "Request body too large", "success": False}))
        status, answer = self.agent.post_json("/config", raw=b"")
        self.assertEqual(status, 400)
        self.assertEqual(full_request("GET", "/health")[0], 200)


class Start(unittest.TestCase):
    def test_second_agent_on_a_taken_port_exits_1(self):
        with Agent(AGENT) as first:
            d = Path(tempfile.mkdtemp(prefix="quelta-e2e-second-"))
            try:
                exe = d / Path(AGENT).name
                shutil.copy2(AGENT, exe)
                r = subprocess.run([str(exe), "--daemon"], cwd=d, capture_output=True, timeout=30,
                                   stdin=subprocess.DEVNULL)
                self.assertEqual(r.returncode, 1)
                log = (d / "QueltaPrinter.log").read_text()
                self.assertRegex(log, r"FATAL: Failed to run server: .*9020")
                self.assertTrue(first.alive())
            finally:
                shutil.rmtree(d, ignore_errors=True)

    def test_the_command_line_answers_like_a_programs(self):
        d = Path(tempfile.mkdtemp(prefix="quelta-e2e-usage-"))
        try:
            exe = d / Path(AGENT).name
            shutil.copy2(AGENT, exe)

            def run(*args):
                return subprocess.run([str(exe), *args], cwd=d, capture_output=True, timeout=30,
                                      stdin=subprocess.DEVNULL)

            usage = run("--help")
            self.assertEqual((usage.returncode, usage.stderr), (0, b""))
            self.assertTrue(usage.stdout.startswith(b"Usage: quelta-printer"), usage.stdout)
            version = run("--version")
            self.assertEqual(version.returncode, 0)
            self.assertRegex(version.stdout.decode(), r"^Quelta Printer \S+\n$")
            wrong = run("--install")
            self.assertEqual((wrong.returncode, wrong.stdout), (2, b""))
            self.assertTrue(wrong.stderr.startswith(b'quelta-printer: unknown option "--install"\n'), wrong.stderr)
            self.assertIn(usage.stdout, wrong.stderr)
            # None of them started the agent: no log, no configuration written.
            self.assertEqual(sorted(p.name for p in d.iterdir()), [exe.name])
        finally:
            shutil.rmtree(d, ignore_errors=True)

    def test_garbage_config_file_gives_defaults_and_stays(self):
        wait_port_free()
        d = Path(tempfile.mkdtemp(prefix="quelta-e2e-garbage-"))
        exe = d / Path(AGENT).name
        shutil.copy2(AGENT, exe)
        for text in ('{"printers": {"kitchen": {"printer_name": 5}}, "auto_update": false}', "\x00garbage{"):
            (d / "config.json").write_text(text)
            p = subprocess.Popen([str(exe), "--daemon"], cwd=d, stdin=subprocess.DEVNULL,
                                 stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
            try:
                a = Agent.__new__(Agent)
                for _ in range(100):
                    try:
                        status, answer = Agent.get_json(a, "/config")
                        break
                    except OSError:
                        time.sleep(0.1)
                self.assertEqual(status, 200)
                self.assertEqual(answer["data"], {"printers": {k: {"printer_name": ""} for k in
                                                               ("complete", "kitchen", "label", "payment")}})
                self.assertEqual((d / "config.json").read_text(), text)
            finally:
                p.send_signal(signal.SIGTERM)
                self.assertEqual(p.wait(timeout=10), 0)
        log = (d / "QueltaPrinter.log").read_text()
        self.assertIn("INFO: Shutting down server...", log)
        shutil.rmtree(d, ignore_errors=True)


def main():
    run_tests_with_agent(globals())


if __name__ == "__main__":
    main()
