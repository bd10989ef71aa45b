#!/usr/bin/env python3
"""End-to-end tests of POST /print and POST /drawer: the real agent, a private CUPS
scheduler whose raw queues deliver to printer emulators, and a loopback server for the
PNG images. What the emulators receive is compared byte for byte with streams computed
here from the images, by the printing rules (one bit per dot, dark below grey 128 of the
alpha-premultiplied colour).

    test_print.py --agent PATH/quelta-printer [unittest options]
    test_print.py --agent PATH/quelta-printer.exe --wine [unittest options]

Needs root (the CUPS scheduler) and port 9020; run serially. With --wine the Windows
build runs under Wine in a Wine prefix of its own (created on first use, about 700 MB,
kept for later runs) and prints through Wine's spooler to the same CUPS queues.
"""

from __future__ import annotations

import argparse
import os
import shutil
import sys
import tempfile
import threading
import unittest
import zlib
from pathlib import Path

HERE = Path(__file__).resolve().parent
sys.path.insert(0, str(HERE))
sys.path.insert(0, str(HERE.parent / "tools"))

from agent import Agent  # noqa: E402
from world import WorldCase  # noqa: E402
from logquote import log_text  # noqa: E402
from harness import _free_port  # noqa: E402
from image_server import ImageServer  # noqa: E402
import stream_decode  # noqa: E402
from reference import dark, escpos, pack, png, png_chunks, tspl_page  # noqa: E402

AGENT_BINARY = None  # set from the command line
LAUNCH = {}          # extra Agent arguments (Wine)
VIA = "cups"         # the transport the spooler reports


NOT_OPENED = {"outcome": "not_printed", "success": False, "error": "Failed to open printer"}


def printed():
    """The answer of a job the printer took."""
    return {"outcome": "printed", "success": True, "via": VIA}

USER_AGENT = "Mozilla/5.0 (compatible; Quelta-Printer/1.0)"
QUEUES = ["Receipt80", "Receipt58", "Labels", "Drawer"]

# --- images --------------------------------------------------------------------------

BLACK = (0, 0, 0, 255)
WHITE = (255, 255, 255, 255)


def pattern(x, y):
    """An irregular black and white pattern: wrong bit or byte order shows at once."""
    return BLACK if (x * 7 + y * 13) % 23 < 9 else WHITE


