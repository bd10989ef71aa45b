#!/usr/bin/env python3
"""End-to-end fault tests: the real agent while what it depends on misbehaves.

  - the print system (a private CUPS scheduler) stopped before a job and while a job
    waits for its image, frozen (accepting connections, never answering), and killed
    while the agent waits on it, then back;
  - a printer that closes the connection early;
  - an image server that resets connections, stalls past the download time limit, sends
    a truncated PNG, or a 200 with an endless body;
  - a program folder in which config.json cannot be replaced;
  - the agent killed (SIGKILL) at random points while it saves configurations.

Every failure must be a clear answer, never a hang; no temporary image file may stay
behind, and the agent keeps serving. Broken update downloads (a program file cut
mid-way, a release server answering 500) are covered by test_update.py.

    test_faults.py --agent PATH/quelta-printer [unittest options]

Needs root (the CUPS scheduler) and port 9020; run serially.
"""

from __future__ import annotations

import argparse
import json
import os
import random
import shutil
import signal
import subprocess
import sys
import tempfile
import threading
import time
import unittest
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer
from pathlib import Path

HERE = Path(__file__).resolve().parent
sys.path.insert(0, str(HERE))
sys.path.insert(0, str(HERE.parent / "tools"))

from agent import Agent, wait_port_free  # noqa: E402
from world import WorldCase  # noqa: E402
from reference import png  # noqa: E402
from test_print import legacy_receipt, pattern  # noqa: E402

AGENT_BINARY = None  # set from the command line
OK = (200, {"outcome": "printed", "success": True, "via": "cups"})
NOT_OPENED = (500, {"outcome": "not_printed", "success": False, "error": "Failed to open printer"})
RECEIPT = (64, 8)


def receipt_stream():
    return legacy_receipt(RECEIPT[0], RECEIPT[1], pattern)


def write_receipt(folder):
    (folder / "r.png").write_bytes(png(RECEIPT[0], RECEIPT[1], pattern))


def cups_down(cups):
    """Stops the scheduler, keeping its folder (queues and all) for cups_up()."""
    cups.stop(remove=False)


def cups_up(cups):
    """Starts the scheduler again on the same port with the same queues."""
    out = open(cups.root / "log" / "cupsd.out", "ab")
    cups._proc = subprocess.Popen(
        [shutil.which("cupsd") or "/usr/sbin/cupsd", "-f", "-c", str(cups.root / "cupsd.conf"),
         "-s", str(cups.root / "cups-files.conf")],
        stdin=subprocess.DEVNULL, stdout=out, stderr=subprocess.STDOUT, start_new_session=True)
    out.close()
    cups.pid = cups._proc.pid
    if not cups._wait_ready(20):
        raise RuntimeError("cupsd did not start again:\n" + cups._log_tail())


def _tcp_table():
    with open("/proc/net/tcp") as table:
        return [line.split() for line in table.readlines()[1:]]


def connections_to(port):
    """The local ends of the established IPv4 connections to 127.0.0.1:port (from the
    kernel's connection table)."""
    remote = "0100007F:%04X" % port
    return {r[1] for r in _tcp_table() if r[2] == remote and r[3] == "01"}


def wait_request_unread(port, before, timeout):
    """Waits until a new connection to 127.0.0.1:port (one not in `before`) has bytes
    waiting unread at the listening side; False when none within the time-out."""
    local = "0100007F:%04X" % port
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        rows = _tcp_table()
        new = {r[1] for r in rows if r[2] == local and r[3] == "01"} - before
        if any(r[1] == local and r[2] in new and int(r[4].split(":")[1], 16) > 0 for r in rows):
            return True
        time.sleep(0.05)
    return False


class SlowImage:
    """A loopback server that answers each image request only when released (or after
    its time limit): the window in which a job is accepted but not yet at the spooler."""

    def __init__(self, data, limit=60.0):
        self.data = data
        self.limit = limit
        self.asked = threading.Event()
        self.release = threading.Event()
        owner = self

        class Handler(BaseHTTPRequestHandler):
            def log_message(self, *_):
                pass

            def do_GET(self):
                owner.asked.set()
                owner.release.wait(owner.limit)
                self.send_response(200)
                self.send_header("Content-Type", "image/png")
                self.send_header("Content-Length", str(len(owner.data)))
                self.end_headers()
                self.wfile.write(owner.data)

        self.server = ThreadingHTTPServer(("127.0.0.1", 0), Handler)
        self.server.daemon_threads = True
        threading.Thread(target=self.server.serve_forever, daemon=True).start()
        self.url = f"http://127.0.0.1:{self.server.server_address[1]}/slow.png"

    def close(self):
        self.release.set()
        self.server.shutdown()
        self.server.server_close()


