#!/usr/bin/env python3
"""A bounded load run against the real agent, a private CUPS scheduler and printer
emulators:

  - GET /health for 10 s (--health-seconds) with wrk (32 connections): every answer a 200;
  - 500 print requests, 8 at a time, receipts and labels mixed: every answer correct,
    every job complete and byte-exact at its printer;
  - afterwards no temporary image file is left, and the agent's open file descriptors and
    resident memory are back near where they were after a warm-up.

Prints the requests per second, the p50/p99 latencies and the peak resident memory.

The print latency benchmark (class PrintLatency, ctest e2e_print_latency): POST /print of
the 576 x 2000 receipt (bench/make_bench_fixtures.py; a generated pattern without Pillow)
from the loopback image server to its bytes at a loopback printer emulator through CUPS,
one request at a time, 200 jobs (--latency-jobs) with the print confirmation on (the
default print_confirm_seconds 20) and then off (0), in one run. It prints p50 and p99 of
each. With the confirmation on it also gives the time from the printer's close (the job
complete at the printer) to the answer; with it off the test waits for each job itself,
polling CUPS every 2 ms, and gives CUPS's own times: from the answer (the job accepted)
and from the printer's close to the job completed. The difference of the two "printer
done" figures is what the confirmation adds of its own on top of CUPS.

The direct printing benchmark (class DirectLatency, ctest e2e_direct_latency): the same
receipt, 200 jobs (--latency-jobs) one at a time to a network printer reached directly
(tcp://, an emulator answering the status requests) and then through a CUPS queue with
the confirmation on, in one run: p50 and p99 from the request to the bytes complete at
the printer (its last byte; a direct job's status exchange after it comes on top) and
to the answer.

    test_load.py --agent PATH/quelta-printer [--prints N] [unittest options]     (Load: e2e_load)
    test_load.py --agent PATH/quelta-printer [--latency-jobs N] PrintLatency      (e2e_print_latency)
    test_load.py --agent PATH/quelta-printer [--latency-jobs N] DirectLatency     (e2e_direct_latency)

Needs root (the CUPS scheduler) and port 9020; run serially.
"""

from __future__ import annotations

import argparse
import http.client
import json
import os
import re
import shutil
import struct
import subprocess
import sys
import tempfile
import threading
import time
import unittest
from concurrent.futures import ThreadPoolExecutor
from pathlib import Path

HERE = Path(__file__).resolve().parent
sys.path.insert(0, str(HERE))
sys.path.insert(0, str(HERE.parent / "tools"))

from agent import Agent  # noqa: E402
from world import PrintWorld, need_root  # noqa: E402
from printer_emulator import PrinterEmulator  # noqa: E402
import stream_decode  # noqa: E402
from reference import png  # noqa: E402
from test_print import legacy_receipt, label_art, pattern  # noqa: E402

AGENT_BINARY = None  # set from the command line
PRINTS = 500
HEALTH_SECONDS = 10
PARALLEL = 8
OK = {"outcome": "printed", "success": True, "via": "cups"}
# Confirmation off: the spooler has the job, nobody saw the printer take it.
SENT = {"outcome": "may_print", "success": True, "via": "cups"}
RECEIPT = (384, 120)
LABEL = (400, 240)
LATENCY_JOBS = 200
BENCH = HERE.parent.parent / "bench"


def proc_status(pid):
    fields = {}
    for line in Path(f"/proc/{pid}/status").read_text().splitlines():
        key, _, value = line.partition(":")
        fields[key] = value.strip()
    return fields


def rss_kib(pid, key="VmRSS"):
    return int(proc_status(pid)[key].split()[0])


def open_fds(pid):
    return len(os.listdir(f"/proc/{pid}/fd"))


def percentile(values, p):
    s = sorted(values)
    return s[min(len(s) - 1, int(round(p / 100 * (len(s) - 1))))]


def parse_wrk(text):
    """Requests per second, p50 and p99 in ms, and error counts from wrk --latency."""
    def ms(v):
        n, unit = re.fullmatch(r"([\d.]+)(us|ms|s)", v).groups()
        return float(n) * {"us": 0.001, "ms": 1.0, "s": 1000.0}[unit]

    out = {"rps": float(re.search(r"Requests/sec:\s+([\d.]+)", text).group(1)),
           "p50": ms(re.search(r"^\s+50%\s+(\S+)", text, re.M).group(1)),
           "p99": ms(re.search(r"^\s+99%\s+(\S+)", text, re.M).group(1)),
           "requests": int(re.search(r"(\d+) requests in", text).group(1))}
    m = re.search(r"Non-2xx or 3xx responses: (\d+)", text)
    out["non2xx"] = int(m.group(1)) if m else 0
    m = re.search(r"Socket errors: connect (\d+), read (\d+), write (\d+), timeout (\d+)", text)
    out["socket_errors"] = sum(int(g) for g in m.groups()) if m else 0
    return out


