#!/usr/bin/env python3
"""End-to-end tests of the print outcome: "success" means the printer took the job.

The real agent prints through a private CUPS scheduler to printer emulators that refuse
connections, accept and never read, close early, are slow, or go away and come back;
queues are paused (cupsdisable) and rejecting (cupsreject). Checked: the answers and log
lines of the readiness check and of the confirmation, that a withdrawn job never prints
later (one deliberate observation window of 45 s after the printer is back), the
behaviour with print_confirm_seconds 0, idempotent retries (one job at the printer),
GET /printers/status in the states a test can produce, GET /jobs, the drawer kick, the
withdrawal of the agent's own pending jobs at start-up, printers that hold a whole job
(--hold) or read part of a large one and close (what may still print is said so), and an
agent that is terminated or killed while a job is in its confirmation.

    test_outcome.py --agent PATH/quelta-printer [unittest options]

Needs root (the CUPS scheduler) and port 9020; run serially.
"""

from __future__ import annotations

import argparse
import json
import re
import shutil
import signal
import sys
import tempfile
import threading
import time
import unittest
import zlib
from datetime import datetime
from pathlib import Path

HERE = Path(__file__).resolve().parent
sys.path.insert(0, str(HERE))
sys.path.insert(0, str(HERE.parent / "tools"))

from agent import Agent  # noqa: E402
from world import PrintWorld, WorldCase, need_root  # noqa: E402
from logquote import quote  # noqa: E402
from printer_emulator import PrinterEmulator, expect_no_jobs  # noqa: E402
from reference import png, png_chunks  # noqa: E402
from test_print import legacy_receipt, pattern  # noqa: E402

AGENT_BINARY = None  # set from the command line
OK = {"outcome": "printed", "success": True, "via": "cups"}
# Confirmation off: CUPS has the job, nobody saw the printer take it.
SENT = {"outcome": "may_print", "success": True, "via": "cups"}
RECEIPT = (64, 8)
BIG = (576, 300)
CONFIRM = 3          # the confirmation time of most tests here, in seconds
LATE_WINDOW = 45     # how long a printer that is back is watched for late jobs
SLOTS = ["cash_drawer", "complete", "kitchen", "label", "payment"]
# How a job that CUPS was already sending to the printer ends when it is withdrawn.
CANCELLED_LATE = r"the job was cancelled while the printer was receiving it; the ticket may still print$"


def write_fixtures(folder):
    (folder / "r.png").write_bytes(png(*RECEIPT, pattern))
    (folder / "big.png").write_bytes(png(*BIG, pattern))


def receipt_stream():
    return legacy_receipt(*RECEIPT, pattern)


def wait_until(check, timeout, what):
    """Polls `check()` every 50 ms until it returns something true; that value.
    Raises AssertionError naming `what` when the time-out passes."""
    deadline = time.monotonic() + timeout
    while True:
        got = check()
        if got:
            return got
        if time.monotonic() > deadline:
            raise AssertionError(f"timed out after {timeout} s waiting for {what}")
        time.sleep(0.05)


def error_line(prefix, text):
    """The log line of a failure: the text as it is, or quoted when it holds caller text."""
    return {f"{prefix}: {text}", f"{prefix}: {quote(text)}"}


