#!/usr/bin/env python3
"""The Windows program under wine, printing through wine's spooler: wine's winspool
hands RAW documents to a private CUPS scheduler whose raw queues deliver to printer
emulators. What the emulators receive must be byte for byte what the Linux build sends
for the same requests, and the answers name the transport "windows".

Wine's spooler gives no word on a job once its document is handed to CUPS (GetJobW fails
without an error code), so a job cannot be followed there: the tests print with the
confirmation off (print_confirm_seconds 0), except the one that shows what a followed
job answers under Wine.

    test_wine_print.py --agent PATH/quelta-printer.exe [unittest options]

Needs root (the CUPS scheduler) and port 9020; run serially.
"""

from __future__ import annotations

import json
import os
import re
import sys
import unittest
from pathlib import Path

HERE = Path(__file__).resolve().parent
sys.path.insert(0, str(HERE.parent / "e2e"))
sys.path.insert(0, str(HERE.parent / "tools"))

from agent import Agent, run_tests_with_agent  # noqa: E402
from world import WorldCase  # noqa: E402
from harness import Harness  # noqa: E402
from reference import dark, escpos, pack, tspl_page  # noqa: E402
from test_print import FIXTURES, check_previews, describe, label_art, legacy_receipt, write_fixtures  # noqa: E402

WINE = "/usr/lib/wine/wine64"
AGENT_BINARY = None  # set from the command line

VIETNAMESE = "Bếp-Tầng2"  # "kitchen, floor 2": a queue name outside ASCII
QUEUES = ["Receipt80", "Receipt58", "Labels", "Drawer", VIETNAMESE]
# With the confirmation off the spooler has the job and nobody saw the printer take it.
PRINTED = {"outcome": "may_print", "success": True, "via": "windows"}
NOT_OPENED = {"outcome": "not_printed", "success": False, "error": "Failed to open printer"}


def wine_env(base):
    env = dict(base)
    env["WINEDEBUG"] = "-all"
    # wine hands printer names to CUPS in the locale's encoding.
    env["LC_ALL"] = "C.UTF-8"
    return env


def start_agent(harness, **kwargs):
    return Agent(AGENT_BINARY, env=wine_env(harness.env()), start_timeout=90, launcher=[WINE],
                 prefix="quelta-wine-print-", kill=True, **kwargs).start()


