#!/usr/bin/env python3
"""End-to-end tests of usage analytics: the real agent in the service form, built with
its PostHog settings pointing at a loopback stand-in of the ingestion API
(tests/tools/posthog_standin.py). The boot report and its single recheck a minute later,
print job events with the common properties, the machine_id file and its reuse, retries
after service errors, shutdown against a service that never answers, and a build
without a key.

    test_analytics.py --agent PATH/quelta-printer-posthog --key KEY [--port 18932]
                      [--nokey-agent PATH/quelta-printer-nokey] [unittest options]

The print test needs root (the private CUPS scheduler); all need port 9020 and the
stand-in's port. Run serially.
"""

from __future__ import annotations

import argparse
import os
import re
import shutil
import signal
import socket
import sys
import tempfile
import time
import unittest
import zlib
from pathlib import Path

HERE = Path(__file__).resolve().parent
sys.path.insert(0, str(HERE))
sys.path.insert(0, str(HERE.parent / "tools"))

from agent import Agent, wait_port_free  # noqa: E402
from posthog_standin import Standin  # noqa: E402
from reference import png_chunks  # noqa: E402

AGENT = None        # the build whose key and host point at the stand-in
NOKEY_AGENT = None  # the build without a key (optional)
KEY = None
PORT = 18932

UUID4 = re.compile(r"^[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}$")
COMMON = ("app_source", "platform", "agent_build", "hostname")
FLUSH = 5.0  # the client sends at least this often


def png_black(width, height):
    """An 8-bit grey PNG, all black."""
    raw = b"".join(b"\0" + b"\0" * width for _ in range(height))
    return png_chunks(width, height, 8, 0, zlib.compress(raw))


class InPlaceAgent(Agent):
    """An Agent that, once it has a folder, starts again in the same folder (so the
    identity file of the first start is there)."""

    def start(self):
        if self.dir is None:
            return super().start()
        wait_port_free()
        return self.launch(mode="ab")


def terminate(agent, timeout=30.0):
    """SIGTERM; (exit status, seconds it took to end)."""
    t0 = time.monotonic()
    os.kill(agent.proc.pid, signal.SIGTERM)
    code = agent.proc.wait(timeout=timeout)
    return code, time.monotonic() - t0


class AnalyticsCase(unittest.TestCase):
    def setUp(self):
        self.tmp = Path(tempfile.mkdtemp(prefix="quelta-e2e-analytics-"))
        try:
            self.ph = Standin(PORT, max_time=600).start()
        except OSError as e:
            raise AssertionError(f"the PostHog stand-in cannot listen on 127.0.0.1:{PORT}: {e}")
        self.agents = []

    def tearDown(self):
        for a in self.agents:
            a.stop()
            if a.keep and a.dir is not None:
                shutil.rmtree(a.dir, ignore_errors=True)
        self.ph.stop()
        shutil.rmtree(self.tmp, ignore_errors=True)

    def agent(self, binary, config, env=None, cls=Agent, keep=False):
        a = cls(binary, env=env, config=config, extra_env={"TMPDIR": str(self.tmp)}, keep=keep)
        self.agents.append(a)
        return a

    def event(self, name, pred=lambda e: True, timeout=3 * FLUSH + 10):
        found = self.ph.wait_for_events(lambda e: e["event"] == name and pred(e), timeout=timeout)
        self.assertTrue(found, f"no {name} event arrived; got {[e['event'] for e in self.ph.events()]}")
        return found[0]

    def assertCommon(self, e, distinct_id):
        p = e["properties"]
        self.assertEqual(e["distinct_id"], distinct_id)
        self.assertEqual(p["app_source"], "desktop-printer")
        self.assertEqual(p["platform"], "linux")
        self.assertIsInstance(p["agent_build"], str)
        self.assertNotEqual(p["agent_build"], "")
        self.assertEqual(p["hostname"], socket.gethostname())
        self.assertEqual(p["$lib"], "quelta-posthog-cpp")
        self.assertRegex(e["uuid"], UUID4)
        self.assertRegex(e["timestamp"], r"^\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{3}Z$")

    def assertKeyNowhere(self, agent):
        """The key is in no log line, no file beside the program and no API answer."""
        for path in ("/config", "/version", "/logs", "/printers", "/printers/configured", "/health"):
            _, body = agent.request("GET", path)
            self.assertNotIn(KEY.encode(), body, path)
        self.assertNotIn(KEY, agent.output())
        for f in agent.dir.iterdir():
            if f.is_file() and f.name != agent.exe.name:
                self.assertNotIn(KEY.encode(), f.read_bytes(), f.name)
        for r in self.ph.requests:
            for k, v in r["headers"].items():
                self.assertNotIn(KEY, v, k)
            self.assertEqual(r["json"]["api_key"], KEY)