class OutcomeBase(WorldCase):
    """One agent and one scheduler for the class; the emulators of the queues that the
    tests steer run in this process, so their connections can be watched."""

    EMULATORS = {}   # queue -> PrinterEmulator options, in-process
    QUEUES = {}      # queue -> harness options (emulator processes, "dead" ports)

    @classmethod
    def setUpClass(cls):
        need_root()
        cls.emu_root = Path(tempfile.mkdtemp(prefix="quelta-e2e-outcome-"))
        cls.emus = {}
        try:
            for name, options in cls.EMULATORS.items():
                cls.emus[name] = PrinterEmulator(cls.emu_root / name, idle=1800, max_time=3600, **options).start()
            queues = dict(cls.QUEUES)
            queues.update({name: {"port": emu.port} for name, emu in cls.emus.items()})
            cls.start_world(queues, write_fixtures, lambda w: Agent(
                AGENT_BINARY, env=w.harness.env(), extra_env={"TMPDIR": str(w.tmp)},
                config={"printers": {"kitchen": {"printer_name": "Ready", "paper_size": "K80"}},
                        "print_confirm_seconds": CONFIRM}).start())
        except BaseException:
            cls.stop_emulators()
            raise

    @classmethod
    def stop_emulators(cls):
        for emu in cls.emus.values():
            emu.stop()
        shutil.rmtree(cls.emu_root, ignore_errors=True)

    @classmethod
    def tearDownClass(cls):
        try:
            super().tearDownClass()
        finally:
            cls.stop_emulators()

    def setUp(self):
        # Every test starts from queues without jobs, whatever an earlier one left.
        for q in self.harness.queues:
            if self.harness.queue_jobs(q.name):
                self.harness.cancel_all(q.name)
        super().setUp()

    def tearDown(self):
        super().tearDown()
        self.assertEqual(sorted(p.name for p in self.tmp.iterdir()), [], "files left in the temporary folder")

    # --- helpers ---------------------------------------------------------------------

    def configure(self, kitchen="Ready", confirm=CONFIRM, **slots):
        printers = {"kitchen": {"printer_name": kitchen, "paper_size": "K80"}}
        for slot in ("complete", "label", "payment"):
            printers[slot] = {"printer_name": slots.get(slot, "")}
        config = {"printers": printers, "print_confirm_seconds": confirm,
                  "cash_drawer": {"printer_name": slots.get("cash_drawer", ""), "pin": 2}}
        self.agent.configure(config)

    def body(self, image="r.png", key=None, order="O-1"):
        body = {"printer_type": "kitchen", "image_url": self.images.url(image), "order_id": order}
        if key is not None:
            body["idempotency_key"] = key
        return body

    def post(self, body, path="/print", timeout=120):
        """(status, answer, seconds)."""
        t0 = time.monotonic()
        status, data = self.agent.request("POST", path, json.dumps(body), {"Content-Type": "application/json"},
                                          timeout=timeout)
        return status, json.loads(data), time.monotonic() - t0

    def assertFailure(self, got, pattern_, outcome="not_printed"):
        """A 500 whose error matches the pattern, with this outcome: the error text."""
        status, answer = got[0], got[1]
        self.assertEqual(status, 500, answer)
        self.assertEqual(sorted(answer), ["error", "outcome", "success"], answer)
        self.assertIs(answer["success"], False)
        self.assertEqual(answer["outcome"], outcome, answer)
        self.assertRegex(answer["error"], pattern_)
        return answer["error"]

    def assertLogged(self, mark, prefix, text):
        lines = self.agent.lines_since(mark, prefix + ":")
        self.assertEqual(len(lines), 1, self.agent.log_lines()[mark:])
        self.assertIn(lines[0], error_line(prefix, text))

    def assertNothingPending(self, queue, timeout=10):
        wait_until(lambda: self.harness.queue_jobs(queue) == [], timeout,
                   f"no pending job on {queue} (has {self.harness.queue_jobs(queue)})")

    def last_job(self, order):
        """The newest GET /jobs entry of an order."""
        status, answer = self.agent.get_json("/jobs")
        self.assertEqual(status, 200, answer)
        self.assertIs(answer["success"], True)
        self.assertLessEqual(len(answer["data"]), 100)
        entries = [j for j in answer["data"] if j.get("order_id") == order]
        self.assertTrue(entries, f"no entry of {order} in {answer['data'][:5]}")
        entry = entries[0]
        self.assertEqual(sorted(entry), ["error", "id", "images", "ms", "order_id", "outcome", "pages",
                                         "printer_name", "printer_type", "state", "time"])
        datetime.fromisoformat(entry["time"].replace("Z", "+00:00"))
        return entry

    def reasons_of(self, text, name, state):
        m = re.fullmatch(rf"Printer {re.escape(name)} is {state}(?:: (.*))?", text)
        self.assertIsNotNone(m, text)
        return (m.group(1) or "").split(", ")