class Load(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        need_root()

        def fixtures(folder):
            (folder / "receipt.png").write_bytes(png(*RECEIPT, pattern))
            (folder / "label.png").write_bytes(png(*LABEL, label_art))

        cls.world = PrintWorld(["Receipt", "Labels"], fixtures, lambda w: Agent(
            AGENT_BINARY, env=w.harness.env(), extra_env={"TMPDIR": str(w.tmp)}, config={
                "printers": {"kitchen": {"printer_name": "Receipt", "paper_size": "K80"},
                             "label": {"printer_name": "Labels", "paper_size": "50x30"}}}).start()).start()
        w = cls.world
        cls.fixtures, cls.tmp, cls.images, cls.harness, cls.agent = w.fixtures, w.tmp, w.images, w.harness, w.agent

    @classmethod
    def tearDownClass(cls):
        cls.world.stop()

    def request(self, k):
        if k % 2 == 0:
            body = {"printer_type": "kitchen", "image_url": self.images.url("receipt.png"), "order_id": f"L-{k}"}
        else:
            body = {"printer_type": "label", "image_url": self.images.url("label.png"), "order_id": f"L-{k}"}
        t0 = time.monotonic()
        status, data = self.agent.request("POST", "/print", json.dumps(body), {"Content-Type": "application/json"},
                                          timeout=120)
        return status, json.loads(data), time.monotonic() - t0

    def test_load(self):
        pid = self.agent.proc.pid
        # Warm-up: one job of each kind, whose streams are the reference for the rest.
        for k in (0, 1):
            status, answer, _ = self.request(k)
            self.assertEqual((status, answer), (200, OK))
        receipt = self.harness.wait_for_jobs("Receipt", 1, timeout=60)[0]
        label = self.harness.wait_for_jobs("Labels", 1, timeout=60)[0]
        self.assertEqual(receipt, legacy_receipt(*RECEIPT, pattern))
        self.assertEqual(len(stream_decode.decode(label).images()), 1)
        time.sleep(1)
        fds0, rss0 = open_fds(pid), rss_kib(pid)

        # GET /health with wrk.
        wrk = shutil.which("wrk")
        if wrk is None:
            print("\nwrk is not installed: the /health run is left out", file=sys.stderr)
        else:
            r = subprocess.run([wrk, "-t2", "-c32", f"-d{HEALTH_SECONDS}s", "--latency",
                                "http://127.0.0.1:9020/health"],
                               capture_output=True, text=True, timeout=HEALTH_SECONDS + 60)
            self.assertEqual(r.returncode, 0, r.stderr)
            w = parse_wrk(r.stdout)
            print(f"\nGET /health: {w['rps']:.0f} requests/s, p50 {w['p50']:.2f} ms, p99 {w['p99']:.2f} ms, "
                  f"{w['requests']} requests", file=sys.stderr)
            self.assertGreater(w["requests"], 0)
            self.assertEqual((w["non2xx"], w["socket_errors"]), (0, 0), r.stdout)

        # The print load, 8 at a time.
        peak = [rss_kib(pid)]
        done = threading.Event()

        def sample():
            while not done.wait(0.05):
                try:
                    peak.append(rss_kib(pid))
                except (OSError, KeyError):
                    return

        sampler = threading.Thread(target=sample)
        sampler.start()
        t0 = time.monotonic()
        with ThreadPoolExecutor(PARALLEL) as pool:
            results = list(pool.map(self.request, range(2, PRINTS + 2)))
        elapsed = time.monotonic() - t0
        done.set()
        sampler.join()
        wrong = [(k, s, a) for k, (s, a, _) in enumerate(results, 2) if (s, a) != (200, OK)]
        self.assertEqual(wrong[:5], [], f"{len(wrong)} wrong answers")
        lat = [r[2] * 1000 for r in results]
        print(f"POST /print x{PRINTS} ({PARALLEL} at a time): {PRINTS / elapsed:.1f} requests/s, "
              f"p50 {percentile(lat, 50):.0f} ms, p99 {percentile(lat, 99):.0f} ms", file=sys.stderr)

        receipts = self.harness.wait_for_jobs("Receipt", 1 + PRINTS // 2, timeout=600)
        labels = self.harness.wait_for_jobs("Labels", 1 + PRINTS // 2, timeout=600)
        self.assertEqual(len(receipts), 1 + PRINTS // 2)
        self.assertEqual(len(labels), 1 + PRINTS // 2)
        self.assertTrue(all(j == receipt for j in receipts), "a receipt job differs")
        self.assertTrue(all(j == label for j in labels), "a label job differs")

        self.assertEqual(sorted(p.name for p in self.tmp.iterdir()), [], "files left in the temporary folder")
        time.sleep(2)
        fds1, rss1, hwm = open_fds(pid), rss_kib(pid), rss_kib(pid, "VmHWM")
        print(f"open files {fds0} -> {fds1}; resident memory {rss0 // 1024} MiB -> {rss1 // 1024} MiB, "
              f"peak {max(max(peak), hwm) // 1024} MiB", file=sys.stderr)
        self.assertLessEqual(fds1, fds0 + 4, "file descriptors leak")
        # The allocator keeps some freed memory; a leak per request would add far more.
        # AddressSanitizer holds freed memory in quarantine on purpose, so there the leak
        # check at the agent's exit takes the place of this one.
        if "ASAN_OPTIONS" not in os.environ:
            self.assertLessEqual(rss1, max(rss0 * 2, rss0 + 64 * 1024), "resident memory did not come back down")
        self.assertTrue(self.agent.alive())


def write_long_receipt(folder):
    """The 576 x 2000 receipt of the conversion benchmark (text drawn with Pillow), or a
    dot pattern of the same size where Pillow is missing."""
    try:
        sys.path.insert(0, str(BENCH))
        import make_bench_fixtures
        make_bench_fixtures.receipt(576, 2000, 1, "RGB").save(folder / "receipt_576x2000.png")
    except ImportError:
        (folder / "receipt_576x2000.png").write_bytes(png(576, 2000, pattern))


class PendingJobs:
    """How many not-completed jobs a CUPS queue holds, by IPP Get-Jobs on one kept-alive
    connection: cheap enough to poll every few milliseconds."""

    def __init__(self, server, queue):
        host, port = server.rsplit(":", 1)
        self.conn = http.client.HTTPConnection(host, int(port), timeout=10)
        self.path = f"/printers/{queue}"
        uri = f"ipp://{server}{self.path}".encode()
        attrs = [(0x47, b"attributes-charset", b"utf-8"), (0x48, b"attributes-natural-language", b"en"),
                 (0x45, b"printer-uri", uri), (0x44, b"which-jobs", b"not-completed"),
                 (0x44, b"requested-attributes", b"job-id")]
        body = b"\x02\x00" + struct.pack(">HI", 0x000A, 1) + b"\x01"
        for tag, name, value in attrs:
            body += struct.pack(">BH", tag, len(name)) + name + struct.pack(">H", len(value)) + value
        self.request = body + b"\x03"

    def count(self):
        self.conn.request("POST", self.path, self.request, {"Content-Type": "application/ipp"})
        data = self.conn.getresponse().read()
        if struct.unpack(">H", data[2:4])[0] >= 0x0400:
            raise RuntimeError(f"Get-Jobs failed: status 0x{struct.unpack('>H', data[2:4])[0]:04x}")
        found, i = 0, 8
        while i < len(data):
            tag = data[i]
            i += 1
            if tag < 0x10:
                if tag == 0x03:
                    break
                continue
            n = struct.unpack(">H", data[i:i + 2])[0]
            name = data[i + 2:i + 2 + n]
            i += 2 + n
            v = struct.unpack(">H", data[i:i + 2])[0]
            i += 2 + v
            found += name == b"job-id"
        return found

    def close(self):
        self.conn.close()


class PrintLatency(unittest.TestCase):
    """p50 and p99 of POST /print, one at a time, with the confirmation on and off."""

    @classmethod
    def setUpClass(cls):
        need_root()
        cls.emu_dir = Path(tempfile.mkdtemp(prefix="quelta-bench-printer-"))
        cls.emu = PrinterEmulator(cls.emu_dir, idle=1800, max_time=3600).start()
        try:
            cls.world = PrintWorld({"Receipt": {"port": cls.emu.port}}, write_long_receipt, lambda w: Agent(
                AGENT_BINARY, env=w.harness.env(), extra_env={"TMPDIR": str(w.tmp)}, config={
                    "printers": {"kitchen": {"printer_name": "Receipt", "paper_size": "K80"}}}).start()).start()
        except BaseException:
            cls.emu.stop()
            shutil.rmtree(cls.emu_dir, ignore_errors=True)
            raise
        cls.agent, cls.images, cls.harness = cls.world.agent, cls.world.images, cls.world.harness

    @classmethod
    def tearDownClass(cls):
        try:
            cls.world.stop()
        finally:
            cls.emu.stop()
            shutil.rmtree(cls.emu_dir, ignore_errors=True)

    def one(self, confirm):
        body = json.dumps({"printer_type": "kitchen", "image_url": self.images.url("receipt_576x2000.png"),
                           "bill_migration_state": "migrated"})
        t0 = time.monotonic()
        status, data = self.agent.request("POST", "/print", body, {"Content-Type": "application/json"}, timeout=120)
        t1 = time.monotonic()
        self.assertEqual((status, json.loads(data)), (200, OK if confirm else SENT))
        return t0, t1

    def run_jobs(self, confirm, count):
        """`count` jobs one after the other: [(sent, answered, completed at CUPS)], and how
        many jobs the printer had before. Without the confirmation the test itself waits,
        polling CUPS every 2 ms, until the job is completed before it sends the next one."""
        self.agent.configure({"printers": {"kitchen": {"printer_name": "Receipt"}}, "print_confirm_seconds": confirm})
        done = len(self.emu.job_files())
        pending = PendingJobs(self.harness.cups_server, "Receipt")
        times = []
        try:
            for _ in range(count):
                t0, t1 = self.one(confirm)
                completed = None
                if not confirm:
                    while pending.count():
                        time.sleep(0.002)
                    completed = time.monotonic()
                times.append((t0, t1, completed))
        finally:
            pending.close()
        # Every job arrives, whole and alike (with the confirmation off they may still be
        # on their way when the last answer comes).
        jobs = self.emu.wait_for_jobs(done + count, timeout=600)[done:]
        self.assertEqual(len(jobs), count)
        self.assertTrue(all(j == jobs[0] for j in jobs), "a receipt differs")
        self.assertEqual(len(self.harness.queue_jobs("Receipt")), 0)
        return times, done

    def test_print_latency_with_and_without_confirmation(self):
        warm, _ = self.run_jobs(20, 3)
        receipt = self.emu.jobs()[0]
        self.assertGreater(len(receipt), 576 // 8 * 2000)
        rasters = stream_decode.decode(receipt).all("raster")
        self.assertEqual((sum(r.height for r in rasters), rasters[0].width_bytes), (2000, 72))
        figures = {}
        for confirm in (20, 0):
            times, done = self.run_jobs(confirm, LATENCY_JOBS)
            stored = self.emu.stored_at[done:done + LATENCY_JOBS]
            lat = [(t1 - t0) * 1000 for t0, t1, _ in times]
            figures[confirm] = (percentile(lat, 50), percentile(lat, 99))
            line = (f"POST /print 576x2000 x{LATENCY_JOBS}, print_confirm_seconds {confirm}: "
                    f"p50 {figures[confirm][0]:.0f} ms, p99 {figures[confirm][1]:.0f} ms")
            if confirm:
                # From the job complete at the printer to the agent's answer.
                after = [(t1 - at) * 1000 for (_, t1, _), at in zip(times, stored)]
                line += (f"\n  printer done -> confirmed answer: p50 {percentile(after, 50):.0f} ms, "
                         f"p99 {percentile(after, 99):.0f} ms")
            else:
                # CUPS on its own: from the accepted job (the answer) and from the printer's
                # close to the job completed at CUPS, as a poller every 2 ms sees it.
                cups = [(c - t1) * 1000 for _, t1, c in times]
                after = [(c - at) * 1000 for (_, _, c), at in zip(times, stored)]
                line += (f"\n  CUPS alone: answer -> completed p50 {percentile(cups, 50):.0f} ms, "
                         f"p99 {percentile(cups, 99):.0f} ms; printer done -> completed "
                         f"p50 {percentile(after, 50):.0f} ms, p99 {percentile(after, 99):.0f} ms")
            print("\n" + line, file=sys.stderr)
        # Confirmed answers wait for the printer, so they cannot come sooner than the others.
        self.assertGreaterEqual(figures[20][0], figures[0][0])
        self.assertTrue(self.agent.alive())



class DirectLatency(unittest.TestCase):
    """p50 and p99 of POST /print of the 576 x 2000 receipt, one request at a time, to a
    network printer reached directly (tcp://) and to the same kind of printer through a
    CUPS queue, in one run."""

    @classmethod
    def setUpClass(cls):
        need_root()
        cls.emu_dir = Path(tempfile.mkdtemp(prefix="quelta-bench-direct-"))
        cls.emus = []
        try:
            cls.queued = PrinterEmulator(cls.emu_dir / "cups", idle=1800, max_time=3600).start()
            cls.emus.append(cls.queued)
            cls.direct = PrinterEmulator(cls.emu_dir / "direct", status="ready", idle=1800, max_time=3600).start()
            cls.emus.append(cls.direct)
            printers = {"kitchen": {"printer_name": "Receipt", "paper_size": "K80"},
                        "payment": {"printer_name": f"tcp://127.0.0.1:{cls.direct.port}", "paper_size": "K80"}}
            cls.world = PrintWorld({"Receipt": {"port": cls.queued.port}}, write_long_receipt, lambda w: Agent(
                AGENT_BINARY, env=w.harness.env(), extra_env={"TMPDIR": str(w.tmp)},
                config={"printers": printers}).start()).start()
        except BaseException:
            cls.stop_emulators()
            raise
        cls.agent, cls.images = cls.world.agent, cls.world.images

    @classmethod
    def stop_emulators(cls):
        for emu in cls.emus:
            emu.stop()
        shutil.rmtree(cls.emu_dir, ignore_errors=True)

    @classmethod
    def tearDownClass(cls):
        try:
            cls.world.stop()
        finally:
            cls.stop_emulators()

    def run_jobs(self, slot, emu, count):
        """`count` jobs one after the other to the slot's printer: the milliseconds from
        each request to its answer and to the job's last byte at the printer."""
        body = json.dumps({"printer_type": slot, "image_url": self.images.url("receipt_576x2000.png"),
                           "bill_migration_state": "migrated"})
        done = len(emu.job_files())
        sent = []
        answered = []
        for _ in range(count):
            t0 = time.monotonic()
            status, data = self.agent.request("POST", "/print", body, {"Content-Type": "application/json"},
                                              timeout=120)
            answered.append((time.monotonic() - t0) * 1000)
            self.assertEqual(status, 200, data)
            sent.append(t0)
        jobs = emu.wait_for_jobs(done + count, timeout=600)[done:]
        self.assertEqual(len(jobs), count)
        self.assertTrue(all(j == jobs[0] for j in jobs), "a receipt differs")
        stored = [(at - t0) * 1000 for t0, at in zip(sent, emu.received_at[done:done + count])]
        return answered, stored, jobs[0]

    def test_direct_and_through_cups(self):
        # Warm-up; the two printers get the same bytes.
        _, _, queued = self.run_jobs("kitchen", self.queued, 3)
        _, _, direct = self.run_jobs("payment", self.direct, 3)
        self.assertEqual(direct, queued)
        rasters = stream_decode.decode(direct).all("raster")
        self.assertEqual((sum(r.height for r in rasters), rasters[0].width_bytes), (2000, 72))
        for label, slot, emu in (("direct tcp://", "payment", self.direct), ("through CUPS", "kitchen", self.queued)):
            answered, stored, _ = self.run_jobs(slot, emu, LATENCY_JOBS)
            print(f"\nPOST /print 576x2000 x{LATENCY_JOBS}, {label}: request -> last byte at the printer "
                  f"p50 {percentile(stored, 50):.0f} ms, p99 {percentile(stored, 99):.0f} ms; "
                  f"request -> answer p50 {percentile(answered, 50):.0f} ms, p99 {percentile(answered, 99):.0f} ms",
                  file=sys.stderr)
        self.assertTrue(self.agent.alive())

def main():
    global AGENT_BINARY, PRINTS, HEALTH_SECONDS, LATENCY_JOBS
    ap = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    ap.add_argument("--agent", required=True, help="path of the quelta-printer program")
    ap.add_argument("--prints", type=int, default=PRINTS, help="number of print requests (even)")
    ap.add_argument("--health-seconds", type=int, default=HEALTH_SECONDS, help="length of the /health run")
    ap.add_argument("--latency-jobs", type=int, default=LATENCY_JOBS, help="jobs per setting of the latency run")
    args, rest = ap.parse_known_args()
    AGENT_BINARY = args.agent
    LATENCY_JOBS = args.latency_jobs
    PRINTS = args.prints
    HEALTH_SECONDS = args.health_seconds
    result = unittest.main(argv=[sys.argv[0]] + rest, verbosity=2, exit=False).result
    sys.exit(0 if result.wasSuccessful() else 1)


if __name__ == "__main__":
    main()
