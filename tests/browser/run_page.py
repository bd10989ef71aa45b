#!/usr/bin/env python3
"""The configuration page in headless Chromium (page.test.mjs) against the real agent:
a private CUPS scheduler with raw queues that deliver to printer emulators, a network
printer reached directly (an emulator whose paper has run out), a loopback server for the
sample images, and the agent in the service form on port 9020.

    run_page.py --agent PATH/quelta-printer --node-modules DIR --artifacts DIR

Needs root (the CUPS scheduler), Chromium at /usr/bin/chromium and port 9020.
"""

from __future__ import annotations

import argparse
import json
import os
import shutil
import subprocess
import sys
import time
from pathlib import Path

HERE = Path(__file__).resolve().parent
sys.path.insert(0, str(HERE.parent / "e2e"))
sys.path.insert(0, str(HERE.parent / "tools"))

from agent import Agent, AgentError, port_free  # noqa: E402
from harness import Harness  # noqa: E402
from image_server import ImageServer  # noqa: E402
from printer_emulator import PrinterEmulator  # noqa: E402

# role -> queue name; the last one is a name that looks like markup (CUPS takes < > & in
# queue names, but no quotes, spaces or slashes).
QUEUES = {
    "receipt": "Receipt80",
    "labels": "Labels",
    "drawer": "Drawer",
    "hostile": "<script>window.pwned=1<script>&amp;",
}


def start_agent(binary, env, timeout=600.0):
    """Starts the agent once port 9020 is free. Another program may take the port between
    the check and the agent's own bind (other test runs on this machine): then wait and
    try again. A healthy answer only counts once this agent is still running a moment
    later (another program on the port answers /health as well)."""
    deadline = time.monotonic() + timeout
    while True:
        while not port_free():
            if time.monotonic() > deadline:
                raise SystemExit("port 9020 stayed in use")
            time.sleep(1)
        agent = Agent(binary, env=env, config={"auto_update": False})
        try:
            agent.start()
            time.sleep(1.0)
            if agent.alive():
                return agent
        except AgentError as e:
            if "Address already in use" not in str(e) or time.monotonic() > deadline:
                raise
        agent.stop()
        time.sleep(2)


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--agent", required=True)
    ap.add_argument("--node-modules", required=True)
    ap.add_argument("--artifacts", required=True)
    ap.add_argument("--node", default=shutil.which("node") or "node")
    args, rest = ap.parse_known_args()

    images = ImageServer(HERE / "fixtures", idle=900, max_time=1800).start()
    try:
        with Harness(list(QUEUES.values())) as h, \
                PrinterEmulator(h.root / "network-jobs", status="paper-end", idle=900, max_time=1800) as network:
            agent = start_agent(args.agent, h.env())
            try:
                env = dict(os.environ)
                env.update({
                    "QUELTA_AGENT_DIR": str(agent.dir),
                    "QUELTA_QUEUES": json.dumps({role: {"name": name, "jobs_dir": str(h.queue(name).jobs_dir)}
                                                 for role, name in QUEUES.items()}),
                    "QUELTA_IMAGE_BASE": images.url(""),
                    "QUELTA_NETWORK_PRINTER": f"127.0.0.1:{network.port}",
                    "QUELTA_ARTIFACTS": str(Path(args.artifacts).resolve()),
                    "QUELTA_NODE_MODULES": str(Path(args.node_modules).resolve()),
                })
                cmd = [args.node, "--test", "--test-reporter=tap", *rest, str(HERE / "page.test.mjs")]
                rc = subprocess.run(cmd, env=env, stdin=subprocess.DEVNULL).returncode
                if rc != 0:
                    sys.stderr.write("--- agent output (tail) ---\n" + agent.output()[-3000:] + "\n")
                return rc
            finally:
                agent.stop()
    finally:
        images.stop()


if __name__ == "__main__":
    sys.exit(main())
