#!/usr/bin/env python3
"""A network of the test's own: the test program runs in a new network namespace
(`unshare -n`) in which loopback is up and a second address from 198.18.0.0/15 (the range
reserved for benchmarking) stands for another computer on the shop's network.

    import netns
    netns.enter()              # first thing in main(): re-runs the program inside
    ... Agent(...).start()     # port 9020 of this namespace is the test's alone
    agent.request("GET", "/logs", source=netns.LAN_ADDRESS)   # a call "from the LAN"

The address sits on one end of a veth pair whose ends are both in this namespace, or on
loopback where the kernel has no veth; either way every packet stays inside the
namespace, which ends with the test program. A connection bound to LAN_ADDRESS reaches
the agent with that address as its peer, not a loopback one.
"""

from __future__ import annotations

import os
import subprocess
import sys
import unittest

LAN_ADDRESS = "198.18.0.2"  # "another computer"
SECOND_ADDRESS = "198.18.0.3"  # a further one (a server on the network, for example)
_MARK = "QUELTA_TEST_NETNS"


def _run(*cmd):
    return subprocess.run(list(cmd), stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL).returncode == 0


def _setup():
    if not _run("ip", "link", "set", "lo", "up"):
        raise RuntimeError("cannot bring loopback up in the test's network namespace")
    device = "lo"
    if _run("ip", "link", "add", "qlan0", "type", "veth", "peer", "name", "qlan1"):
        if _run("ip", "link", "set", "qlan0", "up") and _run("ip", "link", "set", "qlan1", "up"):
            device = "qlan0"
    for address in (LAN_ADDRESS, SECOND_ADDRESS):
        if not _run("ip", "addr", "add", f"{address}/32", "dev", device):
            raise RuntimeError(f"cannot add {address} in the test's network namespace")


def enter():
    """Re-runs this program in a network namespace of its own (and returns there, set up);
    ends the process with the inner run's status. Skips the whole program when namespaces
    are not available (not root)."""
    if os.environ.get(_MARK) == "1":
        _setup()
        return
    if os.geteuid() != 0:
        print("SKIPPED: a network namespace of the test's own needs root", file=sys.stderr)
        sys.exit(0)
    env = dict(os.environ, **{_MARK: "1"})
    rc = subprocess.run(["unshare", "-n", "--", sys.executable, *sys.argv], env=env).returncode
    sys.exit(rc)


def need_namespace():
    """For a test class: skip unless running inside the test's network namespace."""
    if os.environ.get(_MARK) != "1":
        raise unittest.SkipTest("needs the test's own network namespace (netns.enter())")
