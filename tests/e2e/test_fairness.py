#!/usr/bin/env python3
"""Fair connection slots against the real agent, in a network namespace of the test's own
(netns.py), where further addresses of 198.18.0.0/15 stand for more computers:

  - one computer on the shop's network (netns.LAN_ADDRESS) holds 2,500 idle connections
    and 600 that sent a request head with "Content-Length: 100" and no body; meanwhile
    the till's own calls (loopback GET /health and POST /print) each answer within one
    second, and another computer (netns.SECOND_ADDRESS) is served too;
  - twenty computers, each with its share of stalled bodies, cannot take the slots kept
    for loopback, and another computer that sends whole requests is still served within
    a second: the stalled connections of the computers holding the most give way to it;
  - with the slots of other computers full of idle connections, one more computer's call
    takes the slot of the connection idle the longest.

The agent accepts every connection and closes those refused a slot at once, so a hog
costs it neither a thread nor a slot per connection. Prints the figures: how fast the
connections were opened and closed by the agent, the calls' latencies, and the agent's
threads and descriptors while the connections were held.

    test_fairness.py --agent PATH/quelta-printer [unittest options]

Needs root (the namespace); port 9020 inside the namespace is the test's alone.
"""

from __future__ import annotations

import json
import os
import resource
import selectors
import socket
import subprocess
import sys
import time
import unittest
from pathlib import Path

HERE = Path(__file__).resolve().parent
sys.path.insert(0, str(HERE))

import netns  # noqa: E402
from agent import HOST, PORT, Agent, run_tests_with_agent  # noqa: E402

AGENT = None  # set from the command line
IDLE = 2500
STALLED = 600
PER_PEER = 16  # the agent's share for one address other than loopback
SHARED = 256 - 32  # the slots other computers may hold together (all less loopback's reserve)
ANSWER_WITHIN = 1.0  # seconds, for every probe
STALLED_HEAD = (b"POST /print HTTP/1.1\r\nHost: 198.18.0.1:9020\r\nContent-Type: application/json\r\n"
                b"Content-Length: 100\r\n\r\n")
# A printer slot this agent has not configured: answered at once, nothing is fetched.
SKIPPED_PRINT = {"printer_type": "payment", "image_url": "http://127.0.0.1:9/never-fetched.png"}


def raise_open_files(wanted):
    soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
    if hard != resource.RLIM_INFINITY and hard < wanted:
        hard = wanted  # root may raise the hard limit
    resource.setrlimit(resource.RLIMIT_NOFILE, (max(soft, wanted), hard))


def proc_field(pid, key):
    for line in Path(f"/proc/{pid}/status").read_text().splitlines():
        if line.startswith(key + ":"):
            return int(line.split()[1])
    raise KeyError(key)


def open_fds(pid):
    return len(os.listdir(f"/proc/{pid}/fd"))


def wait_closed(socks, at_least, timeout):
    """Waits until the agent has closed at least `at_least` of the connections (end of
    stream or reset seen) or `timeout` seconds pass; returns (closed, seconds)."""
    start = time.monotonic()
    sel = selectors.DefaultSelector()
    for s in socks:
        sel.register(s, selectors.EVENT_READ)
    closed = 0
    try:
        while closed < at_least and time.monotonic() - start < timeout:
            for key, _ in sel.select(timeout=0.5):
                try:
                    data = key.fileobj.recv(4096)
                except BlockingIOError:
                    continue
                except OSError:
                    data = b""
                if data:
                    raise AssertionError(f"the agent answered a connection refused a slot: {data[:200]!r}")
                sel.unregister(key.fileobj)
                closed += 1
    finally:
        sel.close()
    return closed, time.monotonic() - start


def is_closed(sock):
    """True when the agent has closed this non-blocking connection."""
    try:
        return sock.recv(1) == b""
    except BlockingIOError:
        return False
    except OSError:
        return True


class Hog:
    """The connections of one address, opened one after another and held until close()."""

    def __init__(self, source):
        self.source = source
        self.socks = []

    def open(self, count, head=b""):
        for _ in range(count):
            s = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
            self.socks.append(s)
            s.bind((self.source, 0))
            s.settimeout(10)
            s.connect((HOST, PORT))
            if head:
                s.sendall(head)
            s.setblocking(False)

    def wait_closed(self, at_least, timeout):
        return wait_closed(self.socks, at_least, timeout)

    def close(self):
        for s in self.socks:
            s.close()
        self.socks = []