class FaultTestBase(WorldCase):
    QUEUES = ["Receipt"]

    @classmethod
    def setUpClass(cls):
        cls.start_world(cls.QUEUES, write_receipt, lambda w: Agent(
            AGENT_BINARY, env=w.harness.env(), extra_env={"TMPDIR": str(w.tmp)},
            config={"printers": {"kitchen": {"printer_name": next(iter(cls.QUEUES)), "paper_size": "K80"}}}
        ).start(), image_options={"stall_seconds": 90})

    def tearDown(self):
        super().tearDown()
        self.assertEqual(self.agent.request("GET", "/health", timeout=10)[0], 200)
        self.assertEqual(sorted(p.name for p in self.tmp.iterdir()), [], "files left in the temporary folder")

    def print_receipt(self, url, timeout=120):
        status, data = self.agent.request("POST", "/print", json.dumps({"printer_type": "kitchen", "image_url": url}),
                                          {"Content-Type": "application/json"}, timeout=timeout)
        return status, json.loads(data)

    def assert_prints(self, queue):
        before = len(self.harness.jobs(queue))
        self.assertEqual(self.print_receipt(self.images.url("r.png")), OK)
        jobs = self.harness.wait_for_jobs(queue, before + 1, timeout=60)
        self.assertEqual(jobs[before], receipt_stream())


class PrintSystemDown(FaultTestBase):
    def test_cups_stopped_before_a_job_then_back(self):
        cups = self.harness.cups
        cups_down(cups)
        try:
            mark = self.agent.log_mark()
            self.assertEqual(self.print_receipt(self.images.url("r.png"), timeout=90), NOT_OPENED)
            self.assertEqual(len(self.agent.lines_since(mark, "PRINT_ERROR")), 1, self.agent.log_lines()[mark:])
            status, answer = self.agent.get_json("/printers")
            self.assertEqual((status, answer), (500, {"success": False, "error": "Failed to get printers"}))
        finally:
            cups_up(cups)
        self.assert_prints("Receipt")

    def test_cups_stopped_while_a_job_waits_for_its_image(self):
        slow = SlowImage(png(RECEIPT[0], RECEIPT[1], pattern))
        cups = self.harness.cups
        answer = {}
        try:
            t = threading.Thread(target=lambda: answer.update(r=self.print_receipt(slow.url, timeout=90)))
            t.start()
            self.assertTrue(slow.asked.wait(30), "the agent did not ask for the image")
            cups_down(cups)
            slow.release.set()
            t.join(90)
            self.assertFalse(t.is_alive(), "no answer while the print system is down")
            self.assertEqual(answer["r"], NOT_OPENED)
        finally:
            slow.close()
            if cups.pid is None:
                cups_up(cups)
        self.assert_prints("Receipt")

    def start_print(self, url, answer):
        t = threading.Thread(target=lambda: answer.update(r=self.print_receipt(url, timeout=120)))
        t.start()
        return t

    def frozen_print(self, cups):
        """Freezes the scheduler and starts a receipt print against it: (mark, thread, answer)."""
        answer = {}
        os.kill(cups.pid, signal.SIGSTOP)
        self.connected_before = connections_to(cups.port)
        mark = self.agent.log_mark()
        return mark, self.start_print(self.images.url("r.png"), answer), answer

    def assert_failed_once(self, mark, answer):
        """The print answered "Failed to open printer" with one PRINT_ERROR line: that line."""
        self.assertEqual(answer["r"], NOT_OPENED)
        errors = self.agent.lines_since(mark, "PRINT_ERROR")
        self.assertEqual(len(errors), 1, self.agent.log_lines()[mark:])
        return errors[0]

    def test_cups_frozen_answers_within_its_time_limit(self):
        # A scheduler that accepts connections but never answers (hung, or stopped as
        # here): the job fails once the exchange time limit has passed, never hangs.
        cups = self.harness.cups
        try:
            mark, t, answer = self.frozen_print(cups)
            t.join(110)
            self.assertFalse(t.is_alive(), "no answer while the print system is frozen")
            self.assertIn("did not answer within 30s", self.assert_failed_once(mark, answer))
        finally:
            os.kill(cups.pid, signal.SIGCONT)
        self.assert_prints("Receipt")

    def test_cups_killed_in_the_middle_of_an_exchange(self):
        cups = self.harness.cups
        try:
            mark, t, answer = self.frozen_print(cups)
            # The agent has its image and now waits on the scheduler: its request sits
            # unread on a new connection that the kernel accepted for the frozen scheduler.
            self.assertTrue(wait_request_unread(cups.port, self.connected_before, 60),
                            "the agent's request never reached the scheduler")
            self.assertTrue(t.is_alive(), "the job did not wait for the frozen scheduler")
            os.kill(cups.pid, signal.SIGKILL)
            cups._proc.wait(10)
            cups.pid = None
            t.join(60)
            self.assertFalse(t.is_alive(), "no answer after the print system died")
            # The scheduler died with the agent's request unread, so the connection was
            # reset (or, when libcups was still writing the request, broke under it). The
            # first request of a job asks for the printer's status: the log says that this
            # step failed and why, and that the job went on and could not be opened.
            error = self.assert_failed_once(mark, answer)
            self.assertTrue(error.startswith("PRINT_ERROR: Failed to open printer Receipt: "), error)
            warnings = self.agent.lines_since(mark, "WARN: status of printer Receipt unknown (")
            self.assertEqual(len(warnings), 1, self.agent.log_lines()[mark:])
            self.assertRegex(warnings[0], r"connection to the print service failed "
                                          r"\((Connection reset by peer|Broken pipe)\).*; sending the job anyway$")
        finally:
            if cups.pid is not None:
                os.kill(cups.pid, signal.SIGCONT)
            else:
                cups_up(cups)
        self.assert_prints("Receipt")


