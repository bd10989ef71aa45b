#!/usr/bin/env python3
"""End-to-end tests of network printers reached directly (printer names tcp://HOST:PORT):
the real agent prints over TCP to printer emulators (tests/tools/printer_emulator.py)
that answer the ESC/POS and TSPL status requests in the state each test sets.

Checked: a ready printer gets the job byte for byte ("via": "tcp"); every condition
that stops printing is refused with its keywords and nothing reaches the printer; paper
near its end and the head too hot print with a warning in the log; a printer that does
not answer status requests prints; one that answers slowly, with automatic status blocks
among its answers, is heard (out of paper, it gets nothing); a printer that reads as it prints answers a request hidden in the image
long before its word after the job, and the job is confirmed; a port where nothing
listens is "Failed to open printer" once the turn time is over; a printer that closes
the connection half way, or whose paper runs out during the job, is a failure; eight
requests at once to one printer arrive whole, one connection after the other, each asked
its status; the drawer connector's level (GET /drawer/status, which never waits behind a
job: it answers what the printer last said, or "busy"), GET /printers/status (a printer
busy with a job is reported busy, not connected to, and a job that cannot have its turn
in time fails) and POST /printers/test. No case prints a ticket twice, and none prints
after a failure that says nothing was printed.

    test_direct.py --agent PATH/quelta-printer [unittest options]

No print system is needed: the agent's CUPS client points at a closed port. Needs port
9020; run serially. tests/wine/test_wine_direct.py runs the same cases with the Windows
build under wine.
"""

from __future__ import annotations

import json
import re
import sys
import threading
import time
from pathlib import Path

HERE = Path(__file__).resolve().parent
sys.path.insert(0, str(HERE))
sys.path.insert(0, str(HERE.parent / "tools"))

from agent import Agent, run_tests_with_agent  # noqa: E402
from harness import ReservedPort  # noqa: E402
from image_server import ImageServer  # noqa: E402
from logquote import quote  # noqa: E402
from printer_emulator import DLE_EOT, TSPL_STATUS, PrinterEmulator  # noqa: E402
from reference import dark, escpos, pack, png, tspl_page  # noqa: E402
from test_print import BLACK, FIXTURES, WHITE, describe, legacy_receipt  # noqa: E402
from world import PartsCase  # noqa: E402

AGENT_BINARY = None  # set from the command line
# How the agent is started: {"launcher": [...], "env": {...}, "start_timeout": s, "kill": bool}
# (the Windows build under wine sets it, tests/wine/test_wine_direct.py).
LAUNCH = {}

OK = {"outcome": "printed", "success": True, "via": "tcp"}
MAY_PRINT = "; the ticket may still print"
CONCURRENT = 8
SLOW = 4             # seconds the slow (and silent) printer waits before it reads a job
PACE = 20            # millimetres a second the paced printer prints (11.5 KB a second)
ANSWER_DELAY = 0.6   # seconds the slow-spoken printer takes for each status answer
SLOTS = ["cash_drawer", "complete", "kitchen", "label", "payment"]


def hidden_request(x, y):
    """A receipt whose third row starts with the bytes of DLE EOT 4 (10 04 04): dots 3, 13
    and 21 dark, nothing else."""
    return BLACK if y == 2 and x in (3, 13, 21) else WHITE


HIDDEN = ("hidden576x600.png", 576, 600, hidden_request)

# Receipt printer states that stop printing, and the conditions the agent names for them.
RECEIPT_REFUSED = {
    "paper-end": "media-empty",
    "cover-open": "cover-open",
    "offline": "offline",
    "cutter-error": "cutter-error",
    "error": "cutter-error, unrecoverable-error",
    "cover-open+paper-end": "cover-open, media-empty",
}
LABEL_REFUSED = {
    "label-out": "media-empty",
    "label-head-open": "head-open",
    "label-jam": "media-jam",
    "label-ribbon-out": "ribbon-empty",
    "label-paused": "paused",
    "label-cover-open": "cover-open",
    "label-error": "other-error",
}


