#!/usr/bin/env python3
"""The Windows program under wine printing to network printers directly (tcp:// names):
the cases of tests/e2e/test_direct.py (a ready printer byte for byte, each refused
condition, a silent printer, a closed port, a printer closing half way, eight requests
at once, the drawer's level, GET /printers/status and POST /printers/test) with the
agent's sockets going through wine.

    test_wine_direct.py --agent PATH/quelta-printer.exe [unittest options]

Needs port 9020; run serially.
"""

from __future__ import annotations

import sys
from pathlib import Path

HERE = Path(__file__).resolve().parent
sys.path.insert(0, str(HERE.parent / "e2e"))
sys.path.insert(0, str(HERE.parent / "tools"))

import test_direct  # noqa: E402
from agent import run_tests_with_agent  # noqa: E402

WINE = "/usr/lib/wine/wine64"
test_direct.LAUNCH.update(launcher=[WINE], env={"WINEDEBUG": "-all", "LC_ALL": "C.UTF-8"}, start_timeout=90,
                          kill=True)


def main():
    run_tests_with_agent(vars(test_direct), "AGENT_BINARY")


if __name__ == "__main__":
    main()
