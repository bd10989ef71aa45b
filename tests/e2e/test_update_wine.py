#!/usr/bin/env python3
"""End-to-end test of the self-update of the Windows build, run under wine: the service
form of an "old" build (2.2.5) installs a "new" build (2.3.0) from a loopback release
server, ends itself with status 0, and this script, standing in for the service manager,
starts the program file again, as NSSM does after an exit.

    test_update_wine.py --agent OLD.exe --new-agent NEW.exe --release-tool make-release.sh
                        --ota-port 18931 --wine /usr/lib/wine/wine64 [unittest options]

The script runs natively; only the agent runs under wine. Needs port 9020 and the
release port; run serially.
"""

from __future__ import annotations

import argparse
import json
import os
import sys
import time
import unittest
from pathlib import Path

HERE = Path(__file__).resolve().parent
sys.path.insert(0, str(HERE))

from update_support import ReleaseCase, UpdateAgent, sha256_file  # noqa: E402

ARGS = None
OLD_VERSION = "2.2.5"
NEW_VERSION = "2.3.0"
PLATFORM = "windows"


def compact(obj):
    return json.dumps(obj, separators=(",", ":")).encode()


class ServiceManager:
    """Starts the program file in the service form and starts it again whenever it ends
    with status 0, until told to stop; records every exit status."""

    def __init__(self, agent):
        self.agent = agent
        self.exits = []

    def start(self):
        self.agent.start()

    def await_exit_and_relaunch(self, timeout):
        """Waits for the running process to end; relaunches it after a clean exit.
        The exit status (None when it did not end in time)."""
        rc = self.agent.wait_exit(timeout)
        if rc is None:
            return None
        self.exits.append(rc)
        self.agent.stop()  # collects the output file
        if rc == 0:
            self.agent.start()
        return rc


class WineUpdateTest(ReleaseCase):
    new_version = NEW_VERSION
    platform = PLATFORM
    binary = "QueltaPrinter.exe"
    prefix = "quelta-e2e-wine-releases-"

    def setUp(self):
        super().setUp()
        env = dict(os.environ, WINEDEBUG="-all")
        self.agent = UpdateAgent(ARGS.agent, wine=ARGS.wine, env=env, config={"auto_update": False},
                                 start_timeout=90)
        self.sm = ServiceManager(self.agent)

    def tearDown(self):
        if self.failed() and self.agent.dir is not None:
            sys.stderr.write(f"--- agent log ---\n{self.agent.log_text()}\n"
                             f"--- agent output ---\n{self.agent.output()[-3000:]}\n")
        self.agent.remove()

    def test_apply_exits_and_the_new_build_comes_back(self):
        a = self.agent
        self.sm.start()
        self.assertEqual(a.get_json("/version")[1]["build"], OLD_VERSION)
        old_digest = sha256_file(a.exe)

        status, raw, _ = a.request_json("GET", "/update/check")
        self.assertEqual((status, raw), (200, compact({"available": True, "current": OLD_VERSION,
                                                        "latest": NEW_VERSION, "restart_pending": False,
                                                        "success": True})))
        # A release whose file does not match its digest is refused; the program stays.
        wrong = "0" * 64
        (self.release.folder / "version.json").write_text(json.dumps(dict(self.release.manifest, sha256=wrong)))
        status, _, body = a.request_json("POST", "/update/apply")
        self.assertEqual(status, 500)
        self.assertEqual(body["error"], f"download/verify: sha256 mismatch: want {wrong} got {self.release.sha256}")
        self.assertEqual([n for n in a.files() if n.startswith(a.exe.name + ".")], [])
        self.assertEqual(sha256_file(a.exe), old_digest)
        self.assertTrue(a.alive())
        self.release.restore_manifest()
        self.server.reset()

        status, raw, _ = a.request_json("POST", "/update/apply")
        answered = time.monotonic()
        self.assertEqual((status, raw), (200, compact({"latest": NEW_VERSION, "restarted": True,
                                                        "success": True, "updated": True})))

        # The service form ends by itself with status 0 shortly after the answer.
        rc = self.agent.wait_exit(timeout=30)
        sys.stderr.write(f"the old build ended {time.monotonic() - answered:.2f} s after its answer\n")
        rc = self.sm.await_exit_and_relaunch(timeout=1)
        self.assertEqual(rc, 0, "the old build did not end with status 0 after the apply")
        first_run = [l for l in a.log_lines() if l.startswith(("OTA_", "RESTART"))]
        self.assertEqual(first_run, [f"OTA_UPDATING: {OLD_VERSION} -> {NEW_VERSION}",
                                     f"OTA_ERROR: manual apply: {body['error']}",
                                     f"OTA_UPDATING: {OLD_VERSION} -> {NEW_VERSION}",
                                     f"OTA_OK: updated to {NEW_VERSION}; restarting service",
                                     "RESTART: self-exit; service manager will relaunch",
                                     f"OTA_CHECK: removed stale {a.exe.name}.old"])
        self.assertEqual(self.server.count(self.release.binary_path), 1)

        # The service manager started the program file again: it is the new build, and its
        # start removed the file the old process ran from.
        self.assertEqual(a.get_json("/version")[1]["build"], NEW_VERSION)
        self.assertEqual(sha256_file(a.exe), self.release.sha256)
        self.assertNotEqual(sha256_file(a.exe), old_digest)
        self.assertEqual([n for n in a.files() if n.startswith(a.exe.name + ".")], [])
        status, raw, _ = a.request_json("GET", "/update/check")
        self.assertEqual((status, raw), (200, compact({"available": False, "current": NEW_VERSION,
                                                        "latest": NEW_VERSION, "restart_pending": False,
                                                        "success": True})))

        # POST /restart in the service form: answered, then the same clean exit and return.
        status, raw, _ = a.request_json("POST", "/restart")
        self.assertEqual((status, raw), (200, compact({"success": True})))
        self.assertEqual(self.sm.await_exit_and_relaunch(timeout=30), 0)
        self.assertEqual(a.get_json("/version")[1]["build"], NEW_VERSION)
        self.assertEqual(self.sm.exits, [0, 0])
        self.assertEqual(sum(1 for l in a.log_lines() if l == "RESTART: self-exit; service manager will relaunch"),
                         2)


def main():
    global ARGS
    ap = argparse.ArgumentParser()
    ap.add_argument("--agent", required=True)
    ap.add_argument("--new-agent", required=True)
    ap.add_argument("--release-tool", required=True)
    ap.add_argument("--ota-port", type=int, required=True)
    ap.add_argument("--wine", default="/usr/lib/wine/wine64")
    ARGS, rest = ap.parse_known_args()
    ReleaseCase.args = ARGS
    unittest.main(argv=[sys.argv[0]] + rest, verbosity=2)


if __name__ == "__main__":
    main()
