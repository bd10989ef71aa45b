#!/usr/bin/python3
"""Fails when a folder of src/ includes a header of a layer above its own.

The layers come from src/layers.txt. Every `#include "folder/..."` line of every source
and header under src/ is checked; a folder missing from the list is an error too.
"""
import pathlib
import re
import sys

INCLUDE = re.compile(r'^\s*#\s*include\s+"([^"/]+)/[^"]*"')


def read_layers(path):
    rank = {}
    for line in path.read_text(encoding="utf-8").splitlines():
        line = line.split("#", 1)[0].strip()
        if not line:
            continue
        level = len(set(rank.values()))
        for folder in line.split():
            rank[folder] = level
    return rank


def main(argv):
    src = pathlib.Path(argv[1]) if len(argv) > 1 else pathlib.Path(__file__).resolve().parents[2] / "src"
    rank = read_layers(src / "layers.txt")
    faults = []
    for path in sorted(src.rglob("*")):
        if path.suffix not in (".h", ".hpp", ".cpp", ".cc") or not path.is_file():
            continue
        folder = path.relative_to(src).parts[0]
        if folder not in rank:
            faults.append(f"{path.relative_to(src)}: folder {folder!r} is not in layers.txt")
            continue
        for number, line in enumerate(path.read_text(encoding="utf-8").splitlines(), 1):
            m = INCLUDE.match(line)
            if not m or m.group(1) not in rank and not (src / m.group(1)).is_dir():
                continue
            target = m.group(1)
            if target not in rank:
                faults.append(f"{path.relative_to(src)}:{number}: folder {target!r} is not in layers.txt")
            elif rank[target] > rank[folder]:
                faults.append(f"{path.relative_to(src)}:{number}: {folder} (layer {rank[folder]}) includes "
                              f"{line.strip()[len('#include '):]} of {target} (layer {rank[target]}), a layer above")
    for fault in faults:
        print(fault)
    if faults:
        print(f"{len(faults)} include(s) against the layer order of src/layers.txt")
        return 1
    print(f"layers: {len(rank)} folders, no include points up")
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