class WinePrint(WorldCase):
    """One agent under wine for the whole class, printing through wine's spooler."""

    @classmethod
    def setUpClass(cls):
        cls.start_world(QUEUES, write_fixtures, lambda w: start_agent(w.harness), prefix="quelta-wine")

    def configure(self, beep=False, kitchen="Receipt80", drawer=None, label_paper="50x30", kitchen_dither=None,
                  confirm=0):
        config = {
            "printers": {
                "kitchen": {"printer_name": kitchen, "paper_size": "K80"},
                "complete": {"printer_name": "Receipt58", "paper_size": "K58"},
                "label": {"printer_name": "Labels", "paper_size": label_paper, "reverse": False},
                "payment": {"printer_name": VIETNAMESE, "paper_size": "K80"},
            },
            "beep": beep,
            "auto_update": False,
            "print_confirm_seconds": confirm,
        }
        if drawer is not None:
            config["cash_drawer"] = drawer
        if kitchen_dither is not None:
            config["printers"]["kitchen"]["dither"] = kitchen_dither
        return self.agent.configure(config)

    def print_ok(self, queue, payload):
        before = len(self.harness.jobs(queue))
        status, answer = self.agent.post_json("/print", payload)
        self.assertEqual((status, answer), (200, PRINTED),
                         self.agent.log_lines()[-5:])
        return self.harness.wait_for_jobs(queue, before + 1, timeout=90)[before]

    def assertStream(self, got, expected):
        if got != expected:
            self.fail(f"stream differs ({len(got)} bytes, expected {len(expected)}):\n"
                      f"--- received\n{describe(got)[:3000]}\n--- expected\n{describe(expected)[:3000]}")

    # --- the printer list ---------------------------------------------------------------

    def test_printers_are_the_cups_queues(self):
        status, answer = self.agent.get_json("/printers")
        self.assertEqual(status, 200)
        self.assertIs(answer["success"], True)
        self.assertEqual(sorted(answer["data"]), sorted(QUEUES))

    # --- receipts and labels, byte for byte ------------------------------------------------

    def test_receipts_as_on_linux(self):
        w, h, fn = FIXTURES["r576x300.png"]
        data, wb = pack(w, h, lambda x, y: dark(fn(x, y)))
        mark = self.agent.log_mark()
        got = self.print_ok("Receipt80", {"printer_type": "kitchen", "image_url": self.images.url("r576x300.png"),
                                          "bill_migration_state": "migrated", "order_id": "WINE-1"})
        self.assertStream(got, escpos(data, wb, h))
        self.assertRegex(self.agent.lines_since(mark, "PRINT_SUCCESS")[0],
                         r"^PRINT_SUCCESS: 1 image\(s\) on Receipt80 in \S+ via windows$")

        # A wide image scaled to the 58 mm paper.
        got = self.print_ok("Receipt58", {"printer_type": "complete", "image_url": self.images.url("r1000x500.png"),
                                          "bill_migration_state": "migrated"})
        data, wb = pack(384, 192, lambda x, y: (x < 192) != (y < 96))
        self.assertStream(got, escpos(data, wb, 192))

        # Two legacy receipts and the beep make one document.
        self.configure(beep=True)
        names = ["r500x40.png", "stripes64x8.png"]
        got = self.print_ok("Receipt80", {"printer_type": "kitchen",
                                          "image_urls": [self.images.url(n) for n in names]})
        self.assertStream(got, b"".join(legacy_receipt(*FIXTURES[n]) for n in names) + b"\x1bB\x02\x02")

    def test_labels_as_on_linux(self):
        got = self.print_ok("Labels", {"printer_type": "label", "image_url": self.images.url("l400x240.png"),
                                       "label_migration_state": "migrated"})
        data, wb = pack(400, 240, lambda x, y: dark(label_art(x, y)))
        self.assertStream(got, b"SIZE 50 mm, 30 mm\r\nGAP 2 mm, 0 mm\r\nDIRECTION 1\r\nREFERENCE 0, 0\r\n"
                          + tspl_page(wb, 240, data))

        got = self.print_ok("Labels", {"printer_type": "label", "image_url": self.images.url("l400x240black.png")})
        data, wb = pack(400, 239, lambda x, y: y >= 8 and x >= 16)
        self.assertStream(got, b"SIZE 50 mm, 30 mm\r\n" + tspl_page(wb, 239, data))

    # --- job pictures: the Windows encoder's PNG, decoded here -----------------------------

    def test_previews_are_the_dots_the_printer_received(self):
        check_previews(self)

    # --- the cash drawer ------------------------------------------------------------------

    def test_drawer_pulse(self):
        for pin, m in ((2, 0), (5, 1)):
            with self.subTest(pin=pin):
                self.configure(drawer={"printer_name": "Drawer", "pin": pin})
                before = len(self.harness.jobs("Drawer"))
                mark = self.agent.log_mark()
                status, answer = self.agent.post_json("/drawer", raw=b"")
                self.assertEqual((status, answer), (200, PRINTED))
                job = self.harness.wait_for_jobs("Drawer", before + 1, timeout=90)[before]
                self.assertEqual(job, bytes([0x1B, 0x70, m, 0x19, 0xFA]))
                self.assertEqual(self.agent.lines_since(mark, "DRAWER_"),
                                 [f"DRAWER_KICK: Drawer pin {pin} via windows"])

    # --- a printer the spooler does not know -------------------------------------------

    def test_unknown_printer_logs_the_system_message(self):
        self.configure(kitchen="NoSuchQueue", drawer={"printer_name": "NoSuchQueue", "pin": 2})
        mark = self.agent.log_mark()
        status, answer = self.agent.post_json("/print", {"printer_type": "kitchen",
                                                         "image_url": self.images.url("r500x40.png")})
        self.assertEqual((status, answer), (500, NOT_OPENED))
        lines = self.agent.lines_since(mark, "PRINT_ERROR")
        self.assertEqual(len(lines), 1, lines)
        prefix = "PRINT_ERROR: Failed to open printer NoSuchQueue: "
        self.assertTrue(lines[0].startswith(prefix), lines)
        message = lines[0][len(prefix):]
        # The system's own words for the error, not a bare code or a wrapped prefix.
        self.assertRegex(message, r"[A-Za-z]{3,}")
        self.assertNotRegex(message, r"^(error )?\d+$")
        self.assertFalse(message.startswith(("start document", "start page")), message)

        status, answer = self.agent.post_json("/drawer", raw=b"")
        self.assertEqual((status, answer), (500, NOT_OPENED))
        lines = self.agent.lines_since(mark, "DRAWER_")
        self.assertEqual(lines, [f"DRAWER_ERROR: open NoSuchQueue: {message}"])

    # --- what wine's spooler tells of printers and jobs -----------------------------------

    def test_states_and_history_as_wine_reports_them(self):
        # Wine's GetPrinterW reports every CUPS queue as ready, knows no other name, and
        # drops a job from its queue once the document is handed to CUPS: a job on a healthy
        # queue is taken at once.
        self.configure(kitchen="NoSuchQueue", drawer={"printer_name": "Drawer", "pin": 2})
        status, answer = self.agent.get_json("/printers/status")
        self.assertEqual(status, 200, answer)
        data = answer["data"]
        self.assertEqual(data["kitchen"], {"pending_jobs": 0, "printer_name": "NoSuchQueue", "reasons": [],
                                           "state": "missing"})
        for slot, queue in (("complete", "Receipt58"), ("label", "Labels"), ("payment", VIETNAMESE),
                            ("cash_drawer", "Drawer")):
            self.assertEqual((data[slot]["printer_name"], data[slot]["state"]), (queue, "ready"), data[slot])

        # A print, and its retry under the same key printing nothing more.
        self.configure()
        payload = {"printer_type": "complete", "image_url": self.images.url("stripes64x8.png"),
                   "order_id": "WINE-KEY", "idempotency_key": "wine-retry-1"}
        before = len(self.harness.jobs("Receipt58"))
        first = self.agent.post_json("/print", payload)
        self.assertEqual(first, (200, PRINTED), self.agent.log_lines()[-5:])
        self.assertEqual(self.agent.post_json("/print", payload), first)
        self.harness.wait_for_jobs("Receipt58", before + 1, timeout=90)
        status, answer = self.agent.get_json("/jobs")
        self.assertEqual(status, 200, answer)
        newest = [(j["order_id"], j["printer_name"], j["state"]) for j in answer["data"][:2]]
        self.assertEqual(newest, [("WINE-KEY", "Receipt58", "replayed"), ("WINE-KEY", "Receipt58", "printed")])
        self.assertEqual(len(self.harness.jobs("Receipt58")), before + 1)

    def test_a_followed_job_may_still_print_under_wine(self):
        # Wine gives no word on the job once CUPS has it: not "gone, so printed". The job is
        # not confirmed, its withdrawal cannot be answered, and the answer says it may still
        # print; it does. Its retry under the same key prints nothing more.
        self.configure(confirm=1)
        payload = {"printer_type": "complete", "image_url": self.images.url("stripes64x8.png"),
                   "order_id": "WINE-FOLLOWED", "idempotency_key": "wine-followed-1"}
        before = len(self.harness.jobs("Receipt58"))
        mark = self.agent.log_mark()
        status, answer = self.agent.post_json("/print", payload)
        self.assertEqual((status, answer["success"]), (500, False), answer)
        self.assertRegex(answer["error"],
                         r"^Printer Receipt58 did not print the job within 1s \(job \d+: the spooler call failed "
                         r"without an error code\); withdrawing the job failed: delete job \d+: the spooler call "
                         r"failed without an error code; the ticket may still print$")
        self.assertEqual(self.agent.lines_since(mark, "PRINT_ERROR"), [f"PRINT_ERROR: {answer['error']}"])
        self.assertStream(self.harness.wait_for_jobs("Receipt58", before + 1, timeout=90)[before],
                          legacy_receipt(*FIXTURES["stripes64x8.png"]))
        self.assertEqual(self.agent.post_json("/print", payload), (status, answer))
        self.assertEqual(len(self.harness.jobs("Receipt58")), before + 1)

    # --- a queue name outside ASCII -------------------------------------------------------

    def test_vietnamese_queue_name_round_trip(self):
        status, answer = self.agent.get_json("/printers")
        self.assertIn(VIETNAMESE, answer["data"])
        stored = self.configure()
        self.assertEqual(stored["printers"]["payment"]["printer_name"], VIETNAMESE)
        on_disk = json.loads((self.agent.dir / "config.json").read_text(encoding="utf-8"))
        self.assertEqual(on_disk["printers"]["payment"]["printer_name"], VIETNAMESE)
        status, answer = self.agent.get_json("/config")
        self.assertEqual(answer["data"]["printers"]["payment"]["printer_name"], VIETNAMESE)

        mark = self.agent.log_mark()
        got = self.print_ok(VIETNAMESE, {"printer_type": "payment", "image_url": self.images.url("stripes64x8.png")})
        self.assertStream(got, legacy_receipt(*FIXTURES["stripes64x8.png"]))
        self.assertRegex(self.agent.lines_since(mark, "PRINT_SUCCESS")[0],
                         "^PRINT_SUCCESS: 1 image\\(s\\) on " + re.escape(VIETNAMESE) + " in \\S+ via windows$")


class WineNoPrinters(unittest.TestCase):
    """Wine's spooler over a CUPS scheduler with no queue at all."""

    def test_empty_printer_list(self):
        if os.geteuid() != 0:
            self.skipTest("the private CUPS scheduler needs root")
        with Harness([]) as harness:
            agent = start_agent(harness)
            try:
                mark = agent.log_mark()
                status, answer = agent.get_json("/printers")
                self.assertEqual((status, answer), (200, {"success": True, "data": []}))
                self.assertEqual(agent.lines_since(mark, "PRINTERS: Returning"),
                                 ["PRINTERS: Returning 0 printers: []"])
            finally:
                agent.stop()


def main():
    run_tests_with_agent(globals(), "AGENT_BINARY")


if __name__ == "__main__":
    main()
