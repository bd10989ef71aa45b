#!/usr/bin/env python3
"""Checks of the test tools themselves: other tests trust their verdicts."""

from __future__ import annotations

import errno
import os
import shutil
import socket
import struct
import subprocess
import sys
import tempfile
import threading
import time
import unittest
import urllib.error
import urllib.parse
import urllib.request
import zlib
from pathlib import Path

sys.path.insert(0, str(Path(__file__).resolve().parent))

import printer_emulator  # noqa: E402
from harness import HarnessError  # noqa: E402
import stream_decode  # noqa: E402
from image_server import ImageServer  # noqa: E402

try:
    import PIL  # noqa: F401
    HAVE_PIL = True
except ImportError:
    HAVE_PIL = False


def raster(width_bytes, rows):
    return (bytes([0x1D, 0x76, 0x30, 0x00, width_bytes & 0xFF, width_bytes >> 8, rows & 0xFF, rows >> 8]))


class EscPosDecoding(unittest.TestCase):
    def test_receipt_of_576_by_300_dots(self):
        # Two raster commands (255 + 45 rows), then the feed and the cut: 21627 bytes.
        row_dark_left = bytes([0x80] + [0] * 71)
        body = b"\x1b@\x1b2" + raster(72, 255) + row_dark_left * 255 + raster(72, 45) + bytes(72 * 45)
        body += b"\n\n\n\n\x1dV\x00"
        self.assertEqual(len(body), 21627)
        s = stream_decode.decode(body)
        self.assertEqual(s.language, "escpos")
        self.assertEqual(s.names(), ["init", "default_line_spacing", "raster", "raster",
                                     "feed", "feed", "feed", "feed", "cut"])
        first, second = s.all("raster")
        self.assertEqual((first.width_bytes, first.height, second.height), (72, 255, 45))
        self.assertEqual(first.image.width, 576)
        self.assertEqual(first.image.rows[0][:2], [1, 0])  # most significant bit is the left dot
        self.assertEqual(first.image.dark_count(), 255)
        self.assertEqual(second.image.dark_count(), 0)
        self.assertEqual(s.first("cut").mode, 0)

    def test_drawer_pulse_and_buzzer(self):
        s = stream_decode.decode(b"\x1bp\x01\x19\xfa\x1bB\x02\x02")
        pulse, buzz = s.commands
        self.assertEqual((pulse.name, pulse.pin, pulse.on, pulse.off), ("pulse", 1, 25, 250))
        self.assertEqual((buzz.name, buzz.count, buzz.duration), ("buzzer", 2, 2))

    def test_empty_raster_and_malformed_streams(self):
        s = stream_decode.decode(b"\x1b@" + raster(48, 0) + b"\n\x1dV\x00")
        self.assertEqual(s.first("raster").image.height, 0)
        bad = {
            "data cut short": b"\x1b@" + raster(2, 2) + b"\x00\x00\x00",
            "unknown command": b"\x1b@\x1bt\x00",
            "stray byte": b"\x1b@A",
            "header cut short": b"\x1d\x76\x30\x00\x01",
        }
        for what, data in bad.items():
            with self.subTest(what):
                with self.assertRaises(stream_decode.DecodeError):
                    stream_decode.decode(data, "escpos")


class TsplDecoding(unittest.TestCase):
    def test_label_of_50_by_30_mm(self):
        data = bytes([0xFF] * 50 * 239 + [0x00] * 50)  # white, last row all black
        body = (b"SIZE 50 mm, 30 mm\r\nGAP 2 mm, 0 mm\r\nDIRECTION 1\r\nREFERENCE 0, 0\r\nCLS\r\n"
                b"BITMAP 0,0,50,240,0," + data + b"\r\nPRINT 1\r\nSOUND 2,100\r\n")
        s = stream_decode.decode(body)
        self.assertEqual(s.language, "tspl")
        self.assertEqual(s.names(), ["size", "gap", "direction", "reference", "cls", "bitmap",
                                     "print", "sound"])
        self.assertEqual((s.first("size").width_mm, s.first("size").height_mm), (50, 30))
        bm = s.first("bitmap")
        self.assertEqual((bm.x, bm.y, bm.width_bytes, bm.height, bm.mode), (0, 0, 50, 240, 0))
        # A 0 bit prints: the image reads 1 for the dark last row only.
        self.assertEqual(bm.image.dark_count(), 400)
        self.assertEqual(bm.image.rows[239], [1] * 400)
        self.assertEqual(s.first("print").copies, 1)
        self.assertEqual((s.first("sound").level, s.first("sound").interval), (2, 100))

    def test_bitmap_data_may_hold_line_ends_and_malformed_streams(self):
        data = b"\r\n" * 2  # two rows of two bytes that look like line ends
        s = stream_decode.decode(b"CLS\r\nBITMAP 0,0,2,2,0," + data + b"\r\nPRINT 1\r\n")
        self.assertEqual(s.names(), ["cls", "bitmap", "print"])
        bad = {
            "data cut short": b"BITMAP 0,0,2,2,0,\xff\xff",
            "no line end after data": b"BITMAP 0,0,1,1,0,\xffPRINT 1\r\n",
            "line without CR LF": b"CLS\r\nPRINT 1",
        }
        for what, body in bad.items():
            with self.subTest(what):
                with self.assertRaises(stream_decode.DecodeError):
                    stream_decode.decode(body, "tspl")