class Outcome(OutcomeBase):
    EMULATORS = {"Ready": {}, "Stall": {"stall": True}, "Slow": {"slow": 1.5}}
    QUEUES = {"Dead": {"dead": True}, "Early": {"close_after": 40}, "Paused": {}, "Rejecting": {}, "Faulted": {}}

    # --- readiness -------------------------------------------------------------------

    def test_printer_refusing_connections_fails_fast_and_queues_nothing(self):
        self.configure(kitchen="Dead", confirm=20)
        for attempt in range(3):
            with self.subTest(attempt=attempt):
                mark = self.agent.log_mark()
                got = self.post(self.body(order=f"O-dead-{attempt}"))
                error = self.assertFailure(got, r"^Printer Dead is offline: (.+, )?connection-refused$")
                self.assertLess(got[2], 5.0, "an offline printer is refused at once")
                self.assertLogged(mark, "PRINT_ERROR", error)
                self.assertEqual(len(self.agent.lines_since(mark, "PRINT_SUCCESS")), 0)
                entry = self.last_job(f"O-dead-{attempt}")
                self.assertEqual((entry["state"], entry["error"], entry["printer_name"], entry["printer_type"]),
                                 ("failed", error, "Dead", "kitchen"))
        self.assertEqual(self.harness.queue_jobs("Dead", "all"), [], "nothing may reach CUPS")

    def test_paused_and_rejecting_queues_are_refused_at_once(self):
        cases = [("Paused", self.harness.pause, self.harness.resume, "paused"),
                 ("Rejecting", self.harness.reject, self.harness.accept, "not-accepting-jobs")]
        for name, stop, undo, reason in cases:
            with self.subTest(queue=name):
                self.configure(kitchen=name, confirm=20)
                before = self.harness.queue_jobs(name, "all")
                stop(name)
                try:
                    mark = self.agent.log_mark()
                    got = self.post(self.body())
                    error = self.assertFailure(got, rf"^Printer {name} is paused")
                    self.assertIn(reason, self.reasons_of(error, name, "paused"))
                    self.assertLess(got[2], 5.0)
                    self.assertLogged(mark, "PRINT_ERROR", error)
                    self.assertEqual(self.harness.queue_jobs(name, "all"), before, "nothing may be queued")
                finally:
                    undo(name)
                # Started again, the queue prints.
                jobs = len(self.harness.jobs(name))
                self.assertEqual(self.post(self.body())[:2], (200, OK))
                self.assertEqual(self.harness.wait_for_jobs(name, jobs + 1)[jobs], receipt_stream())

    def test_printer_reporting_an_error_or_offline_is_refused(self):
        # The reasons a backend reports for a printer (set here as the administrator).
        cases = [(["media-empty-error"], "error"), (["media-jam", "cover-open-error"], "error"),
                 (["offline-report"], "offline")]
        self.configure(kitchen="Faulted", confirm=20)
        for reported, state in cases:
            with self.subTest(reasons=reported):
                self.harness.set_reasons("Faulted", reported)
                try:
                    mark = self.agent.log_mark()
                    got = self.post(self.body())
                    error = self.assertFailure(got, rf"^Printer Faulted is {state}: ")
                    self.assertTrue(set(reported) <= set(self.reasons_of(error, "Faulted", state)), error)
                    self.assertLogged(mark, "PRINT_ERROR", error)
                    self.assertEqual(self.harness.queue_jobs("Faulted", "all"), [], "nothing may be queued")
                finally:
                    self.harness.set_reasons("Faulted", [])
        self.assertEqual(self.post(self.body())[:2], (200, OK))
        self.assertEqual(self.harness.wait_for_jobs("Faulted", 1), [receipt_stream()])

    def test_drawer_on_a_refusing_and_on_a_stalled_printer(self):
        self.configure(cash_drawer="Dead")
        mark = self.agent.log_mark()
        got = self.post({}, path="/drawer")
        error = self.assertFailure(got, r"^Printer Dead is offline: (.+, )?connection-refused$")
        self.assertLogged(mark, "DRAWER_ERROR", error)
        self.assertEqual(self.harness.queue_jobs("Dead", "all"), [])

        # The pulse is followed like a print job: one the printer never reads is withdrawn.
        stall = self.emus["Stall"]
        stalled = stall.count("stalled")
        self.configure(cash_drawer="Stall")
        mark = self.agent.log_mark()
        got = self.post({}, path="/drawer")
        error = self.assertFailure(got, rf"^Printer Stall did not print the job within {CONFIRM}s \(.+\); "
                                        + CANCELLED_LATE, "may_print")
        self.assertLogged(mark, "DRAWER_ERROR", error)
        self.assertTrue(stall.wait_for_event("stalled", stalled + 1, timeout=10), stall.events)
        self.assertNothingPending("Stall")

    # --- confirmation ----------------------------------------------------------------

    def test_printer_that_never_reads_is_withdrawn(self):
        stall = self.emus["Stall"]
        self.configure(kitchen="Stall")
        stalled = stall.count("stalled")
        ended = stall.count("stall-ended")
        mark = self.agent.log_mark()
        got = self.post(self.body(order="O-stall"))
        # CUPS was sending it when it was cancelled: what the printer has may print.
        error = self.assertFailure(got, rf"^Printer Stall did not print the job within {CONFIRM}s \(.+\); "
                                        + CANCELLED_LATE, "may_print")
        self.assertGreaterEqual(got[2], CONFIRM)
        self.assertLess(got[2], CONFIRM + 10)
        self.assertLogged(mark, "PRINT_ERROR", error)
        entry = self.last_job("O-stall")
        self.assertEqual((entry["state"], entry["error"], entry["images"], entry["outcome"]),
                         ("failed", error, 1, "may_print"))
        self.assertGreaterEqual(entry["ms"], CONFIRM * 1000)
        # The job had reached the printer, which never read it; CUPS holds nothing now and
        # has ended the connection.
        self.assertTrue(stall.wait_for_event("stalled", stalled + 1, timeout=10), stall.events)
        self.assertNothingPending("Stall")
        self.assertEqual(self.harness.queue_jobs("Stall", "all")[-1]["state"], "canceled")
        self.assertTrue(stall.wait_for_event("stall-ended", ended + 1, timeout=30), stall.events)
        self.assertEqual(stall.jobs(), [])

    def test_printer_that_closes_early_answers_what_cups_saw(self):
        # The printer reads 40 bytes of a 21 kB job and closes. The answer is CUPS's own
        # verdict on the job (measured: the socket backend reports it completed), and no
        # job is left to print later.
        self.configure(kitchen="Early", confirm=20)
        before = len(self.harness.queue_jobs("Early", "all"))
        got = self.post(self.body("big.png"))
        jobs = self.harness.queue_jobs("Early", "all")
        self.assertEqual(len(jobs), before + 1, jobs)
        final = jobs[-1]["state"]
        if got[0] == 200:
            self.assertEqual((got[1], final), (OK, "completed"))
        else:
            # The printer had part of it (measured: "Unable to write print data: Broken pipe",
            # the job back on hold): what it read may print.
            self.assertFailure(got, r"^Printer Early (did not print the job within 20s|failed) \(.+\); "
                                    + CANCELLED_LATE, "may_print")
            self.assertIn(final, ("canceled", "aborted"))
        self.assertNothingPending("Early")
        first = self.harness.wait_for_jobs("Early", 1)[-1]
        self.assertLessEqual(len(first), 40)

    def test_slow_healthy_printer_inside_the_confirmation_time(self):
        slow = self.emus["Slow"]
        self.configure(kitchen="Slow", confirm=10)
        before = slow.count("job")
        got = self.post(self.body())
        self.assertEqual(got[:2], (200, OK))
        # The answer came after the printer had taken the job, not before.
        self.assertGreaterEqual(got[2], 1.5)
        self.assertEqual(slow.count("job"), before + 1)
        self.assertEqual(slow.jobs()[-1], receipt_stream())

    def test_confirmation_off_answers_once_cups_has_the_job(self):
        stall = self.emus["Stall"]
        self.configure(kitchen="Stall", confirm=0)
        stalled = stall.count("stalled")
        try:
            got = self.post(self.body())
            self.assertEqual(got[:2], (200, SENT))
            self.assertLess(got[2], CONFIRM, "no confirmation is waited for")
            # The job sits at CUPS for the printer that never reads it: the old behaviour.
            self.assertTrue(stall.wait_for_event("stalled", stalled + 1, timeout=30), stall.events)
            self.assertEqual([j["state"] for j in self.harness.queue_jobs("Stall")], ["processing"])
        finally:
            self.harness.cancel_all("Stall")
        self.assertNothingPending("Stall")

    # --- retries ---------------------------------------------------------------------

    def test_idempotent_retries_in_a_row(self):
        ready = self.emus["Ready"]
        self.configure(kitchen="Ready")
        before = ready.count("job")
        body = self.body(key="till-1/order-17/print-1", order="O-17")
        first = self.post(body)
        self.assertEqual(first[:2], (200, OK))
        self.assertEqual(len(ready.wait_for_jobs(before + 1)), before + 1)
        mark = self.agent.log_mark()
        again = self.post(body)
        self.assertEqual(again[:2], first[:2])
        self.assertEqual(ready.count("job"), before + 1, "a retry must not print again")
        self.assertEqual(self.agent.lines_since(mark, "PRINT_SUCCESS"), [])
        # The same key with another body is a mistake of the caller.
        other = dict(body, order_id="O-18")
        got = self.post(other)
        self.assertEqual(got[:2], (422, {"error": "idempotency_key reused for a different request",
                                         "outcome": "not_printed", "success": False}))
        self.assertEqual(ready.count("job"), before + 1)
        # GET /jobs: newest first, the replay after the print.
        status, answer = self.agent.get_json("/jobs")
        self.assertEqual(status, 200, answer)
        states = [(j["state"], j["order_id"]) for j in answer["data"] if j["order_id"] == "O-17"][:2]
        self.assertEqual(states, [("replayed", "O-17"), ("printed", "O-17")])

    def test_idempotent_retries_at_the_same_time(self):
        slow = self.emus["Slow"]
        self.configure(kitchen="Slow", confirm=10)
        before = slow.count("job")
        body = self.body(key="till-2/order-5", order="O-5")
        answers = [None] * 6

        def send(k):
            answers[k] = self.post(body)[:2]

        threads = [threading.Thread(target=send, args=(k,)) for k in range(len(answers))]
        for t in threads:
            t.start()
        for t in threads:
            t.join(120)
        self.assertFalse(any(t.is_alive() for t in threads))
        self.assertEqual(answers, [(200, OK)] * len(answers))
        self.assertEqual(slow.count("job"), before + 1, slow.events)
        self.assertEqual(slow.count("refused") + slow.count("stalled"), 0)

    # --- GET /printers/status ----------------------------------------------------------

    # GET /printers/status answers within 3 s; the margin is the test's own request.
    STATUS_LIMIT = 3.3

    def status(self):
        t0 = time.monotonic()
        status, answer = self.agent.get_json("/printers/status")
        elapsed = time.monotonic() - t0
        print(f"\nGET /printers/status answered in {elapsed:.2f} s", file=sys.stderr)
        self.assertEqual(status, 200, answer)
        self.assertIs(answer["success"], True)
        self.assertEqual(sorted(answer["data"]), SLOTS)
        for slot, entry in answer["data"].items():
            self.assertEqual(sorted(entry), ["pending_jobs", "printer_name", "reasons", "state"], slot)
            self.assertIsInstance(entry["reasons"], list)
            self.assertIsInstance(entry["pending_jobs"], int)
        return answer["data"], elapsed

    def test_printers_status_in_each_state(self):
        self.configure(kitchen="Ready", complete="Paused", label="Dead", payment="NoSuchQueue", cash_drawer="")
        self.harness.pause("Paused")
        try:
            self.harness.submit("Paused", b"waiting", title="other-document")
            data, elapsed = self.status()
        finally:
            self.harness.cancel_all("Paused")
            self.harness.resume("Paused")
        self.assertLess(elapsed, self.STATUS_LIMIT)
        self.assertEqual({s: (e["printer_name"], e["state"]) for s, e in data.items()},
                         {"kitchen": ("Ready", "ready"), "complete": ("Paused", "paused"),
                          "label": ("Dead", "offline"), "payment": ("NoSuchQueue", "missing"),
                          "cash_drawer": ("", "unconfigured")})
        self.assertIn("paused", data["complete"]["reasons"])
        self.assertEqual(data["complete"]["pending_jobs"], 1)
        self.assertIn("connection-refused", data["label"]["reasons"])
        self.assertEqual(data["kitchen"]["pending_jobs"], 0)
        self.assertEqual(data["cash_drawer"]["reasons"], [])

        # Rejecting is paused too; a printer that is confirming a job is busy; a device that
        # never answers makes it offline, and the answer still comes within 3 s; paper out
        # is an error.
        deaf = self.harness.add_deaf_queue("Deaf")
        self.assertEqual(deaf.name, "Deaf")
        self.configure(kitchen="Stall", complete="Rejecting", label="Deaf", payment="Faulted", confirm=20)
        stall = self.emus["Stall"]
        stalled = stall.count("stalled")
        answer = {}
        printing = threading.Thread(target=lambda: answer.update(r=self.post(self.body())))
        self.harness.reject("Rejecting")
        self.harness.set_reasons("Faulted", ["media-empty-error"])
        try:
            printing.start()
            self.assertTrue(stall.wait_for_event("stalled", stalled + 1, timeout=30), stall.events)
            data, elapsed = self.status()
        finally:
            self.harness.accept("Rejecting")
            self.harness.set_reasons("Faulted", [])
            self.harness.cancel_all("Stall")
            printing.join(60)
        self.assertLess(elapsed, self.STATUS_LIMIT)
        self.assertEqual({s: e["state"] for s, e in data.items()},
                         {"kitchen": "busy", "complete": "paused", "label": "offline", "payment": "error",
                          "cash_drawer": "unconfigured"})
        self.assertGreaterEqual(data["kitchen"]["pending_jobs"], 1)
        self.assertIn("not-accepting-jobs", data["complete"]["reasons"])
        self.assertIn("no-answer", data["label"]["reasons"])
        self.assertIn("media-empty-error", data["payment"]["reasons"])
        # The job withdrawn under the confirmation (cancelled by hand here) is a failure.
        self.assertFalse(printing.is_alive())
        self.assertEqual(answer["r"][0], 500, answer["r"])
        self.assertNothingPending("Stall")