def timed(call):
    start = time.monotonic()
    result = call()
    return result, time.monotonic() - start


class FairSlots(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        netns.need_namespace()
        raise_open_files(IDLE + STALLED + 1024)
        cls.agent = Agent(AGENT, config={"printers": {}}).start()

    @classmethod
    def tearDownClass(cls):
        cls.agent.stop()

    def probe(self, method, path, body=None, source=None):
        headers = {"Content-Type": "application/json"} if body is not None else {}
        (status, data), seconds = timed(lambda: self.agent.request(
            method, path, body=None if body is None else json.dumps(body), headers=headers, timeout=30,
            source=source))
        return status, json.loads(data), seconds

    def test_the_till_is_served_while_another_computer_hogs_connections(self):
        pid = self.agent.proc.pid
        threads_before, fds_before = proc_field(pid, "Threads"), open_fds(pid)
        hog = Hog(netns.LAN_ADDRESS)
        try:
            # Stalled bodies first: the address's share is in service, reading bodies that
            # never come; the idle connections after them find no share left.
            _, open_stalled = timed(lambda: hog.open(STALLED, STALLED_HEAD))
            _, open_idle = timed(lambda: hog.open(IDLE))
            total = IDLE + STALLED
            closed, close_wait = hog.wait_closed(total - PER_PEER, timeout=30)
            threads_held, fds_held = proc_field(pid, "Threads"), open_fds(pid)

            probes = {
                "loopback GET /health": self.probe("GET", "/health"),
                "loopback POST /print": self.probe("POST", "/print", SKIPPED_PRINT),
                "second computer GET /health": self.probe("GET", "/health", source=netns.SECOND_ADDRESS),
                "loopback GET /health again": self.probe("GET", "/health"),
                "loopback POST /print again": self.probe("POST", "/print", SKIPPED_PRINT),
            }
            # A further connection from the hog is closed at once, unanswered.
            late = Hog(netns.LAN_ADDRESS)
            try:
                late.open(1, b"GET /health HTTP/1.1\r\nHost: 198.18.0.1:9020\r\n\r\n")
                late_closed, late_wait = late.wait_closed(1, timeout=30)
            finally:
                late.close()

            print(f"\nopened {STALLED} stalled-body connections in {open_stalled:.2f} s and {IDLE} idle ones "
                  f"in {open_idle:.2f} s from {netns.LAN_ADDRESS}; the agent had closed {closed} of {total} "
                  f"{close_wait:.2f} s after the last connect ({total - closed} held open by it)", flush=True)
            print(f"agent threads {threads_before} -> {threads_held}, descriptors {fds_before} -> {fds_held} "
                  f"with the connections held", flush=True)
            for name, (status, answer, seconds) in probes.items():
                print(f"{name}: {status} in {seconds * 1000:.1f} ms", flush=True)
            print(f"one more connection from {netns.LAN_ADDRESS}: closed after {late_wait * 1000:.1f} ms", flush=True)

            self.assertGreaterEqual(closed, total - PER_PEER, "connections over the share stay open")
            self.assertEqual(late_closed, 1)
            for name, (status, answer, seconds) in probes.items():
                with self.subTest(name):
                    self.assertEqual(status, 200, answer)
                    self.assertLess(seconds, ANSWER_WITHIN)
            for name in ("loopback POST /print", "loopback POST /print again"):
                self.assertEqual(probes[name][1], {"outcome": "not_printed", "success": True, "skipped": True,
                                                   "reason": 'printer_type "payment" is not configured'})
            # One thread per connection in service, not per connection opened.
            self.assertLess(threads_held - threads_before, 4 * PER_PEER)
        finally:
            hog.close()
        self.assertTrue(self.agent.alive())

    def test_the_till_and_another_computer_are_served_while_many_computers_fill_the_shared_slots(self):
        # Twenty more computers of the test's namespace, each with its full share of
        # stalled bodies: 320 connections that want a slot, more than the 224 (256 less
        # the 32 kept for loopback) that other computers may hold together. Loopback keeps
        # its reserve; another computer's whole requests take the slots of stalled ones.
        hosts = [f"198.18.1.{i}" for i in range(1, 21)]
        for address in hosts:
            subprocess.run(["ip", "addr", "add", f"{address}/32", "dev", "lo"], check=True)
        hogs = [Hog(address) for address in hosts]
        try:
            _, opening = timed(lambda: [h.open(PER_PEER, STALLED_HEAD) for h in hogs])
            wanted = len(hosts) * PER_PEER
            refused = wanted - SHARED
            closed, close_wait = wait_closed([s for h in hogs for s in h.socks], refused, timeout=30)
            pid = self.agent.proc.pid
            threads = proc_field(pid, "Threads")
            held = [s for h in hogs for s in h.socks if not is_closed(s)]
            probes = {"loopback GET /health": self.probe("GET", "/health"),
                      "loopback POST /print": self.probe("POST", "/print", SKIPPED_PRINT),
                      "second computer GET /health": self.probe("GET", "/health", source=netns.SECOND_ADDRESS),
                      "second computer POST /print": self.probe("POST", "/print", SKIPPED_PRINT,
                                                                source=netns.SECOND_ADDRESS),
                      "second computer GET /health again": self.probe("GET", "/health",
                                                                      source=netns.SECOND_ADDRESS)}
            gave_way, _ = wait_closed(held, 1, timeout=5)
            print(f"\n{wanted} stalled-body connections from {len(hosts)} addresses opened in {opening:.2f} s; "
                  f"{closed} closed by the agent {close_wait:.2f} s later (expected {refused}); agent threads {threads}; "
                  f"stalled connections that gave way to the second computer: {gave_way}",
                  flush=True)
            for name, (status, answer, seconds) in probes.items():
                print(f"{name}: {status} in {seconds * 1000:.1f} ms", flush=True)
            self.assertGreaterEqual(closed, refused)
            self.assertGreaterEqual(gave_way, 1, "no stalled connection gave way to the second computer")
            self.assertGreaterEqual(threads, SHARED, "the shared slots were not all in service")
            for name, (status, answer, seconds) in probes.items():
                with self.subTest(name):
                    self.assertEqual(status, 200, answer)
                    self.assertLess(seconds, ANSWER_WITHIN)
        finally:
            for h in hogs:
                h.close()
            for address in hosts:
                subprocess.run(["ip", "addr", "del", f"{address}/32", "dev", "lo"], check=False)

    def test_an_idle_connection_gives_up_its_slot_to_another_computer(self):
        # Fourteen computers fill the slots other computers may hold with idle connections
        # (14 x 16 = 224); one more computer's call takes the slot of the connection idle
        # the longest, the very first one opened.
        hosts = [f"198.18.2.{i}" for i in range(1, 15)]
        for address in hosts:
            subprocess.run(["ip", "addr", "add", f"{address}/32", "dev", "lo"], check=True)
        hogs = [Hog(address) for address in hosts]
        try:
            # The agent accepts in the order connections were established, so all of these
            # hold their slots before the call below is accepted.
            for h in hogs:
                h.open(PER_PEER)
            status, _, seconds = self.probe("GET", "/health", source=netns.SECOND_ADDRESS)
            every = [s for h in hogs for s in h.socks]
            closed, _ = wait_closed(every, 1, timeout=30)
            first_closed = is_closed(every[0])
            print(f"\n{SHARED} idle connections from {len(hosts)} addresses; another computer's GET /health: "
                  f"{status} in {seconds * 1000:.1f} ms; idle connections closed for it: {closed}", flush=True)
            self.assertEqual(status, 200)
            self.assertLess(seconds, ANSWER_WITHIN)
            self.assertEqual(closed, 1)
            self.assertTrue(first_closed, "the connection idle the longest was not the one closed")
        finally:
            for h in hogs:
                h.close()
            for address in hosts:
                subprocess.run(["ip", "addr", "del", f"{address}/32", "dev", "lo"], check=False)


if __name__ == "__main__":
    netns.enter()
    run_tests_with_agent(globals(), "AGENT")