class BootReportAndPrintEvents(AnalyticsCase):
    def test_boot_recheck_print_events_and_identity(self):
        if os.geteuid() != 0:
            self.skipTest("the private CUPS scheduler needs root")
        from harness import Harness
        from image_server import ImageServer

        images_dir = self.tmp / "images"
        images_dir.mkdir()
        (images_dir / "receipt.png").write_bytes(png_black(64, 16))
        with Harness(["Receipt"]) as cups, ImageServer(images_dir, max_time=600) as images:
            config = {"printers": {"payment": {"printer_name": "Receipt", "paper_size": "K80"},
                                   "label": {"printer_name": "NotInstalled", "paper_size": "50x30"}}}
            a = self.agent(AGENT, config, env=cups.env(), cls=InPlaceAgent, keep=True).start()
            started = time.monotonic()

            # The identity file: a version-4 UUID and a line feed.
            machine_id = (a.dir / "machine_id").read_bytes().decode()
            self.assertRegex(machine_id, r"^[0-9a-f-]{36}\n$")
            distinct_id = machine_id.strip()
            self.assertRegex(distinct_id, UUID4)
            self.assertIn(f"ANALYTICS_ON: PostHog enabled, distinct_id {distinct_id}", a.log_lines())

            boot = self.event("POS_AGENT_BOOT")
            self.assertCommon(boot, distinct_id)
            p = boot["properties"]
            self.assertEqual(p["phase"], "boot")
            self.assertIn("Receipt", p["printers"])
            self.assertEqual(p["printer_count"], len(p["printers"]))
            self.assertIs(type(p["printer_count"]), int)
            self.assertEqual(p["slots_configured"], ["payment", "label"])
            self.assertEqual(p["slots_missing"], ["label"])
            self.assertIs(p["all_ready"], False)
            self.assertNotIn("list_error", p)

            # A print job: start and success, with their types.
            status, answer = a.post_json("/print", {"printer_type": "payment", "order_id": "E2E-AN-1",
                                                    "image_url": images.url("receipt.png")})
            self.assertEqual(status, 200, answer)
            cups.wait_for_jobs("Receipt", 1, timeout=60)
            start = self.event("POS_PRINT_JOB_START")
            success = self.event("POS_PRINT_JOB_SUCCESS")
            for e in (start, success):
                self.assertCommon(e, distinct_id)
                self.assertEqual(e["properties"]["order_id"], "E2E-AN-1")
                self.assertEqual(e["properties"]["printer_type"], "payment")
                self.assertEqual(e["properties"]["printer_name"], "Receipt")
                self.assertIs(type(e["properties"]["images"]), int)
                self.assertEqual(e["properties"]["images"], 1)
            sp = start["properties"]
            self.assertEqual(sp["mode"], "bill")
            self.assertIs(type(sp["reverse"]), bool)
            self.assertIsInstance(sp["paper"], str)
            self.assertIn(sp["sizing"], ("legacy", "migrated"))
            self.assertIs(type(success["properties"]["duration_ms"]), int)
            self.assertIsInstance(success["properties"]["via"], str)

            # The single recheck, a minute after the boot report.
            recheck = self.event("POS_AGENT_BOOT", lambda e: e["properties"]["phase"] == "recheck",
                                 timeout=max(0.0, 60 - (time.monotonic() - started)) + 3 * FLUSH + 15)
            self.assertEqual(recheck["properties"]["slots_missing"], ["label"])
            self.assertIs(recheck["properties"]["all_ready"], False)
            self.assertKeyNowhere(a)
            code, _ = terminate(a)
            self.assertEqual(code, 0)
            boots = [e["properties"]["phase"] for e in self.ph.events("POS_AGENT_BOOT")]
            self.assertEqual(boots, ["boot", "recheck"])

            # The next start reads the same identity back.
            a.start()
            self.assertEqual((a.dir / "machine_id").read_bytes().decode(), machine_id)
            found = self.ph.wait_for_events(lambda e: e["event"] == "POS_AGENT_BOOT", count=3,
                                            timeout=3 * FLUSH + 10)
            self.assertEqual(len(found), 3)
            self.assertEqual(found[2]["properties"]["phase"], "boot")
            self.assertEqual(found[2]["distinct_id"], distinct_id)


class OutcomeEvents(AnalyticsCase):
    def test_confirm_time_on_success_and_the_printer_stage(self):
        # A confirmed print carries confirm_ms; a printer that refuses connections fails
        # at the stage "printer", before anything is opened.
        if os.geteuid() != 0:
            self.skipTest("the private CUPS scheduler needs root")
        from harness import Harness
        from image_server import ImageServer

        images_dir = self.tmp / "images"
        images_dir.mkdir()
        (images_dir / "receipt.png").write_bytes(png_black(64, 16))
        with Harness({"Receipt": {}, "Dead": {"dead": True}}) as cups, \
                ImageServer(images_dir, max_time=600) as images:
            config = {"printers": {"kitchen": {"printer_name": "Receipt", "paper_size": "K80"},
                                   "label": {"printer_name": "Dead", "paper_size": "50x30"}}}
            a = self.agent(AGENT, config, env=cups.env()).start()
            status, answer = a.post_json("/print", {"printer_type": "kitchen", "order_id": "E2E-AN-2",
                                                    "image_url": images.url("receipt.png")})
            self.assertEqual(status, 200, answer)
            success = self.event("POS_PRINT_JOB_SUCCESS")["properties"]
            self.assertIs(type(success["confirm_ms"]), int)
            self.assertGreaterEqual(success["confirm_ms"], 0)
            self.assertLessEqual(success["confirm_ms"], success["duration_ms"])

            status, answer = a.post_json("/print", {"printer_type": "label", "order_id": "E2E-AN-3",
                                                    "image_url": images.url("receipt.png")})
            self.assertEqual(status, 500, answer)
            self.assertRegex(answer["error"], r"^Printer Dead is offline: ")
            err = self.event("POS_PRINT_JOB_ERROR")["properties"]
            self.assertEqual((err["stage"], err["error"], err["printer_name"], err["order_id"]),
                             ("printer", answer["error"], "Dead", "E2E-AN-3"))
            self.assertEqual(cups.queue_jobs("Dead", "all"), [])


