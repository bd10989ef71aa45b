#!/usr/bin/env python3
"""End-to-end tests of restart and self-update on Linux: an "old" agent build (2.2.5)
whose release folder is a loopback release server, and a "new" build (2.3.0) that the
release tool lays out as a release at test time.

    test_update.py --agent OLD --new-agent NEW --release-tool scripts/make-release.sh
                   --ota-port 18931 [--signed-agent S --release-key key.pem] [unittest options]

Needs port 9020 and the release port; run serially.
"""

from __future__ import annotations

import argparse
import json
import os
import shutil
import subprocess
import sys
import threading
import time
import unittest
from pathlib import Path

HERE = Path(__file__).resolve().parent
sys.path.insert(0, str(HERE))

from update_support import (ReleaseCase, UpdateAgent, make_release, sha256_file,  # noqa: E402
                            wait_for)

ARGS = None  # set from the command line
OLD_VERSION = "2.2.5"
NEW_VERSION = "2.3.0"
PLATFORM = "linux"


def compact(obj):
    return json.dumps(obj, separators=(",", ":")).encode()


class UpdateTestBase(ReleaseCase):
    agent_binary = None  # the old build, set by subclasses when it differs
    new_version = NEW_VERSION
    platform = PLATFORM

    def setUp(self):
        super().setUp()
        self.agents = []

    def tearDown(self):
        for a in self.agents:
            if self.failed():
                sys.stderr.write(f"--- agent log ({a.dir}) ---\n{a.log_text() if a.dir else ''}\n"
                                 f"--- agent output ---\n{a.output()[-3000:]}\n")
            a.remove()

    def start_agent(self, binary=None, **config):
        a = UpdateAgent(binary or self.agent_binary or ARGS.agent, config=config)
        self.agents.append(a)
        return a.start()

    def assert_untouched(self, agent, original_digest):
        """The running program file is as it was and nothing was left beside it."""
        self.assertEqual(sha256_file(agent.exe), original_digest)
        leftovers = [n for n in agent.files() if n.startswith(agent.exe.name + ".")]
        self.assertEqual(leftovers, [], "files beside the program")
        self.assertTrue(agent.alive())
        self.assertEqual(agent.get_json("/version")[1]["build"], OLD_VERSION)

    def check_answer(self, agent):
        return agent.request_json("GET", "/update/check")

    def apply(self, agent):
        return agent.request_json("POST", "/update/apply")