class ComesBack(OutcomeBase):
    """The issue's kitchen: a printer that is unreachable, then one that takes the job
    and never prints it, then a healthy printer again on the same address."""

    QUEUES = {"Ready": {}, "Back": {"dead": True}}

    def test_nothing_prints_late_when_the_printer_is_back(self):
        queue = self.harness.queue("Back")
        folder = self.emu_root / "back"
        self.configure(kitchen="Back")
        for _ in range(3):
            self.assertFailure(self.post(self.body()), r"^Printer Back is offline: (.+, )?connection-refused$")
        with PrinterEmulator(folder, port=queue.port, stall=True) as stall:
            got = self.post(self.body())
            self.assertFailure(got, rf"^Printer Back did not print the job within {CONFIRM}s \(.+\); "
                                    + CANCELLED_LATE, "may_print")
            self.assertEqual(stall.count("stalled"), 1, stall.events)
            self.assertTrue(stall.wait_for_event("stall-ended", 1, timeout=30), stall.events)
        self.assertNothingPending("Back")
        with PrinterEmulator(folder, port=queue.port) as back:
            # The deliberate observation window: a ticket that printed now would be late.
            self.assertTrue(expect_no_jobs(folder, 0, LATE_WINDOW), back.events)
            self.assertEqual([e for e in back.events if e != "probe"], [])
            # The printer works: a new ticket prints once.
            self.assertEqual(self.post(self.body())[:2], (200, OK))
            self.assertEqual(back.jobs(), [receipt_stream()])

    def test_failed_attempt_retried_with_the_same_key_prints_once(self):
        folder = self.emu_root / "retry"
        body = self.body(key="till-3/order-9", order="O-9")
        # The printer holds another document (paper out with it in its buffer): the job
        # waits in the queue behind it and is withdrawn, so nothing of it can print.
        with PrinterEmulator(folder, hold=True, faulty=1) as printer:
            self.harness.add_queue("Retry", printer.port)
            self.configure(kitchen="Retry")
            self.harness.submit("Retry", b"before", title="other-document")
            self.assertTrue(printer.wait_for_event("held", timeout=30), printer.events)
            self.assertFailure(self.post(body), rf"^Printer Retry did not print the job within {CONFIRM}s "
                                                r"\(.+\); the job was withdrawn$")
            printer.release()
            self.assertEqual(printer.wait_for_jobs(1), [b"before"])
            self.assertNothingPending("Retry")
            self.assertEqual(self.post(body)[:2], (200, OK))
            self.assertEqual(printer.jobs(), [b"before", receipt_stream()])
            # Printed now: a further retry is answered from memory.
            self.assertEqual(self.post(body)[:2], (200, OK))
            self.assertEqual(printer.count("job"), 2)
        self.assertEqual(self.harness.queue_jobs("Retry"), [])


    def test_attempt_that_may_have_printed_is_replayed_and_reprints_only_on_request(self):
        queue = self.harness.add_dead_queue("Again")
        folder = self.emu_root / "again"
        self.configure(kitchen="Again")
        body = self.body(key="till-3/order-10", order="O-10")
        with PrinterEmulator(folder, port=queue.port, stall=True) as stall:
            failed = self.post(body)
            self.assertFailure(failed, rf"^Printer Again did not print the job within {CONFIRM}s .+" + CANCELLED_LATE,
                               "may_print")
            self.assertEqual(stall.count("stalled"), 1)
        self.assertNothingPending("Again")
        with PrinterEmulator(folder, port=queue.port) as back:
            # The printer may hold that ticket: a plain retry is answered from memory, one that
            # asks for a reprint prints.
            self.assertEqual(self.post(body)[:2], failed[:2])
            self.assertEqual(back.count("job"), 0)
            mark = self.agent.log_mark()
            self.assertEqual(self.post(dict(body, reprint=True))[:2], (200, OK))
            self.assertEqual(self.agent.lines_since(mark, "PRINT_REPRINT"),
                             ['PRINT_REPRINT: from 127.0.0.1 - idempotency_key "till-3/order-10" printed again '
                              "on request (earlier outcome may_print)"])
            self.assertEqual(back.jobs(), [receipt_stream()])
            self.assertEqual(back.count("job"), 1)
            # Printed now: a further retry is answered from memory.
            self.assertEqual(self.post(body)[:2], (200, OK))
            self.assertEqual(back.count("job"), 1)
        self.assertEqual(self.harness.queue_jobs("Again"), [])


