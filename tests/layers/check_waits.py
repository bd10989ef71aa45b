#!/usr/bin/python3
"""Fails when code under the given folders waits on an atomic.

std::latch, std::barrier, the semaphores and the wait members of std::atomic (those are
not caught here: review keeps them out) are built on atomic waits, which in the mingw-w64
build (no futex) can miss their wake-up and hang. Threads meet on a mutex and a condition
variable, or on a promise, instead.
"""
import pathlib
import re
import sys

FORBIDDEN = re.compile(
    r"std::(latch|barrier|counting_semaphore|binary_semaphore)\b|"
    r"#\s*include\s*<(latch|barrier|semaphore)>|"
    r"\batomic_(wait|notify_one|notify_all)\b")


def main(argv):
    faults = []
    for root in map(pathlib.Path, argv[1:]):
        for path in sorted(root.rglob("*")):
            if path.suffix not in (".h", ".hpp", ".cpp", ".cc") or not path.is_file():
                continue
            for number, line in enumerate(path.read_text(encoding="utf-8").splitlines(), 1):
                if FORBIDDEN.search(line.split("//", 1)[0]):
                    faults.append(f"{path}:{number}: {line.strip()}")
    for fault in faults:
        print(fault)
    return 1 if faults else 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