def pattern_b(x, y):
    return BLACK if (x // 3 + y // 5) % 4 == 0 or x == y else WHITE


# Grey 127 prints and 128 does not; pure red prints, yellow does not; a transparent pixel
# prints whatever colour it carries; opaque white does not print, black does.
STRIPES = [(127, 127, 127, 255), (128, 128, 128, 255), (255, 0, 0, 255), (255, 255, 0, 255),
           (255, 255, 255, 0), (0, 0, 0, 0), WHITE, BLACK]
STRIPE_DARK = [True, False, True, False, True, True, False, True]


def stripes(x, _y):
    return STRIPES[(x // 8) % len(STRIPES)]


def transparent_background(x, y):
    """A white opaque block on a fully transparent background."""
    return WHITE if 16 <= x < 48 and 4 <= y < 12 else (255, 255, 255, 0)


def label_art(x, y):
    """Label artwork: the threshold stripes on top, the pattern below."""
    if y < 40:
        return STRIPES[(x // 50) % len(STRIPES)]
    return pattern(x, y)


def quadrants(x, y):
    return BLACK if (x < 500) != (y < 250) else WHITE


def concurrent_image(k):
    return lambda x, y: BLACK if (x + k * y) % (k + 3) == 0 or y == k else WHITE


FIXTURES = {
    "r576x300.png": (576, 300, pattern),
    "r576x255.png": (576, 255, pattern),
    "r576x256.png": (576, 256, pattern_b),
    "r1000x500.png": (1000, 500, quadrants),
    "r500x40.png": (500, 40, lambda x, y: BLACK if x % 97 != 0 and y % 11 != 3 else WHITE),
    "stripes64x8.png": (64, 8, stripes),
    "transparent64x16.png": (64, 16, transparent_background),
    "l400x240.png": (400, 240, label_art),
    "l400x240black.png": (400, 240, lambda x, y: BLACK),
    "l464x312a.png": (464, 312, pattern),
    "l464x312b.png": (464, 312, pattern_b),
    # A grey ramp, left to right, with a black frame: the dithering shows in its dots.
    "g576x120.png": (576, 120, lambda x, y: BLACK if x < 2 or y < 2 or x > 573 or y > 117
                     else (x * 255 // 575,) * 3 + (255,)),
}
for _k in range(20):
    FIXTURES[f"c{_k:02d}.png"] = (64, 10 + _k, concurrent_image(_k))


def write_fixtures(folder):
    folder = Path(folder)
    for name, (w, h, fn) in FIXTURES.items():
        (folder / name).write_bytes(png(w, h, fn))
    valid = (folder / "r500x40.png").read_bytes()
    (folder / "garbage.png").write_bytes(b"GIF89a\x01\x00\x01\x00" + os.urandom(200))
    (folder / "truncated.png").write_bytes(valid[: len(valid) // 2])
    (folder / "empty.png").write_bytes(b"")
    # 100000 x 100000 dots announced by a file of a few dozen bytes.
    (folder / "enormous.png").write_bytes(png_chunks(100000, 100000, 1, 0, zlib.compress(b"\0" * 64)))


def legacy_receipt(w, h, fn):
    data, wb = pack(w, h, lambda x, y: dark(fn(x, y)))
    return escpos(data, wb, h)


def check_previews(case):
    """Each page's picture decodes to the very dots of the stream the printer got. `case`
    is a test with the agent, the image server, configure(label_paper=, kitchen_dither=)
    and print_ok(queue, payload)."""
    url = case.images.url
    cases = [
        ("dithered receipts", "Receipt80", {"printer_type": "kitchen", "bill_migration_state": "migrated",
                                            "image_urls": [url("g576x120.png"), url("r500x40.png")]},
         "floyd-steinberg", [(576, 120), (576, 46)]),
        ("a receipt at its own width", "Receipt58", {"printer_type": "complete", "image_urls": [url("r500x40.png")]},
         None, [(500, 40)]),
        ("two labels", "Labels", {"printer_type": "label",
                                  "image_urls": [url("l464x312a.png"), url("l464x312b.png")]},
         None, [(480, 320), (480, 320)]),
    ]
    for name, queue, payload, dither, sizes in cases:
        with case.subTest(name):
            case.configure(label_paper="60x40", kitchen_dither=dither)
            order = f"E2E-preview-{queue}"
            received = stream_decode.decode(case.print_ok(queue, {**payload, "order_id": order})).images()
            case.assertEqual(len(received), len(sizes))
            status, jobs = case.agent.get_json("/jobs")
            case.assertEqual(status, 200)
            job = next(j for j in jobs["data"] if j["order_id"] == order)
            case.assertEqual(job["pages"], len(sizes))
            for n, ((width, height), sent) in enumerate(zip(sizes, received), start=1):
                status, data = case.agent.request("GET", f"/jobs/{job['id']}/preview.png?page={n}")
                case.assertEqual(status, 200, data[:200])
                picture = stream_decode.decode_dots_png(data)
                case.assertEqual((picture.width, picture.height), (width, height), f"page {n}")
                case.assertEqual(picture.rows, [row[:width] for row in sent.rows], f"page {n}")
                case.assertTrue(all(not any(row[width:]) for row in sent.rows), "padding prints nothing")
            if dither:  # the ramp really was dithered: its middle column is neither all black nor all white
                middle = [row[288] for row in received[0].rows[2:118]]
                case.assertTrue(0 < sum(middle) < len(middle), middle)
            status, _ = case.agent.request("GET", f"/jobs/{job['id']}/preview.png?page={len(sizes) + 1}")
            case.assertEqual(status, 404)


# --- the tests -----------------------------------------------------------------------


def describe(data):
    try:
        return stream_decode.decode(data).describe()
    except stream_decode.DecodeError as e:
        return f"(not a well-formed stream: {e})"


class PrintEndToEnd(WorldCase):
    """One agent for the whole class, printing through CUPS to the emulators."""

    @classmethod
    def setUpClass(cls):
        cls.start_world(QUEUES, write_fixtures, lambda w: Agent(
            AGENT_BINARY, env=w.harness.env(), extra_env={"TMPDIR": str(w.tmp), **LAUNCH.get("env", {})},
            launcher=LAUNCH.get("launcher")).start())

    def tearDown(self):
        super().tearDown()
        status, _ = self.agent.request("GET", "/health")
        self.assertEqual(status, 200)
        left = sorted(p.name for folder in [self.tmp] + LAUNCH.get("temp", []) for p in folder.glob("temp-image-*.png"))
        self.assertEqual(left, [], "temporary image files left behind")

    # --- helpers ---------------------------------------------------------------------

    def configure(self, beep=False, label_reverse=False, label_paper="50x30", kitchen="Receipt80", drawer=None,
                  kitchen_dither=None):
        config = {
            "printers": {
                "kitchen": {"printer_name": kitchen, "paper_size": "K80"},
                "complete": {"printer_name": "Receipt58", "paper_size": "K58"},
                "label": {"printer_name": "Labels", "paper_size": label_paper, "reverse": label_reverse},
                "payment": {"printer_name": ""},
            },
            "beep": beep,
        }
        if drawer is not None:
            config["cash_drawer"] = drawer
        if kitchen_dither is not None:
            config["printers"]["kitchen"]["dither"] = kitchen_dither
        self.agent.configure(config)

    def url(self, name, fault=None):
        return self.images.url(name, fault)

    def print_ok(self, queue, payload):
        """POST /print that must succeed; the bytes of the one new job at the queue."""
        before = len(self.harness.jobs(queue))
        status, answer = self.agent.post_json("/print", payload)
        self.assertEqual((status, answer), (200, printed()))
        jobs = self.harness.wait_for_jobs(queue, before + 1, timeout=60)
        return jobs[before]

    def assertStream(self, got, expected):
        if got != expected:
            self.fail(f"stream differs ({len(got)} bytes, expected {len(expected)}):\n"
                      f"--- received\n{describe(got)[:3000]}\n--- expected\n{describe(expected)[:3000]}")

    def post_fails(self, payload=None, raw=None, status=500):
        got_status, answer = self.agent.post_json("/print", payload, raw=raw)
        self.assertEqual(got_status, status, answer)
        self.assertIs(answer["success"], False)
        self.assertEqual(sorted(answer), ["error", "outcome", "success"])
        self.assertEqual(answer["outcome"], "not_printed", answer)
        return answer["error"]

    # --- receipts --------------------------------------------------------------------

    def test_receipt_576x300_on_k80(self):
        w, h, fn = FIXTURES["r576x300.png"]
        data, wb = pack(w, h, lambda x, y: dark(fn(x, y)))
        expected = escpos(data, wb, h)
        self.assertEqual(len(expected), 21627)
        self.assertEqual(expected[4:12], bytes.fromhex("1D 76 30 00 48 00 FF 00"))
        self.assertEqual(expected[12 + 18360:12 + 18360 + 8], bytes.fromhex("1D 76 30 00 48 00 2D 00"))
        mark = self.agent.log_mark()
        got = self.print_ok("Receipt80", {"printer_type": "kitchen", "image_url": self.url("r576x300.png"),
                                          "bill_migration_state": "migrated", "order_id": "E2E-1"})
        self.assertStream(got, expected)
        lines = self.agent.lines_since(mark, "PRINT_")
        self.assertEqual(lines[0], 'PRINT_START: from 127.0.0.1 - Printer: Receipt80' ", Mode: bill, Sizing: migrated, "
                                   "Paper: 80mm/576dots, Reverse: false, Images: 1")
        self.assertEqual(lines[1], "PRINT_IMAGE[1/1]: " + log_text(self.url("r576x300.png")))
        self.assertRegex(lines[2], r"^PRINT_SUCCESS: 1 image\(s\) on Receipt80 in \S+ via " + VIA + "$")

    def test_raster_banding_at_255_rows(self):
        for name, commands in (("r576x255.png", [255]), ("r576x256.png", [255, 1])):
            w, h, fn = FIXTURES[name]
            data, wb = pack(w, h, lambda x, y: dark(fn(x, y)))
            got = self.print_ok("Receipt80", {"printer_type": "kitchen", "image_urls": [self.url(name)],
                                              "bill_migration_state": "migrated"})
            self.assertStream(got, escpos(data, wb, h))
            rasters = stream_decode.decode(got).all("raster")
            self.assertEqual([r.height for r in rasters], commands)

    def test_wide_image_on_k58_becomes_384_dots(self):
        got = self.print_ok("Receipt58", {"printer_type": "complete", "image_url": self.url("r1000x500.png"),
                                          "bill_migration_state": "migrated"})
        self.assertEqual(got[4:12], bytes.fromhex("1D 76 30 00 30 00 C0 00"))
        data, wb = pack(384, 192, lambda x, y: (x < 192) != (y < 96))
        self.assertStream(got, escpos(data, wb, 192))

    def test_legacy_receipt_prints_at_its_own_width(self):
        w, h, fn = FIXTURES["r500x40.png"]
        got = self.print_ok("Receipt58", {"printer_type": "complete", "image_url": self.url("r500x40.png")})
        self.assertEqual(got[4:12], bytes.fromhex("1D 76 30 00 3F 00 28 00"))
        self.assertStream(got, legacy_receipt(w, h, fn))
        rows = stream_decode.decode(got).first("raster").image.rows
        self.assertTrue(all(row[500:] == [0, 0, 0, 0] for row in rows), "padding bits stay 0")

    def test_threshold_and_alpha_through_the_whole_path(self):
        got = self.print_ok("Receipt80", {"printer_type": "kitchen", "image_url": self.url("stripes64x8.png")})
        expected_row = bytes(0xFF if d else 0x00 for d in STRIPE_DARK)
        self.assertStream(got, escpos(expected_row * 8, 8, 8))

        got = self.print_ok("Receipt80", {"printer_type": "kitchen", "image_url": self.url("transparent64x16.png")})
        image = stream_decode.decode(got).first("raster").image
        self.assertEqual(image.pixel(0, 0), 1, "a transparent background prints black")
        self.assertEqual(image.pixel(20, 8), 0, "the white block does not print")
        self.assertStream(got, legacy_receipt(*FIXTURES["transparent64x16.png"]))

    def test_several_receipts_and_beep_make_one_job(self):
        self.configure(beep=True)
        names = ["r500x40.png", "stripes64x8.png"]
        got = self.print_ok("Receipt80", {"printer_type": "kitchen", "image_urls": [self.url(n) for n in names],
                                          "order_id": "E2E-beep"})
        expected = b"".join(legacy_receipt(*FIXTURES[n]) for n in names) + b"\x1bB\x02\x02"
        self.assertStream(got, expected)

    # --- labels ----------------------------------------------------------------------

    def migrated_label(self, direction):
        data, wb = pack(400, 240, lambda x, y: dark(label_art(x, y)))
        self.assertEqual(len(data), 12000)
        return (b"SIZE 50 mm, 30 mm\r\nGAP 2 mm, 0 mm\r\n" + f"DIRECTION {direction}\r\n".encode()
                + b"REFERENCE 0, 0\r\n" + tspl_page(wb, 240, data))

    def test_migrated_label_50x30(self):
        payload = {"printer_type": "label", "image_url": self.url("l400x240.png"),
                   "label_migration_state": "migrated"}
        self.assertStream(self.print_ok("Labels", payload), self.migrated_label(1))
        self.configure(label_reverse=True)
        mark = self.agent.log_mark()
        self.assertStream(self.print_ok("Labels", payload), self.migrated_label(0))
        self.assertEqual(self.agent.lines_since(mark, "PRINT_START")[0],
                         'PRINT_START: from 127.0.0.1 - Printer: Labels' ", Mode: label, Sizing: migrated, "
                         "Paper: 50x30mm, Reverse: true, Images: 1")

    def test_legacy_label_400x240(self):
        got = self.print_ok("Labels", {"printer_type": "label", "image_url": self.url("l400x240black.png")})
        data, wb = pack(400, 239, lambda x, y: y >= 8 and x >= 16)
        self.assertEqual(len(data), 11950)
        self.assertStream(got, b"SIZE 50 mm, 30 mm\r\n" + tspl_page(wb, 239, data))

    def test_two_legacy_labels_60x40_and_beep(self):
        self.configure(beep=True, label_paper="60x40")
        names = ["l464x312a.png", "l464x312b.png"]
        got = self.print_ok("Labels", {"printer_type": "label", "image_urls": [self.url(n) for n in names]})
        expected = b"SIZE 60 mm, 40 mm\r\nGAP 2 mm, 0 mm\r\n"
        for n in names:
            fn = FIXTURES[n][2]
            data, wb = pack(480, 320, lambda x, y: y >= 8 and x >= 16 and dark(fn(x - 16, y - 8)))
            self.assertEqual(len(data), 19200)
            expected += tspl_page(wb, 320, data)
        self.assertStream(got, expected + b"SOUND 2,100\r\n")

    # --- job pictures ----------------------------------------------------------------

    def test_previews_are_the_dots_the_printer_received(self):
        check_previews(self)

    # --- cash drawer -----------------------------------------------------------------

    def test_drawer_pulses_by_pin(self):
        for pin, m in ((2, 0), (5, 1), (3, 0)):
            self.configure(beep=True, drawer={"printer_name": "Drawer", "pin": pin})
            before = len(self.harness.jobs("Drawer"))
            mark = self.agent.log_mark()
            status, answer = self.agent.post_json("/drawer", raw=b'{"pin": 5}')
            self.assertEqual((status, answer), (200, printed()))
            job = self.harness.wait_for_jobs("Drawer", before + 1)[before]
            self.assertEqual(job, bytes([0x1B, 0x70, m, 0x19, 0xFA]), f"pin {pin}")
            self.assertEqual(self.agent.lines_since(mark, "DRAWER_"), [f"DRAWER_KICK: Drawer pin {pin} via {VIA}"])

    def test_drawer_skip_and_unknown_printer(self):
        self.configure(drawer={"printer_name": "", "pin": 5})
        mark = self.agent.log_mark()
        status, answer = self.agent.post_json("/drawer", raw=b"")
        self.assertEqual((status, answer), (200, {"outcome": "not_printed", "success": True, "skipped": True,
                                                  "reason": "cash drawer not configured"}))
        self.assertEqual(self.agent.lines_since(mark, "DRAWER_"),
                         ['DRAWER_SKIP: from 127.0.0.1 - cash drawer not configured'])

        self.configure(drawer={"printer_name": "NoSuchQueue", "pin": 2})
        mark = self.agent.log_mark()
        status, answer = self.agent.post_json("/drawer", raw=b"{}")
        self.assertEqual((status, answer), (500, NOT_OPENED))
        lines = self.agent.lines_since(mark, "DRAWER_")
        self.assertEqual(len(lines), 1, lines)
        self.assertTrue(lines[0].startswith("DRAWER_ERROR: open NoSuchQueue: "), lines)

    # --- failures of POST /print, stage by stage ---------------------------------------

    def test_unbindable_bodies(self):
        bodies = [b"", b"   ", b"not json", b'{"printer_type": "kitchen", "image_urls": "http://x/a.png"}',
                  b'{"printer_type": "kitchen", "bill_width_mm": "80"}', b'{"bill_width_mm": 80.5}',
                  b'{"label_width_mm": 4294967296}', b'[{"printer_type": "kitchen"}]', b'"kitchen"',
                  b'{"printer_type": ["kitchen"]}', b'{"order_id": 17}', b'{"printer_type": "kitch']
        for body in bodies:
            with self.subTest(body=body):
                mark = self.agent.log_mark()
                self.assertEqual(self.post_fails(raw=body, status=400), "Invalid request")
                lines = self.agent.lines_since(mark, "PRINT_")
                self.assertEqual(len(lines), 1, lines)
                self.assertTrue(lines[0].startswith('PRINT_ERROR: Invalid request from 127.0.0.1: '), lines)

    def test_resolve_errors_and_skip(self):
        cases = [({"printer_type": "kitchen"}, "no image_urls provided"),
                 ({"image_url": self.url("r500x40.png")}, "printer_type is required"),
                 ({"printer_type": "bill", "image_url": self.url("r500x40.png")}, 'unknown printer_type "bill"'),
                 ({"printer_type": "Kitchen", "image_url": self.url("r500x40.png")},
                  'unknown printer_type "Kitchen"')]
        for payload, error in cases:
            with self.subTest(error=error):
                mark = self.agent.log_mark()
                self.assertEqual(self.post_fails(payload, status=400), error)
                self.assertEqual(self.agent.lines_since(mark, "PRINT_"),
                                 [f'PRINT_ERROR: Resolve failed from 127.0.0.1: {error}'])
        requests_before = len(self.images.requests)
        mark = self.agent.log_mark()
        status, answer = self.agent.post_json("/print", {"printer_type": "payment",
                                                         "image_url": self.url("r500x40.png")})
        self.assertEqual((status, answer), (200, {"outcome": "not_printed", "success": True, "skipped": True,
                                                  "reason": 'printer_type "payment" is not configured'}))
        self.assertEqual(self.agent.lines_since(mark, "PRINT_"),
                         ['PRINT_SKIP: from 127.0.0.1 - printer_type "payment" is not configured '
                          '(not configured on this machine)'])
        self.assertEqual(len(self.images.requests), requests_before, "a skipped job downloads nothing")

    def test_download_failures(self):
        url = self.url("r500x40.png", fault="404")
        before = len(self.images.requests)
        mark = self.agent.log_mark()
        self.assertEqual(self.post_fails({"printer_type": "kitchen", "image_url": url}), f"download {url}: HTTP 404")
        # A 404 is final: asked once, no retry.
        self.assertEqual(self.agent.lines_since(mark, "PRINT_DOWNLOAD_RETRY"), [])
        self.assertEqual(self.agent.lines_since(mark, "PRINT_ERROR"),
                         ["PRINT_ERROR: " + log_text(f"download {url}: HTTP 404")])
        asked = self.images.requests[before:]
        self.assertEqual(len(asked), 1)
        self.assertTrue(all(r["headers"].get("User-Agent") == USER_AGENT for r in asked), asked)

        # A 503 once, then the retry prints.
        w, h, fn = FIXTURES["stripes64x8.png"]
        once = self.url("stripes64x8.png", fault="503once")
        mark = self.agent.log_mark()
        self.assertStream(self.print_ok("Receipt80", {"printer_type": "kitchen", "image_url": once}),
                          legacy_receipt(w, h, fn))
        self.assertEqual(len(self.agent.lines_since(mark, "PRINT_DOWNLOAD_RETRY")), 1)

    def test_bad_images_and_urls_answer_clearly(self):
        cases = [
            ("garbage.png", lambda e: e == "image: unknown format"),
            ("empty.png", lambda e: e == "image: unknown format"),
            ("truncated.png", lambda e: e != "" and e != "image: unknown format"),
            ("enormous.png", lambda e: "too large" in e),
            ("missing-file.png", lambda e: e.endswith(": HTTP 404")),
        ]
        for name, check in cases:
            with self.subTest(image=name):
                error = self.post_fails({"printer_type": "kitchen", "image_url": self.url(name)})
                self.assertTrue(check(error), error)
        for url in ("file:///etc/passwd", "ftp://127.0.0.1/receipt.png"):
            with self.subTest(url=url):
                scheme = url.split(":")[0]
                self.assertEqual(self.post_fails({"printer_type": "kitchen", "image_url": url}),
                                 f'build request for {url}: unsupported protocol scheme "{scheme}"')
        redirect = self.url("r500x40.png", fault="redirect_file")
        error = self.post_fails({"printer_type": "kitchen", "image_url": redirect})
        self.assertTrue(error.startswith(f"build request for {redirect}: "), error)
        error = self.post_fails({"printer_type": "kitchen", "image_urls": [""]})
        self.assertTrue(error.startswith("download : "), error)
        # Label sizes far beyond any label are refused, not allocated.
        error = self.post_fails({"printer_type": "label", "image_url": self.url("l400x240.png"),
                                 "label_width_mm": 2147483647, "label_height_mm": 2147483647,
                                 "label_migration_state": "migrated"})
        self.assertIn("too large", error)
        # A failure in the middle of a batch: nothing is printed, not even the beep.
        self.configure(beep=True)
        before = len(self.harness.jobs("Receipt80"))
        urls = [self.url("r500x40.png"), self.url("garbage.png"), self.url("stripes64x8.png")]
        self.assertEqual(self.post_fails({"printer_type": "kitchen", "image_urls": urls}), "image: unknown format")
        self.assertEqual(len(self.harness.jobs("Receipt80")), before)

    def test_printer_that_cannot_be_opened(self):
        self.configure(kitchen="NoSuchQueue")
        mark = self.agent.log_mark()
        self.assertEqual(self.post_fails({"printer_type": "kitchen", "image_url": self.url("r500x40.png")}),
                         "Failed to open printer")
        lines = self.agent.lines_since(mark, "PRINT_ERROR")
        self.assertEqual(len(lines), 1, lines)
        self.assertTrue(lines[0].startswith("PRINT_ERROR: Failed to open printer NoSuchQueue: "), lines)

    # --- many at once ----------------------------------------------------------------

    def test_twenty_concurrent_requests_to_one_queue(self):
        before = len(self.harness.jobs("Receipt80"))
        names = [f"c{k:02d}.png" for k in range(20)]
        answers = [None] * 20

        def send(k):
            answers[k] = self.agent.post_json("/print", {"printer_type": "kitchen", "image_url": self.url(names[k]),
                                                         "order_id": f"C-{k}"})

        threads = [threading.Thread(target=send, args=(k,)) for k in range(20)]
        for t in threads:
            t.start()
        for t in threads:
            t.join(timeout=300)
        self.assertEqual(answers, [(200, printed())] * 20)
        jobs = self.harness.wait_for_jobs("Receipt80", before + 20, timeout=180)[before:]
        expected = sorted(legacy_receipt(*FIXTURES[n]) for n in names)
        self.assertEqual(len(jobs), 20)
        self.assertEqual(sorted(jobs), expected, "20 complete, separate jobs")


class CupsDown(unittest.TestCase):
    """The agent with a print system that does not answer."""

    @classmethod
    def setUpClass(cls):
        cls.agent = Agent(AGENT_BINARY, extra_env={"CUPS_SERVER": f"127.0.0.1:{_free_port()}", **LAUNCH.get("env", {})},
                          launcher=LAUNCH.get("launcher"),
                          config={"printers": {"kitchen": {"printer_name": "Receipt80"}},
                                  "cash_drawer": {"printer_name": "Drawer", "pin": 2}}).start()

    @classmethod
    def tearDownClass(cls):
        cls.agent.stop()

    def test_printers_list_fails(self):
        if VIA == "windows":
            self.skipTest("Wine's spooler lists no printers, without an error, when CUPS does not answer")
        mark = self.agent.log_mark()
        status, answer = self.agent.get_json("/printers")
        self.assertEqual((status, answer), (500, {"success": False, "error": "Failed to get printers"}))
        lines = self.agent.lines_since(mark, "ERROR: Failed to get printers: ")
        self.assertEqual(len(lines), 1, self.agent.log_lines()[mark:])
        self.assertTrue(self.agent.alive())

    def test_print_and_drawer_cannot_open(self):
        fixtures = Path(tempfile.mkdtemp(prefix="quelta-e2e-images-"))
        try:
            (fixtures / "r.png").write_bytes(png(8, 2, pattern))
            with ImageServer(fixtures) as srv:
                status, answer = self.agent.post_json("/print", {"printer_type": "kitchen",
                                                                 "image_url": srv.url("r.png")})
                self.assertEqual((status, answer), (500, NOT_OPENED))
        finally:
            shutil.rmtree(fixtures, ignore_errors=True)
        status, answer = self.agent.post_json("/drawer", raw=b"")
        self.assertEqual((status, answer), (500, NOT_OPENED))
        self.assertTrue(self.agent.alive())


def use_wine():
    global VIA
    prefix = Path(tempfile.gettempdir()) / "quelta-e2e-wineprefix"
    env = {"WINEPREFIX": str(prefix), "WINEDEBUG": "-all", "LANG": "C.UTF-8", "LC_ALL": "C.UTF-8"}
    LAUNCH.update(launcher=["/usr/lib/wine/wine64"], env=env,
                  temp=[p for p in prefix.glob("drive_c/users/*/AppData/Local/Temp")] +
                       [p for p in prefix.glob("drive_c/users/*/Temp")])
    VIA = "windows"
    return env


def main():
    global AGENT_BINARY
    ap = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    ap.add_argument("--agent", required=True, help="path of the quelta-printer program")
    ap.add_argument("--wine", action="store_true", help="run the Windows build under Wine")
    args, rest = ap.parse_known_args()
    AGENT_BINARY = args.agent
    wine_env = None
    if args.wine:
        wine_env = dict(os.environ, **use_wine())
        import subprocess
        # The prefix is complete (its components registered) only once every process that
        # wineboot started has ended.
        subprocess.run(["/usr/lib/wine/wine64", "wineboot", "-u"], env=wine_env, stdin=subprocess.DEVNULL,
                       stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL, check=False)
        subprocess.run(["/usr/lib/wine/wineserver", "-w"], env=wine_env, check=False)
        use_wine()  # the prefix's temporary folders exist now
    try:
        result = unittest.main(argv=[sys.argv[0]] + rest, verbosity=2, exit=False).result
    finally:
        if wine_env is not None:
            import subprocess
            subprocess.run(["/usr/lib/wine/wineserver", "-k"], env=wine_env, check=False)
    sys.exit(0 if result.wasSuccessful() else 1)


if __name__ == "__main__":
    main()