class Pictures(unittest.TestCase):
    @unittest.skipUnless(HAVE_PIL, "PIL is not installed for this Python")
    def test_bitmap_saved_as_png_keeps_its_dots(self):
        from PIL import Image
        s = stream_decode.decode(b"\x1b@" + raster(1, 2) + b"\x81\x00")
        with tempfile.TemporaryDirectory() as d:
            path = Path(d, "r.png")
            s.first("raster").image.save_png(path)
            img = Image.open(path).convert("L")
            self.assertEqual(img.size, (8, 2))
            self.assertEqual([img.getpixel((x, 0)) for x in range(8)],
                             [0, 255, 255, 255, 255, 255, 255, 0])
            self.assertEqual(img.getpixel((0, 1)), 255)


class DotsPng(unittest.TestCase):
    """decode_dots_png reads the agent's page pictures whatever row filters the encoder chose."""

    @staticmethod
    def picture(rows, width, filters):
        def chunk(kind, body):
            return struct.pack(">I", len(body)) + kind + body + struct.pack(">I", zlib.crc32(kind + body))
        raw, prior = b"", bytes(len(rows[0]))
        for row, kind in zip(rows, filters):
            out = bytearray()
            for i, v in enumerate(row):
                left = row[i - 1] if i else 0
                up, corner = prior[i], prior[i - 1] if i else 0
                p = left + up - corner
                pa, pb, pc = abs(p - left), abs(p - up), abs(p - corner)
                paeth = left if pa <= pb and pa <= pc else up if pb <= pc else corner
                out.append((v - [0, left, up, (left + up) // 2, paeth][kind]) & 0xFF)
            raw += bytes([kind]) + bytes(out)
            prior = row
        return (b"\x89PNG\r\n\x1a\n" + chunk(b"IHDR", struct.pack(">IIBBBBB", width, len(rows), 1, 0, 0, 0, 0))
                + chunk(b"IDAT", zlib.compress(raw)) + chunk(b"IEND", b""))

    def test_every_row_filter(self):
        # 12 dots across: PNG bytes (0 is black), the last 4 bits of a row padding.
        rows = [bytes([0x0F, 0x3F]), bytes([0xA5, 0x5F]), bytes([0x00, 0x0F]), bytes([0xFF, 0xFF]), bytes([0x7E, 0x9F])]
        want = [[1 - ((r[x // 8] >> (7 - x % 8)) & 1) for x in range(12)] for r in rows]
        for filters in ([0] * 5, [1] * 5, [2] * 5, [3] * 5, [4] * 5, [0, 1, 2, 3, 4], [4, 3, 2, 1, 0]):
            with self.subTest(filters=filters):
                bm = stream_decode.decode_dots_png(self.picture(rows, 12, filters))
                self.assertEqual((bm.width, bm.height), (12, 5))
                self.assertEqual(bm.rows, want)

    def test_other_pictures_are_refused(self):
        good = self.picture([bytes([0x00])], 8, [0])
        for name, data in (("not a PNG", b"GIF89a" + good[6:]),
                           ("damaged", good[:20] + b"\xff" + good[21:]),
                           ("8-bit grey", good.replace(struct.pack(">IIBB", 8, 1, 1, 0), struct.pack(">IIBB", 8, 1, 8, 0)))):
            with self.subTest(name):
                with self.assertRaises(ValueError):
                    stream_decode.decode_dots_png(data)


class Emulator(unittest.TestCase):
    def send(self, port, data, shutdown=True):
        with socket.create_connection(("127.0.0.1", port)) as c:
            # The emulator closes once it has read to the end (a close with bytes left
            # unread reaches the sender as a reset, which may come before the sender has
            # shut its side down).
            try:
                c.sendall(data)
                if shutdown:
                    c.shutdown(socket.SHUT_WR)
                c.settimeout(10)
                return c.recv(1)
            except (ConnectionResetError, BrokenPipeError):
                return None
            except OSError as e:
                if e.errno == errno.ENOTCONN:
                    return None
                raise

    def test_each_connection_is_one_job(self):
        with tempfile.TemporaryDirectory() as d, printer_emulator.PrinterEmulator(d) as emu:
            payload = bytes(range(256)) * 1000
            self.assertEqual(self.send(emu.port, payload), b"")
            self.send(emu.port, b"second")
            jobs = emu.wait_for_jobs(2, timeout=10)
            self.assertEqual(jobs, [payload, b"second"])
            self.assertEqual([p.name for p in emu.job_files()], ["job-0001.bin", "job-0002.bin"])

    def test_fault_closes_the_first_connection_early(self):
        with tempfile.TemporaryDirectory() as d, \
                printer_emulator.PrinterEmulator(d, close_after=4, faulty=1) as emu:
            self.send(emu.port, b"abcdefgh")
            self.send(emu.port, b"abcdefgh")
            self.assertEqual(emu.wait_for_jobs(2, timeout=10), [b"abcd", b"abcdefgh"])

    def test_probes_leave_no_job_and_do_not_count_as_faulty(self):
        # A connection without a byte (closed, or reset) is a probe; the fault applies to
        # the first real job, whatever probes came before it.
        with tempfile.TemporaryDirectory() as d, \
                printer_emulator.PrinterEmulator(d, close_after=2, faulty=1) as emu:
            socket.create_connection(("127.0.0.1", emu.port)).close()
            c = socket.create_connection(("127.0.0.1", emu.port))
            c.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, struct.pack("ii", 1, 0))
            c.close()
            self.assertTrue(emu.wait_for_event("probe", 2, timeout=10), emu.events)
            self.send(emu.port, b"abcd")
            self.send(emu.port, b"abcd")
            self.assertEqual(emu.wait_for_jobs(2, timeout=10), [b"ab", b"abcd"])
            self.assertEqual([p.name for p in emu.job_files()], ["job-0001.bin", "job-0002.bin"])
            self.assertEqual(emu.events, ["probe", "probe", "job 1 2", "job 2 4"])

    def test_refuse_closes_at_the_first_byte(self):
        with tempfile.TemporaryDirectory() as d, \
                printer_emulator.PrinterEmulator(d, refuse=True, faulty=1) as emu:
            socket.create_connection(("127.0.0.1", emu.port)).close()
            self.assertIn(self.send(emu.port, b"x" * 100), (b"", None))
            self.assertEqual(self.send(emu.port, b"fine"), b"")
            self.assertEqual(emu.wait_for_jobs(1, timeout=10), [b"fine"])
            self.assertEqual(emu.events, ["probe", "refused 1", "job 2 4"])

    def test_stall_holds_the_connection_unread_until_the_peer_closes(self):
        with tempfile.TemporaryDirectory() as d, \
                printer_emulator.PrinterEmulator(d, stall=True, faulty=1) as emu:
            c = socket.create_connection(("127.0.0.1", emu.port))
            c.sendall(b"job bytes")
            c.shutdown(socket.SHUT_WR)
            self.assertTrue(emu.wait_for_event("stalled", timeout=10), emu.events)
            # Nothing is read, nor closed: the peer that has shut its side down gets status
            # bytes only, never the printer's close.
            c.settimeout(0.2)
            got = b""
            until = time.monotonic() + 1.2
            while time.monotonic() < until:
                try:
                    chunk = c.recv(16)
                except socket.timeout:
                    continue
                self.assertNotEqual(chunk, b"", "the emulator closed a stalled connection")
                got += chunk
            self.assertEqual(set(got), {0})
            self.assertEqual(emu.count("stall-ended"), 0)
            c.close()
            self.assertTrue(emu.wait_for_event("stall-ended", timeout=10), emu.events)
            self.assertEqual(emu.jobs(), [])
            # The next job is healthy (faulty=1).
            self.assertEqual(self.send(emu.port, b"next"), b"")
            self.assertEqual(emu.wait_for_jobs(1, timeout=10), [b"next"])
            self.assertEqual(emu.job_files()[0].name, "job-0002.bin")

    def test_a_held_connection_ends_when_the_emulator_stops(self):
        with tempfile.TemporaryDirectory() as d:
            emu = printer_emulator.PrinterEmulator(d, stall=True).start()
            with socket.create_connection(("127.0.0.1", emu.port)) as c:
                c.sendall(b"x")
                self.assertTrue(emu.wait_for_event("stalled", timeout=10))
                emu.stop()
                self.assertFalse(emu._thread.is_alive())
                c.settimeout(10)
                try:
                    self.assertEqual(c.recv(1), b"")
                except ConnectionResetError:
                    pass
            self.assertEqual(emu.count("stall-ended"), 1)

    def test_hold_keeps_a_whole_job_unprinted_until_released(self):
        with tempfile.TemporaryDirectory() as d, \
                printer_emulator.PrinterEmulator(d, hold=True, faulty=1) as emu:
            c = socket.create_connection(("127.0.0.1", emu.port))
            c.sendall(b"whole job")
            c.shutdown(socket.SHUT_WR)
            self.assertTrue(emu.wait_for_event("held", timeout=10), emu.events)
            self.assertEqual(emu.events, ["held 1 9"])
            # The sender gives up (a cancelled job's backend): the printer keeps the job.
            c.close()
            self.assertEqual(emu.jobs(), [])
            emu.release()
            self.assertEqual(emu.wait_for_jobs(1, timeout=10), [b"whole job"])
            self.assertEqual(emu.events, ["held 1 9", "job 1 9"])
            # The next job is healthy (faulty=1).
            self.assertEqual(self.send(emu.port, b"next"), b"")
            self.assertEqual(emu.wait_for_jobs(2, timeout=10), [b"whole job", b"next"])

    def test_a_held_job_never_released_never_prints(self):
        with tempfile.TemporaryDirectory() as d:
            emu = printer_emulator.PrinterEmulator(d, hold=True).start()
            with socket.create_connection(("127.0.0.1", emu.port)) as c:
                c.sendall(b"held")
                c.shutdown(socket.SHUT_WR)
                self.assertTrue(emu.wait_for_event("held", timeout=10))
                emu.stop()
                self.assertFalse(emu._thread.is_alive())
            self.assertEqual(emu.jobs(), [])
            self.assertEqual(emu.events, ["held 1 4"])

    def test_slow_printer_completes_each_job_after_its_delay(self):
        with tempfile.TemporaryDirectory() as d, printer_emulator.PrinterEmulator(d, slow=0.5) as emu:
            socket.create_connection(("127.0.0.1", emu.port)).close()
            t0 = time.monotonic()
            self.assertEqual(self.send(emu.port, b"slow job"), b"")
            self.assertGreaterEqual(time.monotonic() - t0, 0.5)
            # The job file is complete once the sender has seen the close.
            self.assertEqual(emu.jobs(), [b"slow job"])
            self.assertEqual(emu.events, ["probe", "job 1 8"])

    def test_printer_goes_away_and_comes_back_on_its_port(self):
        with tempfile.TemporaryDirectory() as d:
            with printer_emulator.PrinterEmulator(d) as emu:
                self.send(emu.port, b"one")
                port = emu.port
            with self.assertRaises(ConnectionRefusedError):
                socket.create_connection(("127.0.0.1", port), timeout=2).close()
            with printer_emulator.PrinterEmulator(d, port=port) as again:
                self.send(again.port, b"two")
                self.assertEqual(again.wait_for_jobs(2, timeout=10), [b"one", b"two"])
                self.assertEqual(again.job_files()[1].name, "job-0002.bin")
                self.assertTrue(printer_emulator.expect_no_jobs(d, 2, 0.3))

    def test_stops_by_itself_when_idle(self):
        with tempfile.TemporaryDirectory() as d:
            emu = printer_emulator.PrinterEmulator(d, idle=0.3).start()
            emu._thread.join(timeout=10)
            self.assertFalse(emu._thread.is_alive())
            with self.assertRaises(OSError):
                socket.create_connection(("127.0.0.1", emu.port), timeout=2).close()


DLE_EOT = [bytes([0x10, 0x04, n]) for n in (1, 2, 3, 4)]
TSPL_STATUS = b"\x1b!?"


class EmulatorStatus(unittest.TestCase):
    """The printer's answers to status requests (DLE EOT n, ESC ! ?) and one connection
    at a time."""

    def ask(self, c, request):
        """Sends one status request: its one answer byte."""
        c.sendall(request)
        c.settimeout(10)
        answer = c.recv(1)
        self.assertEqual(len(answer), 1, f"no answer to {request.hex()}")
        return answer[0]

    def finish(self, c):
        """Ends a connection from the sender's side: what came back before the
        printer's close."""
        c.shutdown(socket.SHUT_WR)
        c.settimeout(10)
        rest = b""
        while chunk := c.recv(64):
            rest += chunk
        return rest

    def test_answers_of_each_mode(self):
        # The answers to DLE EOT 1, 2, 3, 4 (a valid one is 0b0xx1xx10) and to ESC ! ?.
        cases = {
            "ready": [0x12, 0x12, 0x12, 0x12],
            "near-end": [0x12, 0x12, 0x12, 0x1E],
            "paper-end": [0x1A, 0x32, 0x12, 0x72],
            "cover-open": [0x1A, 0x16, 0x12, 0x12],
            "paper-feed": [0x1A, 0x1A, 0x12, 0x12],
            "drawer-open": [0x16, 0x12, 0x12, 0x12],
            "offline": [0x1A, 0x12, 0x12, 0x12],
            "cutter-error": [0x1A, 0x52, 0x1A, 0x12],
            "error": [0x1A, 0x52, 0x3A, 0x12],
            "recoverable-error": [0x1A, 0x52, 0x52, 0x12],
            "drawer-open+near-end": [0x16, 0x12, 0x12, 0x1E],
            "label-ready": 0x00, "label-head-open": 0x01, "label-jam": 0x02, "label-out": 0x04,
            "label-ribbon-out": 0x08, "label-paused": 0x10, "label-printing": 0x20, "label-cover-open": 0x40,
            "label-error": 0x80,
        }
        with tempfile.TemporaryDirectory() as d, printer_emulator.PrinterEmulator(d, status="ready") as emu:
            for mode, expected in cases.items():
                with self.subTest(mode=mode):
                    emu.set_status(mode)
                    with socket.create_connection(("127.0.0.1", emu.port)) as c:
                        if isinstance(expected, list):
                            self.assertEqual([self.ask(c, r) for r in DLE_EOT], expected)
                            self.assertTrue(all(b & 0x93 == 0x12 for b in expected))
                            # A receipt printer does not speak TSPL: no answer before its close.
                            c.sendall(TSPL_STATUS)
                        else:
                            self.assertEqual(self.ask(c, TSPL_STATUS), expected)
                            c.sendall(DLE_EOT[0])
                        self.assertEqual(self.finish(c), b"")
            self.assertEqual(emu.jobs(), [])
            self.assertEqual(set(emu.events), {"query"})
            self.assertEqual(emu.requests[-1], (len(cases), DLE_EOT[0], None))
        with self.assertRaises(ValueError):
            printer_emulator.PrinterEmulator(tempfile.gettempdir(), status="jammed")
        cli = subprocess.run([sys.executable, printer_emulator.__file__, "--dir", tempfile.gettempdir(),
                              "--status", "ready+nothing"], capture_output=True, text=True, timeout=30)
        self.assertEqual(cli.returncode, 2)
        self.assertIn("unknown status mode 'nothing'", cli.stderr)

    def test_silent_printer_answers_nothing_and_takes_the_job(self):
        with tempfile.TemporaryDirectory() as d, printer_emulator.PrinterEmulator(d, status="silent") as emu:
            with socket.create_connection(("127.0.0.1", emu.port)) as c:
                c.sendall(DLE_EOT[0] + b"\x1b@job" + TSPL_STATUS)
                self.assertEqual(self.finish(c), b"")
            self.assertEqual(emu.jobs(), [b"\x1b@job"])
            self.assertEqual([(r, a) for _, r, a in emu.requests], [(DLE_EOT[0], None), (TSPL_STATUS, None)])

    def test_stored_job_leaves_out_the_requests_at_its_ends_only(self):
        job = b"\x1b@" + bytes(range(256)) * 300 + DLE_EOT[3] + b"tail\x1dV\x00"
        with tempfile.TemporaryDirectory() as d, printer_emulator.PrinterEmulator(d, status="near-end") as emu:
            with socket.create_connection(("127.0.0.1", emu.port)) as c:
                self.assertEqual([self.ask(c, r) for r in DLE_EOT], [0x12, 0x12, 0x12, 0x1E])
                c.sendall(job)
                # The request inside the job is answered where it stands.
                self.assertEqual(c.recv(1), b"\x1e")
                self.assertEqual([self.ask(c, r) for r in DLE_EOT], [0x12, 0x12, 0x12, 0x1E])
                self.assertEqual(self.finish(c), b"")
            self.assertEqual(emu.jobs(), [job])
            self.assertEqual(len(emu.requests), 9)
            self.assertLess(emu.received_at[0], emu.stored_at[0])
            # Requests cut across reads, and a job that only starts like one.
            with socket.create_connection(("127.0.0.1", emu.port)) as c:
                c.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
                c.sendall(b"\x10")
                c.sendall(b"\x04")
                self.assertEqual(self.ask(c, b"\x04"), 0x1E)
                c.sendall(b"\x10\x04")
                self.assertEqual(self.finish(c), b"")
            self.assertEqual(emu.wait_for_jobs(2, timeout=10)[1], b"\x10\x04")
            self.assertEqual(emu.events, [f"job 1 {len(job)}", "job 2 2"])

    def test_status_changes_while_a_connection_waits(self):
        with tempfile.TemporaryDirectory() as d, printer_emulator.PrinterEmulator(d, status="ready") as emu:
            with socket.create_connection(("127.0.0.1", emu.port)) as c:
                self.assertEqual(self.ask(c, DLE_EOT[3]), 0x12)
                emu.set_status("paper-end")
                self.assertEqual(self.ask(c, DLE_EOT[3]), 0x72)
                emu.set_status(None)
                c.sendall(DLE_EOT[3] + b"job")
                self.assertEqual(self.finish(c), b"")
            self.assertEqual(emu.status, None)
            self.assertEqual([a for _, _, a in emu.requests], [0x12, 0x72, None])
            # The connection began in status mode: its request is not part of the job. The
            # next one, without status mode, is stored as it came.
            with socket.create_connection(("127.0.0.1", emu.port)) as c:
                c.sendall(DLE_EOT[3] + b"job")
                self.assertEqual(self.finish(c), b"")
            self.assertEqual(emu.wait_for_jobs(2, timeout=10), [b"job", DLE_EOT[3] + b"job"])

    def test_status_changing_by_itself_during_the_next_job(self):
        with tempfile.TemporaryDirectory() as d, printer_emulator.PrinterEmulator(d, status="ready") as emu:
            emu.set_status("ready", on_job="cover-open")
            with socket.create_connection(("127.0.0.1", emu.port)) as c:
                self.assertEqual(self.ask(c, DLE_EOT[1]), 0x12)
                c.sendall(b"job")
                self.assertEqual(self.ask(c, DLE_EOT[1]), 0x16)
                self.assertEqual(self.finish(c), b"")
            self.assertEqual((emu.jobs(), emu.status), ([b"job"], "cover-open"))

    def test_printer_closing_half_way_after_the_status(self):
        with tempfile.TemporaryDirectory() as d, \
                printer_emulator.PrinterEmulator(d, status="ready", close_after=1000, faulty=1) as emu:
            with socket.create_connection(("127.0.0.1", emu.port)) as c:
                self.assertEqual(self.ask(c, DLE_EOT[0]), 0x12)
                try:
                    c.sendall(b"x" * 100000)
                    self.finish(c)
                    self.fail("the printer read the whole job")
                except OSError as e:    # reset, broken pipe, or not connected any more
                    self.assertIn(e.errno, (errno.ECONNRESET, errno.EPIPE, errno.ENOTCONN), e)
            self.assertEqual(emu.wait_for_jobs(1, timeout=10), [b"x" * 1000])

    def test_one_connection_at_a_time(self):
        # A second connection is served only once the first has ended: its answer comes
        # after the first job is stored.
        with tempfile.TemporaryDirectory() as d, printer_emulator.PrinterEmulator(d, status="ready") as emu:
            first = socket.create_connection(("127.0.0.1", emu.port))
            second = socket.create_connection(("127.0.0.1", emu.port))
            try:
                first.sendall(b"first")
                second.sendall(DLE_EOT[0])
                answered = []
                reader = threading.Thread(target=lambda: answered.append((second.recv(1), time.monotonic())))
                second.settimeout(20)
                reader.start()
                self.assertEqual(self.finish(first), b"")
                reader.join(30)
                self.assertEqual(answered[0][0], b"\x12")
                self.assertGreaterEqual(answered[0][1], emu.stored_at[0])
                second.sendall(b"second")
                self.assertEqual(self.finish(second), b"")
            finally:
                first.close()
                second.close()
            self.assertEqual(emu.jobs(), [b"first", b"second"])


class EmulatorPace(unittest.TestCase):
    """A printer's pace and manners: print speed, slow answers, automatic status blocks,
    another listening address, and a printer shared by several computers."""

    ask = EmulatorStatus.ask
    finish = EmulatorStatus.finish

    def test_print_speed_reads_a_job_only_as_fast_as_it_prints(self):
        # 100 mm/s is 57600 bytes a second: a 40 mm job takes the printer at least 0.4 s
        # after the first buffer's worth, and the job file is there once it is printed.
        job = bytes(range(256)) * 90
        with tempfile.TemporaryDirectory() as d, \
                printer_emulator.PrinterEmulator(d, status="ready", print_speed=100, buffer=4096) as emu:
            with socket.create_connection(("127.0.0.1", emu.port)) as c:
                self.assertEqual(self.ask(c, DLE_EOT[0]), 0x12)
                t0 = time.monotonic()
                c.sendall(job)
                self.assertEqual(self.ask(c, DLE_EOT[3]), 0x12)   # answered once read
                self.assertEqual(self.finish(c), b"")
                took = time.monotonic() - t0
            self.assertGreaterEqual(took, (len(job) - 2 * 4096) / (100 * printer_emulator.BYTES_PER_MM))
            self.assertEqual(emu.jobs(), [job])

    def test_slow_answers_and_status_blocks(self):
        with tempfile.TemporaryDirectory() as d, \
                printer_emulator.PrinterEmulator(d, status="near-end", answer_delay=0.3, asb=True) as emu:
            with socket.create_connection(("127.0.0.1", emu.port)) as c:
                c.settimeout(10)
                t0 = time.monotonic()
                c.sendall(DLE_EOT[3])
                got = b""
                while len(got) < 5:
                    got += c.recv(5 - len(got))
                self.assertGreaterEqual(time.monotonic() - t0, 0.3)
                # The block first (first byte 0xx1xx00b, then 0xx0xxxxb), then the answer.
                self.assertEqual(got, printer_emulator.ASB_BLOCK + b"\x1e")
                self.assertEqual(got[0] & 0x93, 0x10)
                self.assertTrue(all(b & 0x90 == 0 for b in got[1:4]))
                self.assertEqual(self.finish(c), b"")
            emu.set_status("label-ready")
            with socket.create_connection(("127.0.0.1", emu.port)) as c:
                self.assertEqual(self.ask(c, TSPL_STATUS), 0x00)   # no block from a label printer
                self.assertEqual(self.finish(c), b"")

    def test_listens_on_another_address(self):
        with tempfile.TemporaryDirectory() as d, printer_emulator.PrinterEmulator(d, host="127.0.0.2") as emu:
            with socket.create_connection(("127.0.0.2", emu.port), timeout=10) as c:
                c.sendall(b"there")
                c.shutdown(socket.SHUT_WR)
                c.settimeout(10)
                self.assertEqual(c.recv(1), b"")
            with self.assertRaises(OSError):
                socket.create_connection(("127.0.0.1", emu.port), timeout=2).close()
            self.assertEqual(emu.jobs(), [b"there"])

    def test_shared_printer_refuses_others_while_it_serves_one(self):
        with tempfile.TemporaryDirectory() as d, \
                printer_emulator.PrinterEmulator(d, status="ready", shared="refuse") as emu:
            first = socket.create_connection(("127.0.0.1", emu.port))
            try:
                self.assertEqual(self.ask(first, DLE_EOT[0]), 0x12)   # being served
                with self.assertRaises(ConnectionRefusedError):
                    socket.create_connection(("127.0.0.1", emu.port), timeout=5).close()
                first.sendall(b"first")
                self.assertEqual(self.finish(first), b"")
            finally:
                first.close()
            # Listening again once the first has ended.
            deadline = time.monotonic() + 10
            while True:
                try:
                    second = socket.create_connection(("127.0.0.1", emu.port), timeout=5)
                    break
                except ConnectionRefusedError:
                    self.assertLess(time.monotonic(), deadline, "the printer did not listen again")
                    time.sleep(0.02)
            with second:
                second.sendall(b"second")
                self.assertEqual(self.finish(second), b"")
            self.assertEqual(emu.wait_for_jobs(2, timeout=10), [b"first", b"second"])
        with self.assertRaises(ValueError):
            printer_emulator.PrinterEmulator(tempfile.gettempdir(), shared="sometimes")

class Images(unittest.TestCase):
    def setUp(self):
        self.dir = tempfile.TemporaryDirectory()
        self.body = b"\x89PNG\r\n\x1a\n" + bytes(range(200))
        Path(self.dir.name, "r.png").write_bytes(self.body)
        self.srv = ImageServer(self.dir.name, stall_seconds=5).start()

    def tearDown(self):
        self.srv.stop()
        self.dir.cleanup()

    def get(self, url, timeout=5):
        with urllib.request.urlopen(url, timeout=timeout) as r:
            return r.status, r.read()

    def test_serves_files_and_404_once(self):
        self.assertEqual(self.get(self.srv.url("r.png")), (200, self.body))
        with self.assertRaises(urllib.error.HTTPError) as e:
            self.get(self.srv.url("r.png", "404once"))
        self.assertEqual(e.exception.code, 404)
        self.assertEqual(self.get(self.srv.url("r.png", "404once")), (200, self.body))
        with self.assertRaises(urllib.error.HTTPError):
            self.get(self.srv.url("missing.png"))
        self.assertEqual(self.srv.requests[0]["path"], "/r.png")
        self.assertIn("User-Agent", self.srv.requests[0]["headers"])

    def test_503_once_and_redirect_to_a_url(self):
        with self.assertRaises(urllib.error.HTTPError) as e:
            self.get(self.srv.url("r.png", "503once"))
        self.assertEqual(e.exception.code, 503)
        self.assertEqual(self.get(self.srv.url("r.png", "503once")), (200, self.body))
        target = self.srv.url("r.png") + "?x=1&y=2"
        self.assertEqual(self.get(self.srv.url("r.png", "redirect_to", to=target)), (200, self.body))
        self.assertEqual([(r["path"], r["query"]) for r in self.srv.requests[-2:]],
                         [("/r.png", "fault=redirect_to&to=" + urllib.parse.quote(target, safe="")),
                          ("/r.png", "x=1&y=2")])

    def test_broken_transfers(self):
        import http.client
        with self.assertRaises((ConnectionError, http.client.RemoteDisconnected)):
            self.get(self.srv.url("r.png", "reset"))
        with self.assertRaises(http.client.IncompleteRead):
            self.get(self.srv.url("r.png", "truncated"))
        with self.assertRaises(TimeoutError):
            self.get(self.srv.url("r.png", "stall"), timeout=0.5)
        with urllib.request.urlopen(self.srv.url("r.png", "endless"), timeout=5) as r:
            self.assertEqual(r.read(len(self.body)), self.body)
            self.assertEqual(len(r.read(1 << 20)), 1 << 20)


@unittest.skipUnless(os.geteuid() == 0 and shutil.which("cupsd", path="/usr/sbin:/usr/bin:" + os.environ.get("PATH", "")),
                     "needs root and cupsd")
class HarnessCheck(unittest.TestCase):
    """The private scheduler end to end, printing with the CUPS command line."""

    def test_queues_deliver_raw_bytes_and_faults_reach_the_emulator(self):
        from harness import Harness
        with Harness({"Kitchen": {}, "Quầy": {}, "Flaky": {"close_after": 3, "faulty": 1}}) as h:
            self.assertEqual(sorted(h.cups_order), ["Flaky", "Kitchen", "Quầy"])
            payload = bytes(range(256))
            for name in ("Quầy", "Flaky"):
                r = subprocess.run(["lp", "-d", name, "-o", "raw", "-"], input=payload,
                                   env=h.env(), capture_output=True)
                self.assertEqual(r.returncode, 0, r.stderr)
            self.assertEqual(h.wait_for_jobs("Quầy", 1), [payload])
            self.assertEqual(h.wait_for_jobs("Flaky", 1)[0], payload[:3])
            self.assertEqual(h.jobs("Kitchen"), [])
            root = h.root
        self.assertFalse(root.exists())

    def test_queue_controls_and_a_printer_that_refuses_connections(self):
        from harness import Harness
        with Harness({"Bar": {}, "Dead": {"dead": True}}) as h:
            with self.assertRaises(ConnectionRefusedError):
                socket.create_connection(("127.0.0.1", h.queue("Dead").port), timeout=2).close()
            dead = h.submit("Dead", b"never")
            # Paused: the queue takes a job and keeps it; resumed, it prints it.
            h.pause("Bar")
            self.assertEqual(h.printer_state("Bar"), ("disabled", True))
            held = h.submit("Bar", b"later", title="image-print")
            self.assertEqual([(j["id"], j["state"], j["name"]) for j in h.queue_jobs("Bar")],
                             [(held, "pending", "image-print")])
            h.resume("Bar")
            self.assertEqual(h.wait_for_jobs("Bar", 1), [b"later"])
            # Rejecting: lp is refused.
            h.reject("Bar")
            self.assertEqual(h.printer_state("Bar")[1], False)
            with self.assertRaises(HarnessError):
                h.submit("Bar", b"refused")
            h.accept("Bar")
            self.assertEqual(h.printer_state("Bar"), ("idle", True))
            # Reasons as a backend reports them, and cleared again.
            h.set_reasons("Bar", ["media-jam", "cover-open-error"])
            lpstat = subprocess.run(["lpstat", "-l", "-p", "Bar"], env=h.env(), capture_output=True, text=True).stdout
            self.assertIn("Alerts: media-jam cover-open-error", lpstat)
            h.set_reasons("Bar", [])
            lpstat = subprocess.run(["lpstat", "-l", "-p", "Bar"], env=h.env(), capture_output=True, text=True).stdout
            self.assertIn("Alerts: none", lpstat)
            # The job for the refusing printer waits; cancel -a withdraws it.
            self.assertEqual([(j["id"], j["state"]) for j in h.queue_jobs("Dead")], [(dead, "processing")])
            h.cancel_all("Dead")
            self.assertEqual(h.queue_jobs("Dead"), [])
            self.assertEqual([j["state"] for j in h.queue_jobs("Dead", "all")], ["canceled"])
            # A queue added later, to an emulator of the test's own.
            with tempfile.TemporaryDirectory() as d, printer_emulator.PrinterEmulator(d) as emu:
                h.add_queue("Late", emu.port)
                h.submit("Late", b"added")
                self.assertEqual(emu.wait_for_jobs(1), [b"added"])


if __name__ == "__main__":
    unittest.main()