class StartupWithdrawal(unittest.TestCase):
    """Jobs of the agent's own ("image-print") left pending from before a restart are
    withdrawn at start-up, however young; other jobs stay."""

    @classmethod
    def setUpClass(cls):
        need_root()
        cls.world = PrintWorld({"Held": {}}, write_fixtures, lambda w: None).start()
        cls.harness = cls.world.harness

    @classmethod
    def tearDownClass(cls):
        cls.world.stop()

    def test_old_pending_job_is_withdrawn_and_logged(self):
        h = self.harness
        h.pause("Held")
        own = h.submit("Held", receipt_stream(), title="image-print")
        other = h.submit("Held", b"someone else's document", title="other-document")
        self.assertEqual([j["id"] for j in h.queue_jobs("Held")], [own, other])
        # However young: a job of the agent's still pending at its start got no answer.
        confirm = 20
        agent = Agent(AGENT_BINARY, env=h.env(), extra_env={"TMPDIR": str(self.world.tmp)},
                      config={"printers": {"kitchen": {"printer_name": "Held", "paper_size": "K80"}},
                              "print_confirm_seconds": confirm}).start()
        try:
            line = wait_until(lambda: [l for l in agent.log_lines() if l.startswith("STARTUP: withdrew")], 30,
                              "the start-up withdrawal")
            self.assertEqual(len(line), 1, line)
            m = re.fullmatch(rf"STARTUP: withdrew pending job {own} on Held from (\S+) \(\d+s old\)", line[0])
            self.assertIsNotNone(m, line[0])
            when = datetime.fromisoformat(m.group(1).replace("Z", "+00:00"))
            self.assertLess(abs(time.time() - when.timestamp()), 120)
            self.assertEqual([j["id"] for j in h.queue_jobs("Held")], [other])
            state = {j["id"]: j["state"] for j in h.queue_jobs("Held", "all")}
            self.assertEqual(state[own], "canceled")
        finally:
            agent.stop()
        # Started again, the queue prints only the other document.
        h.resume("Held")
        self.assertEqual(h.wait_for_jobs("Held", 1), [b"someone else's document"])
        wait_until(lambda: h.queue_jobs("Held") == [], 30, "the queue to empty")
        self.assertEqual(h.jobs("Held"), [b"someone else's document"])


