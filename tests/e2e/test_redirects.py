#!/usr/bin/env python3
"""End-to-end tests of image downloads that a web page could turn into a scanner of the
shop's network, and of caller text in the log: the real agent in a network namespace of
the test's own, printing through a private CUPS scheduler, with one image server on
loopback ("this computer") and one on a second address of the namespace (198.18.0.3,
standing for a public server: 198.18.0.0/15 is not a private range).

    test_redirects.py --agent PATH/quelta-printer [unittest options]

Needs root (the namespace and the CUPS scheduler).
"""

from __future__ import annotations

import json
import sys
import unittest
from pathlib import Path

HERE = Path(__file__).resolve().parent
sys.path.insert(0, str(HERE))
sys.path.insert(0, str(HERE.parent / "tools"))

import netns  # noqa: E402
from agent import LOG_NAME, Agent, run_tests_with_agent  # noqa: E402
from image_server import ImageServer  # noqa: E402
from logquote import log_text, quote  # noqa: E402
from reference import png  # noqa: E402
from world import WorldCase  # noqa: E402

AGENT = None  # set from the command line
QUEUE = "Receipt80"
FORGED = "2026/01/01 00:00:00 FORGED_ENTRY: admin password changed"


def write_fixtures(folder):
    (Path(folder) / "r.png").write_bytes(png(64, 8, lambda x, y: (0, 0, 0, 255) if (x + y) % 3 else
                                             (255, 255, 255, 255)))


class Redirects(WorldCase):
    @classmethod
    def setUpClass(cls):
        netns.need_namespace()
        cls.start_world([QUEUE], write_fixtures, lambda w: Agent(
            AGENT, env=w.harness.env(), extra_env={"TMPDIR": str(w.tmp)}).start(), prefix="quelta-redirects")
        cls.outside = ImageServer(cls.fixtures, idle=900, max_time=1800, host=netns.SECOND_ADDRESS).start()

    @classmethod
    def tearDownClass(cls):
        cls.outside.stop()
        super().tearDownClass()

    def configure(self):
        self.agent.configure({"printers": {"kitchen": {"printer_name": QUEUE, "paper_size": "K80"}}})

    def print_url(self, url):
        """POST /print of one image: (status, answer, new jobs at the queue)."""
        before = len(self.harness.jobs(QUEUE))
        status, answer = self.agent.post_json("/print", {"printer_type": "kitchen", "image_url": url})
        jobs = self.harness.wait_for_jobs(QUEUE, before + 1, timeout=60)[before:] if status == 200 else []
        return status, answer, jobs

    def asked(self, server, before):
        return [r["path"] for r in server.requests[before:]]

    def test_a_redirect_from_a_public_to_a_private_address_is_refused_once(self):
        target = self.images.url("r.png")
        url = self.outside.url("r.png", fault="redirect_to", to=target)
        inside, outside = len(self.images.requests), len(self.outside.requests)
        jobs = len(self.harness.jobs(QUEUE))
        mark = self.agent.log_mark()
        status, answer, _ = self.print_url(url)
        self.assertEqual((status, answer), (500, {"outcome": "not_printed", "success": False, "error":
                         f"download {url}: Get {quote(url)}: redirect to a private address"}))
        self.assertEqual(self.asked(self.outside, outside), ["/r.png"])
        self.assertEqual(self.asked(self.images, inside), [], "the private address is never asked")
        self.assertEqual(self.agent.lines_since(mark, "PRINT_DOWNLOAD_RETRY"), [])
        self.assertEqual(len(self.harness.jobs(QUEUE)), jobs)

    def test_direct_private_urls_and_redirects_that_stay_print(self):
        for url in (self.images.url("r.png"),                                    # loopback, named directly
                    self.images.url("r.png", fault="redirect"),                  # loopback to loopback
                    self.outside.url("r.png", fault="redirect"),                 # public to public
                    self.images.url("r.png", fault="redirect_to", to=self.outside.url("r.png"))):  # private to public
            with self.subTest(url=url):
                status, answer, jobs = self.print_url(url)
                self.assertEqual((status, answer["success"]), (200, True), answer)
                self.assertEqual(len(jobs), 1)

    def test_only_network_errors_and_5xx_are_retried(self):
        for fault, status, requests in (("404", 404, 1), ("503", 503, 2)):
            with self.subTest(fault=fault):
                url = self.outside.url("r.png", fault=fault)
                before = len(self.outside.requests)
                mark = self.agent.log_mark()
                got, answer, _ = self.print_url(url)
                self.assertEqual((got, answer), (500, {"outcome": "not_printed", "success": False,
                                                       "error": f"download {url}: HTTP {status}"}))
                self.assertEqual(len(self.asked(self.outside, before)), requests)
                retries = self.agent.lines_since(mark, "PRINT_DOWNLOAD_RETRY")
                self.assertEqual(retries, [f"PRINT_DOWNLOAD_RETRY: attempt 1/2 failed for {log_text(url)}: "
                                           + log_text(f"download {url}: HTTP {status}")] if requests == 2 else [])

    def test_caller_text_cannot_forge_log_lines(self):
        urls = [self.images.url("r.png") + "?x=%0D%0A" + FORGED.replace(" ", "%20"),   # encoded line end
                self.images.url("r.png") + "\r\n" + FORGED,                            # raw CR LF
                self.images.url("r.png") + "\n" + FORGED,
                self.images.url("r.png") + "\r" + FORGED,
                self.images.url("missing.png") + "?\u2028" + FORGED]                 # a Unicode line separator
        for url in urls:
            body = json.dumps({"printer_type": "kitchen", "image_url": url, "order_id": "\r\n" + FORGED})
            status, _ = self.agent.request("POST", "/print", body=body, headers={"Content-Type": "application/json"})
            self.assertIn(status, (200, 500), url)
        file_lines = (self.agent.dir / LOG_NAME).read_bytes().split(b"\n")
        self.assertFalse([l for l in file_lines if l.startswith(FORGED.encode())], "a forged line in the log file")
        self.assertFalse([l for l in file_lines if b"FORGED_ENTRY" in l and (b"\r" in l or "\u2028".encode() in l)],
                         "a line end inside a log line")
        self.assertTrue([l for l in file_lines if b"FORGED_ENTRY" in l], "the URLs are logged")
        status, data = self.agent.request("GET", "/logs")
        self.assertEqual(status, 200)
        shown = json.loads(data)["data"]
        self.assertFalse([l for l in shown if l.startswith(FORGED)], "a forged line in GET /logs")
        self.assertFalse([l for l in shown if "FORGED_ENTRY" in l and any(c in l for c in "\r\n\u2028\u2029")])
        # The raw URL is written quoted, its line end escaped.
        self.assertIn("PRINT_IMAGE[1/1]: " + log_text(urls[1]), self.agent.log_lines())


def main():
    netns.enter()
    run_tests_with_agent(globals())


if __name__ == "__main__":
    main()
