#!/usr/bin/env python3
"""End-to-end: one kitchen printer shared by two tills, each with an agent of its own.

The printer (tests/tools/printer_emulator.py) serves one connection at a time and reads
jobs at print speed. Till A's agent runs in the test's own network namespace; till B's in
a namespace of its own, joined to the first by a veth pair (198.18.1.2 on B's side,
198.18.1.1 on A's, where the printer and the image server listen): two computers, each
agent on its own port 9020 with its own folder. Each till sends ten print requests at
once. While the printer serves one till, the other's connection waits in the printer's
backlog unanswered (--shared wait) or is refused (--shared refuse); either way every
request is answered 200 and the printer holds twenty whole tickets, each once.

    test_shared_printer.py --agent PATH/quelta-printer [unittest options]

Needs root (network namespaces). The figures of each run (jobs, failures, seconds) are
printed.
"""

from __future__ import annotations

import json
import os
import subprocess
import sys
import threading
import time
from pathlib import Path

HERE = Path(__file__).resolve().parent
sys.path.insert(0, str(HERE))
sys.path.insert(0, str(HERE.parent / "tools"))

import netns  # noqa: E402
from agent import Agent, run_tests_with_agent  # noqa: E402
from harness import ReservedPort  # noqa: E402
from image_server import ImageServer  # noqa: E402
from printer_emulator import PrinterEmulator  # noqa: E402
from reference import dark, escpos, pack, png  # noqa: E402
from world import PartsCase  # noqa: E402

AGENT_BINARY = None  # set from the command line
PRINTER_SIDE = "198.18.1.1"   # till A's computer, where the printer is reached
TILL_B = "198.18.1.2"         # till B's computer
JOBS = 10                     # print requests each till sends at once
PACE = 50                     # millimetres a second the printer prints
CONFIRM = 60                  # print_confirm_seconds: each job's turn time
WIDTH, HEIGHT = 576, 150


