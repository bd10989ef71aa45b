#!/usr/bin/env python3
"""The desktop form of the Windows program under wine: wine's `sc` knows no service
QueltaPrinter (it answers without the code 1060), so the program hosts the API itself;
there is no WebView2 here, so the page goes to the default browser and the program keeps
serving. A second desktop start finds port 9020 answering and leaves hosting alone.

    test_wine_desktop.py --agent PATH/quelta-printer.exe [unittest options]

Needs port 9020; run serially.
"""

from __future__ import annotations

import http.client
import os
import pty
import select
import shutil
import subprocess
import sys
import tempfile
import threading
import time
import unittest
from pathlib import Path

sys.path.insert(0, str(Path(__file__).resolve().parents[1] / "e2e"))
from agent import HOST, PORT, run_tests_with_agent, wait_port_free  # noqa: E402

WINE = "/usr/lib/wine/wine64"
AGENT = None
FELL_BACK = ("INFO: config window fell back to the default browser; "
             "keeping the in-process server alive on :9020")


def health():
    conn = http.client.HTTPConnection(HOST, PORT, timeout=5)
    try:
        conn.request("GET", "/health")
        r = conn.getresponse()
        return r.status, r.read()
    finally:
        conn.close()


def wait_until(check, timeout, what, proc, out):
    deadline = time.monotonic() + timeout
    while True:
        try:
            if check():
                return
        except OSError:
            pass
        if proc.poll() is not None:
            raise AssertionError(f"the program ended (status {proc.returncode}) before {what}:\n"
                                 + out.read_text(errors="replace")[-3000:])
        if time.monotonic() > deadline:
            raise AssertionError(f"no {what} within {timeout} s:\n" + out.read_text(errors="replace")[-3000:])
        time.sleep(0.2)


class WineDesktop(unittest.TestCase):
    def setUp(self):
        wait_port_free()
        self.dir = Path(tempfile.mkdtemp(prefix="quelta-wine-desktop-"))
        self.exe = self.dir / "quelta-printer.exe"
        shutil.copy2(AGENT, self.exe)
        (self.dir / "config.json").write_text('{"auto_update": false}')
        # The default browser wine reaches (winebrowser -> xdg-open -> $BROWSER) only
        # records the address it was given; no display is offered to anything else.
        self.opened = self.dir / "browser-opened.txt"
        browser = self.dir / "record-browser.sh"
        browser.write_text(f'#!/bin/sh\nprintf "%s\\n" "$@" >> "{self.opened}"\n')
        browser.chmod(0o755)
        self.env = dict(os.environ, WINEDEBUG="-all", BROWSER=str(browser))
        for var in ("DISPLAY", "WAYLAND_DISPLAY"):
            self.env.pop(var, None)
        self.out_path = self.dir / "desktop.out"
        self.out = open(self.out_path, "wb")
        self.procs = []

    def tearDown(self):
        for proc in self.procs:
            if proc.poll() is None:
                proc.kill()
                proc.wait()
        self.out.close()
        shutil.rmtree(self.dir, ignore_errors=True)
        wait_port_free(timeout=30)

    def start_desktop(self, out=None):
        proc = subprocess.Popen([WINE, str(self.exe)], cwd=self.dir, env=self.env, stdin=subprocess.DEVNULL,
                                stdout=out or self.out, stderr=subprocess.STDOUT)
        self.procs.append(proc)
        return proc

    def log_text(self):
        p = self.dir / "QueltaPrinter.log"
        return p.read_text(encoding="utf-8", errors="replace") if p.exists() else ""

    def test_self_hosts_and_falls_back_to_the_browser(self):
        first = self.start_desktop()
        wait_until(lambda: health()[0] == 200, 90, "answer on /health", first, self.out_path)
        # The answer must come from this program (it logs its start-up beside itself).
        wait_until(lambda: "=== Quelta Printer API Server Starting ===" in self.log_text(), 30,
                   "start-up banner in its log (another program may hold port 9020)", first, self.out_path)
        self.assertEqual(health(), (200, b'{"success":true}'))
        wait_until(lambda: FELL_BACK in self.log_text(), 60, "fall-back log line", first, self.out_path)

        log = self.log_text()
        self.assertIn("=== Quelta Printer API Server Starting ===", log)
        # wine's sc answers "unknown", not "stopped": no attempt to start a service.
        self.assertNotIn("installed service is stopped", log)
        self.assertNotIn("installed service is stopped", self.out_path.read_text(errors="replace"))
        self.assertEqual(log.count(FELL_BACK), 1)
        self.assertIsNone(first.poll(), "the desktop form keeps serving after the fall-back")

        # A second desktop start finds the API answering: it neither hosts nor logs, and ends.
        second_out = self.dir / "second.out"
        with open(second_out, "wb") as out:
            second = self.start_desktop(out)
            self.assertEqual(second.wait(timeout=90), 0, second_out.read_text(errors="replace"))
        self.assertEqual(self.log_text().count("=== Quelta Printer API Server Starting ==="), 1)
        self.assertEqual(self.log_text().count(FELL_BACK), 1)
        self.assertEqual(health()[0], 200)
        self.assertIsNone(first.poll())

        # wine's default browser is winebrowser, which hands the address to xdg-open, which
        # runs $BROWSER: where xdg-open exists the address must arrive there.
        if shutil.which("xdg-open"):
            wait_until(lambda: self.opened.exists() and "http://localhost:9020/" in self.opened.read_text().split(),
                       30, "address at the default browser", first, self.out_path)