class DeliveryFaults(AnalyticsCase):
    DRAWER = {"printers": {}, "cash_drawer": {"printer_name": "NoSuchDrawerQueue"}}

    def kick(self, a):
        status, _ = a.post_json("/drawer", {})
        self.assertEqual(status, 500)

    def test_events_arrive_after_service_errors(self):
        self.ph.set_faults(fail=3, status=500)
        a = self.agent(AGENT, self.DRAWER).start()
        boot = self.event("POS_AGENT_BOOT", timeout=3 * FLUSH + 20)
        self.assertIs(boot["properties"]["all_ready"], True)
        self.assertEqual(boot["properties"]["slots_configured"], [])
        answers = [r["answer"] for r in self.ph.requests]
        self.assertEqual(answers[:4], [500, 500, 500, "ok"])
        bodies = [r["body"] for r in self.ph.requests[:4]]
        self.assertEqual(len(set(bodies)), 1, "every attempt carries the same batch")
        # A 429 with Retry-After is honoured and the event still arrives.
        self.ph.set_faults(fail=1, status=429, retry_after=1)
        self.kick(a)
        err = self.event("POS_CASH_DRAWER_ERROR")
        self.assertEqual(err["properties"]["stage"], "open")
        self.assertEqual(err["properties"]["printer_name"], "NoSuchDrawerQueue")
        self.assertEqual([r["answer"] for r in self.ph.requests][-2:], [429, "ok"])
        self.assertEqual([l for l in a.log_lines() if "ANALYTICS_ERROR" in l], [])
        self.assertKeyNowhere(a)

    def test_shutdown_against_a_hung_service(self):
        self.ph.set_faults(hang=True)
        a = self.agent(AGENT, self.DRAWER).start()
        self.ph.wait_for_requests(1, timeout=3 * FLUSH + 10)
        self.assertEqual(len(self.ph.requests), 1, "the boot report's batch is on its way")
        self.kick(a)  # one more event queued behind the hung request
        code, took = terminate(a)
        self.assertEqual(code, 0)
        self.assertLess(took, 9.0, "shutdown is bounded by the analytics close time-outs")
        lines = a.log_lines()
        self.assertIn("INFO: Shutting down server...", lines)
        self.assertIn("ANALYTICS_ERROR: delivery stopped at the 3s shutdown time-out; 2 event(s) not delivered",
                      lines)
        print(f"shutdown with a hung analytics service took {took:.2f} s", file=sys.stderr)


class NoKeyBuild(AnalyticsCase):
    def test_no_key_means_no_identity_and_no_traffic(self):
        if NOKEY_AGENT is None:
            self.skipTest("no build without a key was given")
        a = self.agent(NOKEY_AGENT, DeliveryFaults.DRAWER).start()
        status, _ = a.post_json("/drawer", {})
        self.assertEqual(status, 500)
        time.sleep(FLUSH + 2)
        code, _ = terminate(a)
        self.assertEqual(code, 0)
        lines = a.log_lines()
        self.assertEqual([l for l in lines if l.startswith("ANALYTICS_")],
                         ["ANALYTICS_OFF: no PostHog key stamped in this build"])
        self.assertFalse((a.dir / "machine_id").exists())
        self.assertEqual(self.ph.requests, [])


def main():
    global AGENT, NOKEY_AGENT, KEY, PORT
    ap = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    ap.add_argument("--agent", required=True, help="agent build whose PostHog host is the stand-in")
    ap.add_argument("--key", required=True, help="the PostHog key stamped in that build")
    ap.add_argument("--port", type=int, default=PORT, help="the stand-in's port in that build's host")
    ap.add_argument("--nokey-agent", default=None, help="agent build without a key")
    args, rest = ap.parse_known_args()
    AGENT, NOKEY_AGENT, KEY, PORT = args.agent, args.nokey_agent, args.key, args.port
    result = unittest.main(argv=[sys.argv[0]] + rest, verbosity=2, exit=False).result
    sys.exit(0 if result.wasSuccessful() else 1)


if __name__ == "__main__":
    main()