def ticket(k):
    """The picture of ticket k: a pattern of its own, so each ticket is told apart."""
    return lambda x, y: (0, 0, 0, 255) if (x // (k + 2) + y // 3) % 5 == 0 else (255, 255, 255, 255)


def stream(k):
    data, wb = pack(WIDTH, HEIGHT, lambda x, y: dark(ticket(k)(x, y)))
    return escpos(data, wb, HEIGHT)


def run(*cmd):
    subprocess.run([str(c) for c in cmd], check=True, stdout=subprocess.DEVNULL, stderr=subprocess.PIPE)


def as_till(parent, program):
    """Till B's computer, run by `unshare -n` in a network namespace of its own: a veth pair
    to the test's namespace (`parent` is a process there), then the agent itself."""
    run("ip", "link", "set", "lo", "up")
    run("ip", "link", "add", "qtill1", "type", "veth", "peer", "name", "qtill0")
    run("ip", "link", "set", "qtill0", "netns", parent)
    run("nsenter", "-t", parent, "-n", "ip", "addr", "add", f"{PRINTER_SIDE}/24", "dev", "qtill0")
    run("nsenter", "-t", parent, "-n", "ip", "link", "set", "qtill0", "up")
    run("ip", "addr", "add", f"{TILL_B}/24", "dev", "qtill1")
    run("ip", "link", "set", "qtill1", "up")
    os.execv(program[0], program)


class TillAgent(Agent):
    """An agent on till B's computer: reached at its address, not on loopback."""

    def request(self, method, path, body=None, headers=None, timeout=120, source=None, host=TILL_B):
        return super().request(method, path, body, headers, timeout, source, host)


class SharedPrinter(PartsCase):
    @classmethod
    def setUpClass(cls):
        netns.need_namespace()
        cls.start_parts("quelta-e2e-shared-", cls.start)

    @classmethod
    def start(cls):
        cls.no_cups = cls.own(ReservedPort())
        env = {"CUPS_SERVER": f"127.0.0.1:{cls.no_cups.port}"}
        # Till B first: its namespace brings the printer's side of the link.
        cls.till_b = cls.agent(TillAgent, "b", env, launcher=[
            "unshare", "-n", "--", sys.executable, __file__, "--as-till", str(os.getpid()), "--"])
        cls.till_b.prepare()
        cls.till_b.launch()
        cls.till_a = cls.agent(Agent, "a", env)
        cls.till_a.start()
        fixtures = cls.root / "images"
        fixtures.mkdir()
        for k in range(2 * JOBS):
            (fixtures / f"t{k:02d}.png").write_bytes(png(WIDTH, HEIGHT, ticket(k)))
        cls.images = cls.own(ImageServer(fixtures, idle=600, max_time=900, host=PRINTER_SIDE).start())

    @classmethod
    def agent(cls, kind, name, env, launcher=None):
        tmp = cls.root / f"tmp-{name}"
        tmp.mkdir()
        # Till B is driven from another computer (the test's): remote_admin lets it take its
        # configuration from there.
        return cls.own(kind(AGENT_BINARY, extra_env={"TMPDIR": str(tmp), **env}, launcher=launcher,
                            prefix=f"quelta-e2e-shared-{name}-", config={"remote_admin": kind is TillAgent}))

    def tearDown(self):
        for till in (self.till_a, self.till_b):
            self.assertTrue(till.alive(), "the agent must keep running:\n" + till.output()[-3000:])

    def print_from_both_tills(self, shared):
        with PrinterEmulator(self.root / f"jobs-{shared}", status="ready", shared=shared, print_speed=PACE,
                             host=PRINTER_SIDE, idle=300, max_time=600) as printer:
            name = f"tcp://{PRINTER_SIDE}:{printer.port}"
            config = {"printers": {"kitchen": {"printer_name": name, "paper_size": "K80"}},
                      "print_confirm_seconds": CONFIRM}
            self.till_a.configure(config)
            self.till_b.configure({**config, "remote_admin": True})
            answers = {}

            def send(till, k):
                status, data = till.request("POST", "/print", json.dumps(
                    {"printer_type": "kitchen", "image_url": self.images.url(f"t{k:02d}.png"),
                     "order_id": f"S-{shared}-{k}", "bill_migration_state": "migrated"}),
                    {"Content-Type": "application/json"}, timeout=3 * CONFIRM)
                answers[k] = (status, json.loads(data))

            requests = [threading.Thread(target=send, args=(till, k))
                        for k, till in enumerate([self.till_a] * JOBS + [self.till_b] * JOBS)]
            t0 = time.monotonic()
            for r in requests:
                r.start()
            for r in requests:
                r.join(4 * CONFIRM)
            seconds = time.monotonic() - t0
            self.assertFalse(any(r.is_alive() for r in requests))
            failures = {k: a for k, a in answers.items() if a != (200, {"outcome": "printed", "success": True, "via": "tcp"})}
            blind = sum(1 for till in (self.till_a, self.till_b) for line in till.log_lines()
                        if line.startswith("WARN: status of printer"))
            print(f"\nshared printer ({shared}): {2 * JOBS} jobs from two tills, {len(failures)} failures, "
                  f"{seconds:.1f} s, {printer.count('query')} connections without a job, "
                  f"{blind} jobs sent without the printer's status", flush=True)
            self.assertEqual(failures, {}, self.till_a.log_lines()[-30:] + self.till_b.log_lines()[-30:])
            jobs = printer.wait_for_jobs(2 * JOBS, timeout=60)
            self.assertEqual(len(jobs), 2 * JOBS)
            self.assertEqual(sorted(jobs), sorted(stream(k) for k in range(2 * JOBS)),
                             "twenty whole tickets, each once")

    def test_connections_wait_in_the_backlog(self):
        self.print_from_both_tills("wait")

    def test_connections_are_refused(self):
        self.print_from_both_tills("refuse")


def main():
    if len(sys.argv) > 2 and sys.argv[1] == "--as-till":
        as_till(sys.argv[2], sys.argv[sys.argv.index("--") + 1:])
    netns.enter()
    run_tests_with_agent(globals(), "AGENT_BINARY")


if __name__ == "__main__":
    main()