def write_fixtures(folder):
    for name in ["r576x300.png", "l400x240black.png", "stripes64x8.png"] + [f"c{k:02d}.png" for k in range(CONCURRENT)]:
        w, h, fn = FIXTURES[name]
        (folder / name).write_bytes(png(w, h, fn))
    name, w, h, fn = HIDDEN
    (folder / name).write_bytes(png(w, h, fn))


def receipt_576x300():
    w, h, fn = FIXTURES["r576x300.png"]
    data, wb = pack(w, h, lambda x, y: dark(fn(x, y)))
    return escpos(data, wb, h)


def legacy_label():
    data, wb = pack(400, 239, lambda x, y: y >= 8 and x >= 16)
    return b"SIZE 50 mm, 30 mm\r\n" + tspl_page(wb, 239, data)


def tcp(emu_or_port):
    port = emu_or_port if isinstance(emu_or_port, int) else emu_or_port.port
    return f"tcp://127.0.0.1:{port}"


def log_forms(prefix, text):
    """A log line of a failure: the text as it is, or quoted when it holds caller text."""
    return {f"{prefix}: {text}", f"{prefix}: {quote(text)}"}


class DirectBase(PartsCase):
    """One agent, one image server and the printers for the whole class."""

    @classmethod
    def setUpClass(cls):
        cls.start_parts("quelta-e2e-direct-", cls.start)

    @classmethod
    def start(cls):
        fixtures = cls.root / "images"
        fixtures.mkdir()
        write_fixtures(fixtures)
        cls.images = cls.own(ImageServer(fixtures, idle=900, max_time=1800).start())
        emu = lambda name, **kw: cls.own(PrinterEmulator(cls.root / name, idle=1800, max_time=3600, **kw).start())
        cls.receipt = emu("receipt", status="ready")
        cls.other = emu("other", status="silent")
        cls.label = emu("label", status="label-ready")
        cls.early = emu("early", status="ready", close_after=2000)
        cls.slow = emu("slow", status="silent", slow=SLOW)
        cls.paced = emu("paced", status="ready", print_speed=PACE)
        # Slow to answer, and an automatic status block goes before each answer.
        cls.slowtalk = emu("slowtalk", status="ready", answer_delay=ANSWER_DELAY, asb=True)
        cls.closed = cls.own(ReservedPort())      # bound, never listening: connections are refused
        cls.no_cups = cls.own(ReservedPort())
        tmp = cls.root / "tmp"
        tmp.mkdir()
        env = {"TMPDIR": str(tmp), "CUPS_SERVER": f"127.0.0.1:{cls.no_cups.port}", **LAUNCH.get("env", {})}
        cls.agent = cls.own(Agent(AGENT_BINARY, extra_env=env, launcher=LAUNCH.get("launcher"),
                                  start_timeout=LAUNCH.get("start_timeout", 20.0), kill=LAUNCH.get("kill", False),
                                  prefix="quelta-e2e-direct-agent-"))
        cls.agent.start()

    def setUp(self):
        for emu, mode in ((self.receipt, "ready"), (self.other, "silent"), (self.label, "label-ready"),
                          (self.early, "ready"), (self.slow, "silent"), (self.paced, "ready"),
                          (self.slowtalk, "ready")):
            emu.set_status(mode)
        self.configure()

    def tearDown(self):
        self.assertTrue(self.agent.alive(), "the agent must keep running:\n" + self.agent.output()[-3000:])

    # --- requests and checks -----------------------------------------------------------

    def configure(self, kitchen=None, label=None, drawer=None, complete="", payment="", confirm=None):
        printers = {"kitchen": {"printer_name": kitchen or tcp(self.receipt), "paper_size": "K80"},
                    "complete": {"printer_name": complete, "paper_size": "K80"},
                    "label": {"printer_name": label or tcp(self.label), "paper_size": "50x30"},
                    "payment": {"printer_name": payment, "paper_size": "K80"}}
        config = {"printers": printers, "cash_drawer": {"printer_name": drawer or "", "pin": 2}}
        if confirm is not None:
            config["print_confirm_seconds"] = confirm
        self.agent.configure(config)

    def post(self, body, path="/print", timeout=120):
        """(status, answer, seconds)."""
        t0 = time.monotonic()
        status, data = self.agent.request("POST", path, json.dumps(body), {"Content-Type": "application/json"},
                                          timeout=timeout)
        return status, json.loads(data), time.monotonic() - t0

    def receipt_body(self, image="r576x300.png", order="D-1"):
        return {"printer_type": "kitchen", "image_url": self.images.url(image), "order_id": order,
                "bill_migration_state": "migrated"}

    def label_body(self):
        return {"printer_type": "label", "image_url": self.images.url("l400x240black.png")}

    def assertStream(self, got, expected):
        if got != expected:
            self.fail(f"stream differs ({len(got)} bytes, expected {len(expected)}):\n"
                      f"--- received\n{describe(got)[:3000]}\n--- expected\n{describe(expected)[:3000]}")

    def assertFailure(self, got, error, outcome="not_printed"):
        """A 500 with exactly this error (a string) or one matching it (a compiled pattern), and
        this outcome (None: an answer that carries none)."""
        status, answer = got[0], got[1]
        self.assertEqual(status, 500, answer)
        self.assertEqual(sorted(answer), ["error", "outcome", "success"] if outcome else ["error", "success"], answer)
        self.assertIs(answer["success"], False)
        self.assertEqual(answer.get("outcome"), outcome, answer)
        if isinstance(error, str):
            self.assertEqual(answer["error"], error)
        else:
            self.assertRegex(answer["error"], error)
        return answer["error"]

    def assertLogged(self, mark, prefix, text):
        lines = self.agent.lines_since(mark, prefix + ":")
        self.assertEqual(len(lines), 1, self.agent.log_lines()[mark:])
        self.assertIn(lines[0], log_forms(prefix, text))

    def connection_requests(self, emu, first_connection):
        """The status requests of each connection from `first_connection` on:
        {connection: [(request, answer), ...]}."""
        out = {}
        for conn, request, answer in list(emu.requests):
            if conn >= first_connection:
                out.setdefault(conn, []).append((request, answer))
        return out

    def connections(self, emu):
        with emu._lock:
            return emu._count