def tall_png(width, height):
    """A PNG of `height` rows of `pattern` (grey, 8 bits), made quickly from its period."""
    period = bytearray()
    for y in range(23):   # the pattern repeats every 23 rows
        period.append(0)
        period.extend(pattern(x, y)[0] for x in range(width))   # black 0, white 255
    rows = bytes(period) * (height // 23 + 1)
    raw = rows[:height * (width + 1)]
    return png_chunks(width, height, 8, 0, zlib.compress(raw, 6))


class PrinterHoldsOrCloses(OutcomeBase):
    """Printers that have a job the spooler cannot take back: one that reads a whole job and
    holds the connection until paper is loaded, and one that reads the start of a large
    job and closes. Each test has a printer of its own (the emulators of this class count
    their jobs from the test's start); a document of another program submitted after the
    agent's job shows, by arriving, that nothing of the agent's job came before it."""

    QUEUES = {"Ready": {}}
    CONFIRM = 2

    @classmethod
    def setUpClass(cls):
        super().setUpClass()
        # 2.2 MB of raster: more than the connection's buffers take before the printer closes.
        (cls.fixtures / "tall.png").write_bytes(tall_png(576, 30000))

    def printer(self, name, **options):
        emu = PrinterEmulator(self.emu_root / name, **options).start()
        self.addCleanup(emu.stop)
        self.harness.add_queue(name, emu.port)
        self.configure(kitchen=name, confirm=self.CONFIRM)
        return emu

    def test_a_job_the_printer_holds_may_still_print_and_prints_once(self):
        held = self.printer("Holding", hold=True, faulty=1)
        body = self.body(key="till-5/order-30", order="O-30")
        mark = self.agent.log_mark()
        got = self.post(body)
        # CUPS handed the whole job over and waits for the printer to close: cancelling it
        # cannot take the ticket back.
        error = self.assertFailure(got, rf"^Printer Holding did not print the job within {self.CONFIRM}s \(.+\); "
                                        + CANCELLED_LATE, "may_print")
        self.assertLogged(mark, "PRINT_ERROR", error)
        self.assertEqual(held.count("held"), 1, held.events)
        self.assertEqual(held.jobs(), [])
        self.assertNothingPending("Holding")
        # Paper is loaded: the ticket prints, once.
        held.release()
        self.assertEqual(held.wait_for_jobs(1), [receipt_stream()])
        # The retry under the same key is told the same and prints nothing more.
        self.assertEqual(self.post(body)[:2], got[:2])
        self.harness.submit("Holding", b"next", title="other-document")
        self.assertEqual(held.wait_for_jobs(2), [receipt_stream(), b"next"])

    def test_a_job_waiting_behind_a_held_one_is_withdrawn_and_never_prints(self):
        held = self.printer("Behind", hold=True, faulty=1)
        self.harness.submit("Behind", b"held", title="other-document")
        self.assertTrue(held.wait_for_event("held", timeout=30), held.events)
        got = self.post(self.body(order="O-31"))
        # Still in the queue when withdrawn: nothing of it reached the printer.
        error = self.assertFailure(got, rf"^Printer Behind did not print the job within {self.CONFIRM}s \(.+\); "
                                        r"the job was withdrawn$")
        entry = self.last_job("O-31")
        self.assertEqual((entry["state"], entry["error"]), ("withdrawn", error))
        self.assertEqual([j["name"] for j in self.harness.queue_jobs("Behind")], ["other-document"])
        held.release()
        self.harness.submit("Behind", b"after", title="other-document")
        self.assertEqual(held.wait_for_jobs(2), [b"held", b"after"])
        self.assertEqual(held.count("job"), 2, held.events)

    def test_a_printer_that_reads_part_of_a_large_job_and_closes(self):
        early = self.printer("Partial", close_after=40, faulty=1)
        mark = self.agent.log_mark()
        # Six tall receipts in one job, 13 MB: more than the connection can ever hold (the
        # sender's buffer grows to at most 4 MB, the printer's receive buffer is 4 KiB), so
        # the backend is still writing when the printer closes, however loaded the machine.
        body = self.body(order="O-32")
        del body["image_url"]
        body["image_urls"] = [self.images.url("tall.png")] * 6
        got = self.post(body)
        # The backend could not write the rest ("Unable to write print data: ...") and CUPS
        # put the job back on hold to send it again from the start: the agent fails it at
        # once and withdraws it, but the 40 bytes the printer read may print.
        error = self.assertFailure(got, r"^Printer Partial failed \(Unable to write print data: .+\); "
                                        + CANCELLED_LATE, "may_print")
        self.assertLess(got[2], self.CONFIRM + 10)
        self.assertLogged(mark, "PRINT_ERROR", error)
        self.assertEqual([len(j) for j in early.wait_for_jobs(1)], [40])
        self.assertNothingPending("Partial")
        self.harness.submit("Partial", b"after", title="other-document")
        self.assertEqual(early.wait_for_jobs(2)[1:], [b"after"])
        self.assertEqual(early.count("job"), 2, early.events)


class RestartDuringConfirmation(unittest.TestCase):
    """The agent ends while a job is in its confirmation. On a termination it answers the
    request first; killed, its next start withdraws the job. The printer holds another
    document meanwhile, so the agent's job waits in the queue; a document sent after it
    shows, by arriving, that the agent's job was never printed when the printer came back."""

    @classmethod
    def setUpClass(cls):
        need_root()
        cls.emu_root = Path(tempfile.mkdtemp(prefix="quelta-e2e-restart-"))
        cls.world = PrintWorld({}, write_fixtures, lambda w: None).start()
        cls.harness = cls.world.harness

    @classmethod
    def tearDownClass(cls):
        cls.world.stop()
        shutil.rmtree(cls.emu_root, ignore_errors=True)

    def agent(self, queue, confirm):
        a = Agent(AGENT_BINARY, env=self.harness.env(), extra_env={"TMPDIR": str(self.world.tmp)},
                  config={"printers": {"kitchen": {"printer_name": queue, "paper_size": "K80"}},
                          "print_confirm_seconds": confirm})
        self.addCleanup(a.stop)
        return a.start()

    def held_printer(self, name):
        emu = PrinterEmulator(self.emu_root / name, hold=True, faulty=1).start()
        self.addCleanup(emu.stop)
        self.harness.add_queue(name, emu.port)
        self.harness.submit(name, b"held", title="other-document")
        self.assertTrue(emu.wait_for_event("held", timeout=30), emu.events)
        return emu

    def print_in_background(self, agent, order):
        """Starts a print; (thread, answers) with the answer (status, body) or the error."""
        answers = []

        def send():
            try:
                status, data = agent.request("POST", "/print", json.dumps(
                    {"printer_type": "kitchen", "image_url": self.world.images.url("r.png"), "order_id": order}),
                    {"Content-Type": "application/json"}, timeout=60)
                answers.append((status, json.loads(data)))
            except OSError as e:
                answers.append(e)

        t = threading.Thread(target=send)
        t.start()
        self.addCleanup(t.join, 60)
        return t, answers

    def own_pending(self, queue):
        return [j for j in self.harness.queue_jobs(queue) if j["name"] == "image-print"]

    def test_terminated_agent_answers_the_job_in_confirmation_before_it_ends(self):
        held = self.held_printer("Term")
        agent = self.agent("Term", confirm=3)
        t, answers = self.print_in_background(agent, "O-40")
        wait_until(lambda: self.own_pending("Term"), 30, "the agent's job in the queue")
        agent.proc.send_signal(signal.SIGTERM)
        t.join(60)
        self.assertEqual(len(answers), 1)
        self.assertNotIsInstance(answers[0], OSError, "the request in flight got no answer")
        status, answer = answers[0]
        self.assertEqual(status, 500, answer)
        self.assertRegex(answer["error"], r"^Printer Term did not print the job within 3s \(.+\); "
                                          r"the job was withdrawn$")
        self.assertEqual(agent.proc.wait(30), 0)
        lines = agent.log_lines()
        self.assertIn("INFO: Shutting down server...", lines)
        self.assertIn("INFO: Server stopped: 1 request in flight finished", lines)
        self.assertLess(lines.index("INFO: Shutting down server..."),
                        lines.index("INFO: Server stopped: 1 request in flight finished"))
        self.assertEqual(self.own_pending("Term"), [])
        held.release()
        self.harness.submit("Term", b"after", title="other-document")
        self.assertEqual(held.wait_for_jobs(2), [b"held", b"after"])

    def test_killed_agent_s_job_is_withdrawn_at_the_next_start(self):
        held = self.held_printer("Killed")
        # The confirmation time is long: the job is far younger than it when the agent
        # comes back, and is withdrawn all the same.
        agent = self.agent("Killed", confirm=20)
        t, answers = self.print_in_background(agent, "O-41")
        job = wait_until(lambda: self.own_pending("Killed"), 30, "the agent's job in the queue")[0]
        agent.proc.kill()
        agent.proc.wait(30)
        t.join(60)
        self.assertIsInstance(answers[0], OSError, "a killed agent answered")
        self.assertEqual([j["id"] for j in self.own_pending("Killed")], [job["id"]])

        again = self.agent("Killed", confirm=20)
        line = wait_until(lambda: [l for l in again.log_lines() if l.startswith("STARTUP: withdrew")], 30,
                          "the start-up withdrawal")
        self.assertEqual(len(line), 1, line)
        self.assertRegex(line[0], rf"^STARTUP: withdrew pending job {job['id']} on Killed from \S+ \((\d+)s old\)$")
        self.assertEqual(self.own_pending("Killed"), [])
        held.release()
        self.harness.submit("Killed", b"after", title="other-document")
        self.assertEqual(held.wait_for_jobs(2), [b"held", b"after"])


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
