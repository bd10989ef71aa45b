#!/usr/bin/env python3
"""Prints what the tests of the last ctest run in a build folder that failed wrote (from
Testing/Temporary/LastTest.log), so that a run's end shows why, however long its log.

    failed-output.py BUILD_DIR [MAX_LINES_PER_TEST]
"""
import re
import sys
from pathlib import Path

build = Path(sys.argv[1])
limit = int(sys.argv[2]) if len(sys.argv) > 2 else 60
failed_list = build / "Testing" / "Temporary" / "LastTestsFailed.log"
log = build / "Testing" / "Temporary" / "LastTest.log"
if not failed_list.exists() or not log.exists():
    sys.exit(0)
names = [line.split(":", 1)[1].strip() for line in failed_list.read_text(errors="replace").splitlines() if ":" in line]
text = log.read_text(errors="replace")
for name in names:
    m = re.search(r"^\d+/\d+ Testing: " + re.escape(name) + r"\n(.*?)^\"" + re.escape(name) + r"\" end time",
                  text, re.S | re.M)
    print(f"--- {name} ({build.name})")
    if not m:
        print("(no output recorded)")
        continue
    lines = m.group(1).rstrip().splitlines()
    if len(lines) > limit:
        print(f"... ({len(lines) - limit} lines before)")
        lines = lines[-limit:]
    print("\n".join(lines))