class Direct(DirectBase):

    # --- printing ----------------------------------------------------------------------

    def test_ready_printer_gets_the_job_byte_for_byte(self):
        before = len(self.receipt.jobs())
        conn = self.connections(self.receipt) + 1
        mark = self.agent.log_mark()
        got = self.post(self.receipt_body())
        self.assertEqual(got[:2], (200, OK))
        jobs = self.receipt.wait_for_jobs(before + 1, timeout=30)
        self.assertEqual(len(jobs), before + 1)
        self.assertStream(jobs[before], receipt_576x300())
        self.assertRegex(self.agent.lines_since(mark, "PRINT_SUCCESS")[0],
                         rf"^PRINT_SUCCESS: 1 image\(s\) on {re.escape(tcp(self.receipt))} in \S+ via tcp$")
        self.assertEqual(self.agent.lines_since(mark, "WARN"), [])
        # One connection for the job: the four requests before it, all answered, and the
        # status asked again after it.
        asked = self.connection_requests(self.receipt, conn)
        self.assertEqual(list(asked), [conn], asked)
        self.assertEqual(asked[conn][:4], [(r, 0x12) for r in DLE_EOT])
        self.assertGreater(len(asked[conn]), 4, "the status is asked again after the job")
        self.assertTrue(all(a == 0x12 for _, a in asked[conn]), asked)

        # A label in TSPL, asked with ESC ! ?.
        before = len(self.label.jobs())
        conn = self.connections(self.label) + 1
        self.assertEqual(self.post(self.label_body())[:2], (200, OK))
        self.assertStream(self.label.wait_for_jobs(before + 1, timeout=30)[before], legacy_label())
        asked = self.connection_requests(self.label, conn)
        self.assertEqual(list(asked), [conn], asked)
        self.assertEqual(asked[conn][0], (TSPL_STATUS, 0x00))
        self.assertTrue(all(r == TSPL_STATUS for r, _ in asked[conn]), asked)

    def test_conditions_that_stop_printing_are_refused_and_nothing_is_sent(self):
        cases = ([(self.receipt, "kitchen", mode, conditions) for mode, conditions in RECEIPT_REFUSED.items()]
                 + [(self.label, "label", mode, conditions) for mode, conditions in LABEL_REFUSED.items()]
                 + [(self.receipt, "drawer", "paper-end", "media-empty")])
        self.configure(drawer=tcp(self.receipt))
        for emu, slot, mode, conditions in cases:
            with self.subTest(slot=slot, mode=mode):
                emu.set_status(mode)
                jobs = len(emu.jobs())
                queries = emu.count("query")
                mark = self.agent.log_mark()
                if slot == "drawer":
                    got = self.post({}, path="/drawer")
                else:
                    got = self.post(self.label_body() if slot == "label" else self.receipt_body())
                error = self.assertFailure(got, f"Printer {tcp(emu)} is not ready: {conditions}")
                self.assertLess(got[2], 5.0, "a printer that says it cannot print is refused at once")
                self.assertLogged(mark, "DRAWER_ERROR" if slot == "drawer" else "PRINT_ERROR", error)
                # The connection carried status requests only, and no job was stored.
                self.assertTrue(emu.wait_for_event("query", queries + 1, timeout=10), emu.events[-5:])
                self.assertEqual(len(emu.jobs()), jobs)
        # The same printers print again once ready.
        self.receipt.set_status("ready")
        self.label.set_status("label-ready")
        before = len(self.receipt.jobs())
        self.assertEqual(self.post(self.receipt_body())[:2], (200, OK))
        self.assertStream(self.receipt.wait_for_jobs(before + 1)[before], receipt_576x300())

    def test_paper_near_end_and_other_notes_print(self):
        # Paper near its end and the head too hot (the printer prints once it has cooled)
        # print with a warning; the drawer open, the feed button and a label printer still
        # printing are no reason to refuse either.
        cases = [(self.receipt, "near-end", True), (self.receipt, "recoverable-error", True),
                 (self.receipt, "drawer-open", False), (self.receipt, "paper-feed", None),
                 (self.label, "label-printing", None)]
        for emu, mode, warns in cases:
            with self.subTest(mode=mode):
                emu.set_status(mode)
                before = len(emu.jobs())
                mark = self.agent.log_mark()
                got = self.post(self.label_body() if emu is self.label else self.receipt_body())
                self.assertEqual(got[:2], (200, OK), self.agent.log_lines()[mark:])
                expected = legacy_label() if emu is self.label else receipt_576x300()
                self.assertStream(emu.wait_for_jobs(before + 1)[before], expected)
                warnings = self.agent.lines_since(mark, "WARN: ")
                if warns is True:
                    self.assertEqual(len(warnings), 1, self.agent.log_lines()[mark:])
                    self.assertIn(tcp(emu), warnings[0])
                elif warns is False:
                    self.assertEqual(warnings, [])
                self.assertEqual(len(self.agent.lines_since(mark, "PRINT_SUCCESS")), 1)

    def test_silent_printer_prints_as_it_is(self):
        self.configure(kitchen=tcp(self.other))
        before = len(self.other.jobs())
        conn = self.connections(self.other) + 1
        mark = self.agent.log_mark()
        got = self.post(self.receipt_body())
        self.assertEqual(got[:2], (200, OK), self.agent.log_lines()[mark:])
        self.assertStream(self.other.wait_for_jobs(before + 1)[before], receipt_576x300())
        self.assertEqual(self.agent.lines_since(mark, "WARN: "),
                         [f"WARN: status of printer {tcp(self.other)} unknown (printer does not answer status "
                          f"requests); sending the job anyway"])
        # Asked once; no answer, so neither the other three requests nor the one after the job.
        self.assertEqual(self.connection_requests(self.other, conn), {conn: [(DLE_EOT[0], None)]})

    def test_closed_port_and_malformed_names_fail_to_open(self):
        # A refused connection may be a printer busy with another computer: it is tried
        # again until the turn time (the confirmation time, 1 s here) is over.
        names = {tcp(self.closed.port): "connect to 127.0.0.1:%d: connection refused" % self.closed.port,
                 "tcp://127.0.0.1:99999": "invalid network printer address",
                 "tcp://127.0.0.1:9100/path": "invalid network printer address"}
        for name, detail in names.items():
            with self.subTest(name=name):
                self.configure(kitchen=name, confirm=1)
                mark = self.agent.log_mark()
                got = self.post(self.receipt_body())
                self.assertFailure(got, "Failed to open printer")
                self.assertLess(got[2], 5.0)
                lines = self.agent.lines_since(mark, "PRINT_ERROR")
                self.assertEqual(len(lines), 1, lines)
                self.assertTrue(lines[0].startswith(f"PRINT_ERROR: Failed to open printer {name}: "), lines)
                self.assertIn(detail, lines[0])
        self.configure(drawer=tcp(self.closed.port), confirm=1)
        mark = self.agent.log_mark()
        self.assertFailure(self.post({}, path="/drawer"), "Failed to open printer")
        lines = self.agent.lines_since(mark, "DRAWER_")
        self.assertEqual(len(lines), 1, lines)
        self.assertTrue(lines[0].startswith(f"DRAWER_ERROR: open {tcp(self.closed.port)}: "), lines)

    def test_printer_closing_the_connection_half_way_is_a_failure(self):
        self.configure(kitchen=tcp(self.early))
        before = len(self.early.jobs())
        mark = self.agent.log_mark()
        got = self.post(self.receipt_body(order="D-early"))
        error = self.assertFailure(got, re.compile(
            rf"^(Failed to write to printer|Printer {re.escape(tcp(self.early))} "
            rf"(closed the connection during the job|did not answer after the job)){re.escape(MAY_PRINT)}$"),
            "may_print")
        lines = self.agent.lines_since(mark, "PRINT_ERROR")
        self.assertEqual(len(lines), 1, self.agent.log_lines()[mark:])
        if error == "Failed to write to printer" + MAY_PRINT:
            self.assertTrue(lines[0].startswith(f"PRINT_ERROR: write to {tcp(self.early)}: "), lines)
        else:
            self.assertIn(lines[0], log_forms("PRINT_ERROR", error))
        self.assertEqual(self.agent.lines_since(mark, "PRINT_SUCCESS"), [])
        # The printer kept the first 2000 bytes of the job.
        self.assertEqual(self.early.wait_for_jobs(before + 1)[before], receipt_576x300()[:2000])

    def test_condition_appearing_during_the_job_is_a_failure(self):
        # The paper runs out while the job is being read: the status asked after the job
        # says so, and the job did not print whole.
        self.receipt.set_status("ready", on_job="paper-end")
        before = len(self.receipt.jobs())
        mark = self.agent.log_mark()
        got = self.post(self.receipt_body(order="D-out"))
        error = self.assertFailure(got, f"Printer {tcp(self.receipt)} reported media-empty after the job{MAY_PRINT}",
                                   "may_print")
        self.assertLogged(mark, "PRINT_ERROR", error)
        self.assertEqual(self.agent.lines_since(mark, "PRINT_SUCCESS"), [])
        self.assertStream(self.receipt.wait_for_jobs(before + 1)[before], receipt_576x300())

    def test_slow_status_answers_are_heard(self):
        # A printer that takes 0.6 s for each status answer is not one that does not
        # answer: out of paper, it is refused and gets nothing; ready, it prints once. The
        # status blocks it sends on its own are not taken for answers.
        name = tcp(self.slowtalk)
        self.configure(kitchen=name)
        self.slowtalk.set_status("paper-end")
        before = len(self.slowtalk.jobs())
        queries = self.slowtalk.count("query")
        mark = self.agent.log_mark()
        got = self.post(self.receipt_body(order="D-slowtalk"))
        error = self.assertFailure(got, f"Printer {name} is not ready: media-empty")
        self.assertLogged(mark, "PRINT_ERROR", error)
        self.assertTrue(self.slowtalk.wait_for_event("query", queries + 1, timeout=10), self.slowtalk.events[-5:])
        self.assertEqual(len(self.slowtalk.jobs()), before, "a job reached a printer out of paper")

        self.slowtalk.set_status("ready")
        mark = self.agent.log_mark()
        self.assertEqual(self.post(self.receipt_body(order="D-slowtalk-2"))[:2], (200, OK))
        jobs = self.slowtalk.wait_for_jobs(before + 1)
        self.assertEqual(len(jobs), before + 1)
        self.assertStream(jobs[before], receipt_576x300())
        self.assertEqual(self.agent.lines_since(mark, "WARN"), [], "the printer was taken for a silent one")

    def test_answers_to_a_request_hidden_in_the_image_come_long_before_the_printers_word(self):
        # The image's raster holds DLE EOT 4. The printer reads the job as it prints: it
        # answers that request at once and the agent's requests after the job seconds
        # later, once it has worked through the job. Both are waited for, and only the
        # last answers are the printer's word.
        name = tcp(self.paced)
        self.configure(kitchen=name)
        file, w, h, fn = HIDDEN
        before = len(self.paced.jobs())
        conn = self.connections(self.paced) + 1
        mark = self.agent.log_mark()
        got = self.post({"printer_type": "kitchen", "image_url": self.images.url(file), "order_id": "D-hidden",
                         "bill_migration_state": "migrated"})
        self.assertEqual(got[:2], (200, OK), self.agent.log_lines()[mark:])
        jobs = self.paced.wait_for_jobs(before + 1)
        self.assertEqual(len(jobs), before + 1)
        expected = legacy_receipt(w, h, fn)
        self.assertIn(DLE_EOT[3], expected)
        self.assertStream(jobs[before], expected)
        asked = self.connection_requests(self.paced, conn)
        self.assertEqual(list(asked), [conn], asked)
        self.assertEqual([r for r, _ in asked[conn]], DLE_EOT + [DLE_EOT[3]] + DLE_EOT)

    def test_concurrent_jobs_to_one_printer_take_turns(self):
        names = [f"c{k:02d}.png" for k in range(CONCURRENT)]
        before = len(self.receipt.jobs())
        conn = self.connections(self.receipt) + 1
        answers = [None] * CONCURRENT

        def send(k):
            answers[k] = self.post({"printer_type": "kitchen", "image_url": self.images.url(names[k]),
                                    "order_id": f"DC-{k}"})[:2]

        threads = [threading.Thread(target=send, args=(k,)) for k in range(CONCURRENT)]
        for t in threads:
            t.start()
        for t in threads:
            t.join(timeout=300)
        self.assertFalse(any(t.is_alive() for t in threads))
        self.assertEqual(answers, [(200, OK)] * CONCURRENT)
        jobs = self.receipt.wait_for_jobs(before + CONCURRENT, timeout=60)[before:]
        self.assertEqual(len(jobs), CONCURRENT)
        self.assertEqual(sorted(jobs), sorted(legacy_receipt(*FIXTURES[n]) for n in names),
                         "eight whole, separate jobs")
        # The agent let each job have the printer to itself: every connection was asked all
        # four requests and had its answers at once (a connection opened while another was
        # served would wait in the printer's backlog and find it silent).
        asked = self.connection_requests(self.receipt, conn)
        self.assertEqual(len(asked), CONCURRENT, asked)
        for requests in asked.values():
            self.assertEqual(requests[:4], [(r, 0x12) for r in DLE_EOT])

    # --- the drawer ---------------------------------------------------------------------

    def test_drawer_status_and_kick(self):
        name = tcp(self.receipt)
        self.configure(drawer=name)
        for mode, is_open in (("drawer-open", True), ("ready", False), ("drawer-open+near-end", True)):
            with self.subTest(mode=mode):
                self.receipt.set_status(mode)
                jobs = len(self.receipt.jobs())
                status, answer = self.agent.get_json("/drawer/status")
                self.assertEqual((status, answer), (200, {"open": is_open, "printer_name": name, "success": True}))
                self.assertEqual(len(self.receipt.jobs()), jobs, "asking prints nothing")
        # The kick itself goes directly too.
        before = len(self.receipt.jobs())
        self.assertEqual(self.post({}, path="/drawer")[:2], (200, OK))
        self.assertEqual(self.receipt.wait_for_jobs(before + 1)[before], bytes([0x1B, 0x70, 0x00, 0x19, 0xFA]))

        cases = [("", "cash drawer not configured"),
                 ("Receipt80", "Printer Receipt80 cannot report the drawer: only network printers (tcp://) "
                               "are asked directly"),
                 (tcp(self.other), re.compile(rf"^Printer {re.escape(tcp(self.other))} did not report the drawer: .+")),
                 (tcp(self.closed.port),
                  re.compile(rf"^Printer {re.escape(tcp(self.closed.port))} did not report the drawer: .+"))]
        for printer, error in cases:
            with self.subTest(printer=printer):
                self.configure(drawer=printer)
                status, answer = self.agent.get_json("/drawer/status")
                self.assertFailure((status, answer), error, None)

    def test_drawer_status_never_waits_behind_a_job(self):
        # While a long job prints, the drawer's level is what the printer said last (on
        # the job's own connection), given at once: the job is still printing then.
        name = tcp(self.paced)
        self.configure(kitchen=name, drawer=name)
        self.paced.set_status("drawer-open")
        before = len(self.paced.jobs())
        conn = self.connections(self.paced) + 1
        answer = {}
        file, _, _, _ = HIDDEN
        printing = threading.Thread(target=lambda: answer.update(r=self.post(
            {"printer_type": "kitchen", "image_url": self.images.url(file), "order_id": "D-drawer-busy"})))
        printing.start()
        try:
            deadline = time.monotonic() + 30
            while not self.connection_requests(self.paced, conn):
                self.assertLess(time.monotonic(), deadline, "the job's status requests did not come")
                time.sleep(0.02)
            status, drawer = self.agent.get_json("/drawer/status")
            self.assertTrue(printing.is_alive(), "the drawer's level waited for the job")
        finally:
            printing.join(60)
        self.assertEqual((status, drawer), (200, {"open": True, "printer_name": name, "success": True}))
        self.assertEqual(answer["r"][:2], (200, OK))
        self.assertEqual(len(self.paced.wait_for_jobs(before + 1)), before + 1)
        self.assertEqual(self.connections(self.paced), conn, "the drawer was asked on a connection of its own")

    # --- status ---------------------------------------------------------------------------

    def status(self):
        status, answer = self.agent.get_json("/printers/status")
        self.assertEqual(status, 200, answer)
        self.assertIs(answer["success"], True)
        self.assertEqual(sorted(answer["data"]), SLOTS)
        for slot, entry in answer["data"].items():
            self.assertEqual(sorted(entry), ["pending_jobs", "printer_name", "reasons", "state"], slot)
        return answer["data"]

    def test_printers_status_reports_the_printers_own_conditions(self):
        self.configure(kitchen=tcp(self.receipt), label=tcp(self.label), drawer=tcp(self.receipt),
                       complete=tcp(self.other), payment=tcp(self.closed.port))
        rounds = [
            ("cover-open+near-end", "label-paused",
             {"kitchen": ("error", ["cover-open", "media-low"]), "label": ("paused", ["paused"]),
              "cash_drawer": ("error", ["cover-open", "media-low"]),
              "complete": ("unknown", ["no-status-answer"]), "payment": ("offline", ["connection-refused"])}),
            ("drawer-open", "label-printing",
             {"kitchen": ("ready", ["drawer-open"]), "label": ("busy", ["printing"]),
              "cash_drawer": ("ready", ["drawer-open"])}),
            ("offline", "label-ready", {"kitchen": ("offline", ["offline"]), "label": ("ready", [])}),
            ("paper-end", "label-out", {"kitchen": ("error", ["media-empty"]), "label": ("error", ["media-empty"])}),
        ]
        for receipt_mode, label_mode, expected in rounds:
            with self.subTest(receipt=receipt_mode, label=label_mode):
                self.receipt.set_status(receipt_mode)
                self.label.set_status(label_mode)
                jobs = (len(self.receipt.jobs()), len(self.label.jobs()))
                data = self.status()
                got = {slot: (data[slot]["state"], data[slot]["reasons"]) for slot in expected}
                self.assertEqual(got, expected)
                for slot in expected:
                    self.assertEqual(data[slot]["pending_jobs"], 0, data[slot])
                self.assertEqual((len(self.receipt.jobs()), len(self.label.jobs())), jobs, "asking prints nothing")

    def test_printer_busy_with_a_job_is_not_asked(self):
        # While a job holds the printer, GET /printers/status reports it busy without a
        # connection of its own (the printer serves one at a time), and a second job that
        # waits longer than its confirmation time for its turn fails. The printer here does
        # not answer status requests and takes its time to read the job: the agent waits
        # for its close after the job.
        self.configure(kitchen=tcp(self.slow), drawer=tcp(self.slow), confirm=1)
        conn = self.connections(self.slow) + 1
        before = len(self.slow.jobs())
        answer = {}
        printing = threading.Thread(target=lambda: answer.update(r=self.post(self.receipt_body())))
        printing.start()
        try:
            deadline = time.monotonic() + 30
            while not self.connection_requests(self.slow, conn):
                self.assertLess(time.monotonic(), deadline, "the job's status requests did not come")
                time.sleep(0.02)
            data = self.status()
            # The drawer's level is not waited for either; this printer never said it.
            drawer = self.agent.get_json("/drawer/status")
            # A second job waits its turn at most the confirmation time (1 s here).
            mark = self.agent.log_mark()
            second = self.post(self.receipt_body(order="D-second"))
        finally:
            printing.join(60)
        self.assertEqual(data["kitchen"], {"pending_jobs": 1, "printer_name": tcp(self.slow), "reasons": ["printing"],
                                           "state": "busy"})
        self.assertFailure(drawer, f"Printer {tcp(self.slow)} did not report the drawer: busy", None)
        error = self.assertFailure(second, f"Printer {tcp(self.slow)} is busy: 1 earlier job did not finish within 1s")
        self.assertLogged(mark, "PRINT_ERROR", error)
        self.assertEqual(answer["r"][:2], (200, OK))
        self.assertGreaterEqual(answer["r"][2], SLOW)
        self.assertStream(self.slow.wait_for_jobs(before + 1)[before], receipt_576x300())
        self.assertEqual(self.connections(self.slow), conn, "the status was not asked on a connection of its own")

    def test_printer_test_route(self):
        self.receipt.set_status("near-end")
        self.label.set_status("label-head-open")
        cases = [({"printer_name": tcp(self.receipt)}, "ready", ["media-low"]),
                 ({"printer_name": tcp(self.receipt), "printer_type": "kitchen"}, "ready", ["media-low"]),
                 ({"printer_name": tcp(self.label), "printer_type": "label"}, "error", ["head-open"]),
                 ({"printer_name": tcp(self.other), "printer_type": "payment"}, "unknown", ["no-status-answer"]),
                 ({"printer_name": tcp(self.closed.port)}, "offline", ["connection-refused"])]
        for body, state, reasons in cases:
            with self.subTest(body=body):
                got = self.post(body, path="/printers/test")
                self.assertEqual(got[:2], (200, {"data": {"pending_jobs": 0, "printer_name": body["printer_name"],
                                                          "reasons": reasons, "state": state},
                                                 "success": True}))
        for name in ("Receipt80", "tcp://", "tcp://127.0.0.1:0", "tcp://[::1"):
            with self.subTest(name=name):
                got = self.post({"printer_name": name}, path="/printers/test")
                self.assertEqual(got[:2], (400, {"error": "invalid network printer address", "success": False}))


def main():
    run_tests_with_agent(globals(), "AGENT_BINARY")


if __name__ == "__main__":
    main()