class UpdateFlowTest(UpdateTestBase):
    def test_check_apply_pending_and_next_start(self):
        a = self.start_agent()
        old_digest = sha256_file(a.exe)

        status, raw, _ = self.check_answer(a)
        self.assertEqual(status, 200)
        self.assertEqual(raw, compact({"available": True, "current": OLD_VERSION, "latest": NEW_VERSION,
                                       "restart_pending": False, "success": True}))

        mark = a.log_mark()
        status, raw, _ = self.apply(a)
        self.assertEqual((status, raw), (200, compact({"latest": NEW_VERSION, "restarted": False,
                                                        "success": True, "updated": True})))
        # The new release lies at the program path, the running file at the first spare name.
        self.assertEqual(sha256_file(a.exe), self.release.sha256)
        self.assertTrue(os.access(a.exe, os.X_OK))
        self.assertEqual(sha256_file(str(a.exe) + ".old"), old_digest)
        self.assertFalse(Path(str(a.exe) + ".new").exists())
        ota = a.lines_since(mark, "OTA_")
        self.assertEqual(ota, [f"OTA_UPDATING: {OLD_VERSION} -> {NEW_VERSION}",
                               f"OTA_OK: updated to {NEW_VERSION}; restart required "
                               f"(no service manager on {PLATFORM})"])
        self.assertEqual(self.server.count(self.release.binary_path), 1)
        # Linux has no service manager: the old release keeps running.
        self.assertTrue(a.alive())
        self.assertEqual(a.get_json("/version")[1]["build"], OLD_VERSION)

        # Restart pending: both endpoints answer without asking the release server.
        before = self.server.count()
        self.assertEqual(self.check_answer(a)[:2], (200, compact(
            {"available": False, "current": OLD_VERSION, "restart_pending": True, "success": True})))
        self.assertEqual(self.apply(a)[:2], (200, compact(
            {"restart_pending": True, "success": True, "updated": False})))
        self.assertEqual(self.server.count(), before)
        self.assertEqual(sha256_file(a.exe), self.release.sha256)

        # Next start from the same folder runs the new file and removes the spare files of
        # earlier swaps, and only those.
        a.stop()
        spare3 = Path(str(a.exe) + ".old3")
        spare3.write_bytes(b"left by an earlier swap")
        others = ["config.json.old", "QueltaPrinter.log.old", "quelta-printer-ot.old", "notes.old.txt"]
        for name in others:
            (a.dir / name).write_text("keep me")
        mark = a.log_mark()
        a.start()
        self.assertEqual(a.get_json("/version")[1]["build"], NEW_VERSION)
        removed = sorted(a.lines_since(mark, "OTA_CHECK: removed stale "))
        self.assertEqual(removed, [f"OTA_CHECK: removed stale {a.exe.name}.old",
                                   f"OTA_CHECK: removed stale {a.exe.name}.old3"])
        self.assertFalse(Path(str(a.exe) + ".old").exists())
        self.assertFalse(spare3.exists())
        for name in others:
            self.assertTrue((a.dir / name).exists(), name)
        # The new build finds nothing newer than itself.
        self.assertEqual(self.check_answer(a)[:2], (200, compact(
            {"available": False, "current": NEW_VERSION, "latest": NEW_VERSION, "restart_pending": False,
             "success": True})))
        self.assertEqual(self.apply(a)[:2], (200, compact(
            {"current": NEW_VERSION, "latest": NEW_VERSION, "success": True, "updated": False})))

    def test_wrong_digest_is_refused(self):
        a = self.start_agent()
        old_digest = sha256_file(a.exe)
        wrong = "ab" * 32
        self.release.write_manifest(sha256=wrong.upper())
        mark = a.log_mark()
        status, _, body = self.apply(a)
        self.assertEqual(status, 500)
        self.assertEqual(body["success"], False)
        self.assertEqual(body["error"], f"download/verify: sha256 mismatch: want {wrong.upper()} "
                                        f"got {self.release.sha256}")
        self.assertEqual(a.lines_since(mark, "OTA_ERROR: "), [f"OTA_ERROR: manual apply: {body['error']}"])
        self.assert_untouched(a, old_digest)
        # Nothing is pending: the next apply of a correct manifest installs the release.
        self.release.restore_manifest()
        self.assertEqual(self.check_answer(a)[2]["restart_pending"], False)
        status, _, body = self.apply(a)
        self.assertEqual((status, body["updated"]), (200, True))
        self.assertEqual(sha256_file(a.exe), self.release.sha256)

    def test_second_apply_waits_for_the_first(self):
        a = self.start_agent()
        # Hold the program file back so the second apply arrives while the first downloads.
        self.server.control("stall", path=self.release.binary_path, seconds=3, times=1)
        answers = {}

        def first():
            answers["first"] = self.apply(a)

        t = threading.Thread(target=first)
        t.start()
        self.assertTrue(wait_for(lambda: self.server.count(self.release.binary_path) == 1, timeout=30))
        second = self.apply(a)
        t.join(timeout=120)
        self.assertFalse(t.is_alive())
        done = {"latest": NEW_VERSION, "restarted": False, "success": True, "updated": True}
        self.assertEqual(answers["first"][:2], (200, compact(done)))
        # The second found the restart pending once it got the lock: nothing more was fetched.
        self.assertEqual(second[:2], (200, compact(done)))
        self.assertEqual(self.server.count(self.release.binary_path), 1)
        ota = [l for l in a.log_lines() if l.startswith("OTA_")]
        self.assertEqual(ota.count(f"OTA_UPDATING: {OLD_VERSION} -> {NEW_VERSION}"), 1)
        self.assertEqual(ota[-1], "OTA_CHECK: restart pending; skipping duplicate apply")
        self.assertEqual(sha256_file(a.exe), self.release.sha256)
        self.assertEqual(sha256_file(str(a.exe) + ".old"), sha256_file(ARGS.agent))
        self.assertFalse(Path(str(a.exe) + ".old1").exists())

    def test_unreachable_release_server(self):
        a = self.start_agent()
        old_digest = sha256_file(a.exe)
        self.server.stop()
        try:
            mark = a.log_mark()
            for method, path in (("GET", "/update/check"), ("POST", "/update/apply")):
                with self.subTest(path):
                    status, _, body = a.request_json(method, path)
                    self.assertEqual(status, 200)
                    self.assertEqual(set(body), {"error", "success"})
                    self.assertFalse(body["success"])
                    self.assertNotEqual(body["error"].strip(), "")
            self.assertEqual(a.lines_since(mark, "OTA_"), [])
            self.assert_untouched(a, old_digest)
        finally:
            self.server.start()

    def test_broken_downloads_leave_the_program_alone(self):
        a = self.start_agent()
        old_digest = sha256_file(a.exe)
        size = (self.release.folder / self.release.binary).stat().st_size
        binary_url = self.server.url(self.release.binary_path)
        manifest_url = self.server.url(self.release.manifest_path)
        missing_url = self.server.url(f"/releases/{PLATFORM}/missing-file")
        cases = [
            ("cut mid-file", lambda: self.server.cut(self.release.binary_path, size // 2, times=1), 500,
             lambda e: e.startswith("download/verify: ") and "mismatch" not in e),
            ("program file 500", lambda: self.server.fail(self.release.binary_path, 500, times=1), 500,
             lambda e: e == f"download/verify: download {binary_url}: status 500"),
            ("program file 404", lambda: self.release.write_manifest(binary="missing-file"), 500,
             lambda e: e == f"download/verify: download {missing_url}: status 404"),
            ("manifest 500", lambda: self.server.fail(self.release.manifest_path, 500, times=2), 200,
             lambda e: e == f"manifest {manifest_url}: status 500"),
            ("manifest not JSON", lambda: (self.release.folder / "version.json").write_text("<html>"), 200,
             lambda e: e.startswith("decode manifest: ")),
            ("binary name leaves the folder", lambda: self.release.write_manifest(binary="../linux/quelta-printer"),
             500, lambda e: e.startswith("download/verify: ")),
        ]
        for name, arrange, want_status, error_ok in cases:
            with self.subTest(name):
                self.release.restore_manifest()
                self.server.reset()
                arrange()
                if want_status == 200:
                    status, _, body = self.check_answer(a)
                    self.assertEqual(status, 200)
                    self.assertEqual(set(body), {"error", "success"})
                    self.assertFalse(body["success"])
                    self.assertTrue(error_ok(body["error"]), body["error"])
                status, _, body = self.apply(a)
                self.assertEqual(status, want_status, body)
                self.assertFalse(body["success"])
                self.assertTrue(error_ok(body["error"]), body["error"])
                self.assert_untouched(a, old_digest)
        # After all of these, a sound release still installs.
        self.release.restore_manifest()
        self.server.reset()
        status, _, body = self.apply(a)
        self.assertEqual((status, body["updated"]), (200, True))
        self.assertEqual(sha256_file(a.exe), self.release.sha256)
        self.assertEqual(self.server.count(self.release.binary_path), 1)


class RestartAndPollerTest(UpdateTestBase):
    def test_restart_unsupported_and_poller_off(self):
        a = self.start_agent(auto_update=False)
        status, raw, _ = a.request_json("POST", "/restart")
        self.assertEqual((status, raw), (501, compact(
            {"error": "No service manager available to restart this process", "success": False})))
        # The first poll would come 10 s after the start: wait past it.
        remaining = 14 - (time.monotonic() - a.started_at)
        if remaining > 0:
            time.sleep(remaining)
        self.assertTrue(a.alive())
        self.assertEqual(self.server.count(), 0)
        self.assertEqual([l for l in a.log_lines() if l.startswith(("OTA_", "RESTART"))], [])
        self.assertEqual(sha256_file(a.exe), sha256_file(ARGS.agent))

    def test_poller_installs_after_its_first_delay(self):
        a = self.start_agent(auto_update=True)
        if time.monotonic() - a.started_at < 8:
            self.assertEqual(self.server.count(), 0, "the poller asked before its first delay")
        installed = wait_for(lambda: any(l.startswith("OTA_OK: ") for l in a.log_lines()), timeout=60)
        elapsed = time.monotonic() - a.started_at
        self.assertTrue(installed, "no update within 60 s of the start")
        sys.stderr.write(f"first poll and install {elapsed:.1f} s after the start\n")
        ota = [l for l in a.log_lines() if l.startswith("OTA_")]
        self.assertEqual(ota, [f"OTA_CHECK: current={OLD_VERSION} latest={NEW_VERSION}",
                               f"OTA_UPDATING: {OLD_VERSION} -> {NEW_VERSION}",
                               f"OTA_OK: updated to {NEW_VERSION}; restart required "
                               f"(no service manager on {PLATFORM})"])
        self.assertEqual(self.server.count(self.release.manifest_path), 1)
        self.assertEqual(self.server.count(self.release.binary_path), 1)
        self.assertEqual(sha256_file(a.exe), self.release.sha256)
        self.assertEqual(self.check_answer(a)[2]["restart_pending"], True)


class SignedReleaseTest(UpdateTestBase):
    def setUp(self):
        if not (ARGS.signed_agent and ARGS.release_key):
            self.skipTest("no signed agent build")
        super().setUp()
        self.agent_binary = ARGS.signed_agent

    def signed_release(self, key):
        shutil.rmtree(self.tmp / "releases", ignore_errors=True)
        self.release = make_release(ARGS.release_tool, ARGS.new_agent, NEW_VERSION, self.tmp / "releases",
                                    PLATFORM, binary="quelta-printer", key=key)
        self.assertIn("signature", self.release.manifest)

    def test_signed_release_applies(self):
        self.signed_release(ARGS.release_key)
        a = self.start_agent()
        status, _, body = self.apply(a)
        self.assertEqual((status, body), (200, {"latest": NEW_VERSION, "restarted": False, "success": True,
                                                "updated": True}))
        self.assertEqual(sha256_file(a.exe), self.release.sha256)

    def test_bad_signatures_fail_before_the_download(self):
        other_key = self.tmp / "other-key.pem"
        subprocess.run(["openssl", "ecparam", "-name", "prime256v1", "-genkey", "-noout", "-out",
                        str(other_key)], check=True, capture_output=True)
        self.signed_release(other_key)
        a = self.start_agent()
        old_digest = sha256_file(a.exe)
        cases = [
            ("signed by another key", {}, None),
            ("unsigned", {"signature": None}, "download/verify: signature: missing from the manifest"),
            ("signature of another version", {"version": "2.3.1"}, None),
            ("not base64", {"signature": "%%%"}, "download/verify: signature: not base64"),
        ]
        for name, changes, exact in cases:
            with self.subTest(name):
                self.release.write_manifest(**changes)
                self.server.reset()
                status, _, body = self.apply(a)
                self.assertEqual(status, 500, body)
                self.assertTrue(body["error"].startswith("download/verify: signature: "), body["error"])
                if exact:
                    self.assertEqual(body["error"], exact)
                self.assertEqual(self.server.count(self.release.binary_path), 0)
                self.assert_untouched(a, old_digest)


def main():
    global ARGS
    ap = argparse.ArgumentParser()
    ap.add_argument("--agent", required=True, help="the old build (2.2.5)")
    ap.add_argument("--new-agent", required=True, help="the new build (2.3.0)")
    ap.add_argument("--signed-agent", help="an old build that accepts only signed releases")
    ap.add_argument("--release-key", help="the key the signed build trusts")
    ap.add_argument("--release-tool", required=True)
    ap.add_argument("--ota-port", type=int, required=True)
    ARGS, rest = ap.parse_known_args()
    ReleaseCase.args = ARGS
    unittest.main(argv=[sys.argv[0]] + rest, verbosity=2)


if __name__ == "__main__":
    main()