class PrinterClosesEarly(FaultTestBase):
    # The first connection is closed after 40 bytes; the printer works again afterwards.
    QUEUES = {"Early": {"close_after": 40, "faulty": 1}}

    def test_early_close_is_the_print_systems_matter(self):
        # The document is complete at the spooler: the agent's part succeeded.
        self.assertEqual(self.print_receipt(self.images.url("r.png")), OK)
        first = self.harness.wait_for_jobs("Early", 1, timeout=60)[0]
        self.assertLessEqual(len(first), 40)
        self.assertTrue(receipt_stream().startswith(first))
        # The agent keeps answering and handing documents over.
        self.assertEqual(self.print_receipt(self.images.url("r.png")), OK)


class ImageServerFaults(FaultTestBase):
    def test_download_faults_answer_clearly(self):
        cases = [
            ("reset", lambda e: e.startswith("download ")),
            ("truncated", lambda e: e != ""),
            ("endless", lambda e: "image larger than 64 MiB" in e),
        ]
        for fault, check in cases:
            with self.subTest(fault=fault):
                url = self.images.url("r.png", fault)
                mark = self.agent.log_mark()
                status, answer = self.print_receipt(url)
                self.assertEqual(status, 500, answer)
                self.assertEqual(sorted(answer), ["error", "outcome", "success"])
                self.assertEqual(answer["outcome"], "not_printed")
                self.assertIs(answer["success"], False)
                self.assertTrue(check(answer["error"]), answer["error"])
                self.assertEqual(len(self.agent.lines_since(mark, "PRINT_ERROR")), 1)
                self.assertEqual(self.harness.jobs("Receipt"), [], "nothing may reach the printer")

    def test_stall_past_the_time_limit(self):
        # Two attempts of 30 s each, then a clear failure (the client waits far longer).
        url = self.images.url("r.png", "stall")
        status, answer = self.print_receipt(url, timeout=150)
        self.assertEqual(status, 500, answer)
        self.assertIs(answer["success"], False)
        self.assertIn("download", answer["error"])
        self.assertEqual(len([r for r in self.images.requests if r["query"] == "fault=stall"]), 2)
        self.assert_prints("Receipt")


class ProgramFolderNotWritable(FaultTestBase):
    def test_config_save_fails_and_printing_goes_on(self):
        config_file = self.agent.dir / "config.json"
        before_file = config_file.read_bytes()
        status, before = self.agent.get_json("/config")
        self.assertEqual(status, 200)
        # A directory where the save writes its sibling file: the replace cannot happen.
        blocker = self.agent.dir / "config.json.tmp"
        blocker.mkdir()
        (blocker / "keep").write_text("x")
        try:
            mark = self.agent.log_mark()
            status, answer = self.agent.post_json("/config", {"printers": {"kitchen": {"printer_name": "Other"}},
                                                              "beep": True})
            self.assertEqual((status, answer), (500, {"success": False, "error": "Failed to save config"}))
            self.assertEqual(len(self.agent.lines_since(mark, "CONFIG_ERROR: save: ")), 1)
            self.assertEqual(self.agent.get_json("/config"), (200, before), "memory changed")
            self.assertEqual(config_file.read_bytes(), before_file, "file changed")
            self.assert_prints("Receipt")
        finally:
            shutil.rmtree(blocker)
        self.assertEqual(self.agent.configure({"printers": {"kitchen": {"printer_name": "Receipt"}}, "beep": False})
                         ["beep"], False)