class WineConsole(unittest.TestCase):
    """On a console (wine makes one of a pseudo-terminal) the program's UTF-8 output
    shows as written: the access log's durations read "µs", not "┬╡s"."""

    def setUp(self):
        wait_port_free()
        self.dir = Path(tempfile.mkdtemp(prefix="quelta-wine-console-"))
        self.exe = self.dir / "quelta-printer.exe"
        shutil.copy2(AGENT, self.exe)
        (self.dir / "config.json").write_text('{"auto_update": false}')
        browser = self.dir / "record-browser.sh"
        browser.write_text("#!/bin/sh\nexit 0\n")
        browser.chmod(0o755)
        self.env = dict(os.environ, WINEDEBUG="-all", BROWSER=str(browser))
        for var in ("DISPLAY", "WAYLAND_DISPLAY"):
            self.env.pop(var, None)
        self.master, slave = pty.openpty()
        self.proc = subprocess.Popen([WINE, str(self.exe)], cwd=self.dir, env=self.env, stdin=subprocess.DEVNULL,
                                     stdout=slave, stderr=slave)
        os.close(slave)
        self.output = bytearray()
        self.lock = threading.Lock()
        self.stop = threading.Event()
        self.reader = threading.Thread(target=self.read_all)
        self.reader.start()

    def read_all(self):
        # wine's own processes may hold the terminal after the program ends: the reader
        # also stops when asked.
        while not self.stop.is_set():
            ready, _, _ = select.select([self.master], [], [], 0.2)
            if not ready:
                continue
            try:
                chunk = os.read(self.master, 4096)
            except OSError:
                return
            if not chunk:
                return
            with self.lock:
                self.output += chunk

    def text(self):
        with self.lock:
            return self.output.decode("utf-8", errors="replace")

    def tearDown(self):
        if self.proc.poll() is None:
            self.proc.kill()
        self.proc.wait()
        self.stop.set()
        self.reader.join()
        os.close(self.master)
        shutil.rmtree(self.dir, ignore_errors=True)
        wait_port_free(timeout=30)

    def test_durations_show_as_microseconds(self):
        deadline = time.monotonic() + 90
        # Fast answers are timed in µs; ask until one shows (each call logs one line).
        while "µs" not in self.text() and "\u252c\u2561" not in self.text():
            if self.proc.poll() is not None or time.monotonic() > deadline:
                self.fail(f"no duration in µs on the console:\n{self.text()[-3000:]}")
            try:
                health()
            except OSError:  # not listening yet
                time.sleep(0.2)
        self.assertIn("µs", self.text())
        self.assertNotIn("\u252c\u2561", self.text())  # "┬╡": UTF-8 read as code page 437


def main():
    run_tests_with_agent(globals())


if __name__ == "__main__":
    main()