class KilledWhileSaving(unittest.TestCase):
    """SIGKILL at random points while POST /config runs in a loop: config.json is always
    one whole configuration that was sent (or the first one), never partial or empty."""

    ROUNDS = 12

    def setUp(self):
        wait_port_free()
        self.dir = Path(tempfile.mkdtemp(prefix="quelta-e2e-kill-"))
        self.exe = self.dir / Path(AGENT_BINARY).name
        shutil.copy2(AGENT_BINARY, self.exe)
        self.proc = None

    def tearDown(self):
        if self.proc is not None and self.proc.poll() is None:
            self.proc.kill()
            self.proc.wait()
        shutil.rmtree(self.dir, ignore_errors=True)

    @staticmethod
    def config(k):
        names = {s: f"{s}-{k}" for s in ("payment", "kitchen", "complete", "label")}
        return {"printers": {s: {"printer_name": n, "reverse": k % 2 == 1, "paper_size": "K80"}
                             for s, n in names.items()},
                "auto_update": False, "beep": k % 2 == 0,
                "cash_drawer": {"printer_name": f"drawer-{k}", "pin": 2 + k % 2}}

    def matches(self, text, sent):
        got = json.loads(text)
        printers = {s: v.get("printer_name") for s, v in got["printers"].items()}
        for k in sent:
            want = self.config(k)
            if printers == {s: v["printer_name"] for s, v in want["printers"].items()} and \
                    got.get("beep") == want["beep"] and got.get("cash_drawer") == want["cash_drawer"]:
                return k
        return None

    def start(self):
        wait_port_free()
        self.proc = subprocess.Popen([str(self.exe), "--daemon"], cwd=self.dir, stdin=subprocess.DEVNULL,
                                     stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL, start_new_session=True)
        deadline = time.monotonic() + 20
        probe = Agent.__new__(Agent)
        while time.monotonic() < deadline:
            self.assertIsNone(self.proc.poll(), "the agent ended while starting")
            try:
                if Agent.request(probe, "GET", "/health", timeout=2)[0] == 200:
                    return
            except OSError:
                pass
            time.sleep(0.05)
        self.fail("the agent did not start")

    def test_config_file_is_always_whole(self):
        rng = random.Random(9020)
        (self.dir / "config.json").write_text(json.dumps(self.config(0)))
        sent = [0]
        k = 0
        probe = Agent.__new__(Agent)
        for _round in range(self.ROUNDS):
            self.start()
            stop = threading.Event()

            def post_loop():
                nonlocal k
                while not stop.is_set():
                    k += 1
                    sent.append(k)
                    try:
                        Agent.request(probe, "POST", "/config", json.dumps(self.config(k)),
                                      {"Content-Type": "application/json"}, timeout=5)
                    except OSError:
                        return

            t = threading.Thread(target=post_loop)
            t.start()
            time.sleep(rng.uniform(0.01, 0.4))
            os.kill(self.proc.pid, signal.SIGKILL)
            self.proc.wait()
            stop.set()
            t.join(10)
            text = (self.dir / "config.json").read_text()
            self.assertNotEqual(text.strip(), "", "config.json is empty")
            self.assertIsNotNone(self.matches(text, sent), f"config.json is not one whole configuration:\n{text}")
        # A save after all the kills (with whatever they left beside the file) works.
        self.start()
        status, data = Agent.request(probe, "POST", "/config", json.dumps(self.config(1000)),
                                     {"Content-Type": "application/json"})
        self.assertEqual(status, 200, data)
        self.assertEqual(self.matches((self.dir / "config.json").read_text(), [1000]), 1000)


def main():
    global AGENT_BINARY
    ap = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    ap.add_argument("--agent", required=True, help="path of the quelta-printer program")
    args, rest = ap.parse_known_args()
    AGENT_BINARY = str(Path(args.agent).resolve())
    result = unittest.main(argv=[sys.argv[0]] + rest, verbosity=2, exit=False).result
    sys.exit(0 if result.wasSuccessful() else 1)


if __name__ == "__main__":
    main()
