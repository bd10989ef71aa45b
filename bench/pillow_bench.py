#!/usr/bin/python3
"""Times the print path against Pillow on the same images, in the same run.

    bench/pillow_bench.py RENDER_BENCH [--fixtures DIR] [--rounds N]

RENDER_BENCH is the built render_bench program. The fixtures (bench/make_bench_fixtures.py)
are made in DIR when missing. For each image both sides do the whole conversion from the
PNG file: ours the generator the print path calls (decode, scale, pack, command stream);
Pillow open, resize(LANCZOS) to the same size, grey, threshold, tobytes. Both sides run on
one core; each figure is the median processor time of one conversion (processor rather
than wall time, so other work on a shared machine does not tilt the ratio). The table
gives Pillow's time divided by ours, and the peak resident memory of one conversion of
the web receipt in a fresh process.
"""
import argparse
import json
import os
import statistics
import subprocess
import sys
import time

import PIL
from PIL import Image

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import make_bench_fixtures  # noqa: E402

# name, file, target width in dots (None: the image's own), scaled?
CASES = [
    ("receipt_576_to_576", "receipt_576x2000.png", 576),
    ("receipt_576_to_384", "receipt_576x2000.png", 384),
    ("web_1152x4000_to_576", "web_1152x4000.png", 576),
    ("logo_1000_to_384", "logo_1000x500.png", 384),
    ("label_400", "label_400x240.png", 400),
    ("label_800_to_400", "label_800x480.png", 400),
]
THRESHOLD = [255 if v >= 128 else 0 for v in range(256)]


def pillow_convert(path, width):
    im = Image.open(path)
    im.load()
    if im.width != width:
        height = int(im.height / (im.width / width) + 0.7)
        im = im.resize((width, height), Image.LANCZOS)
    return im.convert("L").point(THRESHOLD, "1").tobytes()


def time_pillow(path, width, min_seconds=1.0, repeats=5):
    pillow_convert(path, width)  # warm: file in the page cache, code loaded
    medians = []
    for _ in range(repeats):
        times, start = [], time.perf_counter()
        while time.perf_counter() - start < min_seconds / repeats or len(times) < 3:
            t0 = time.process_time()
            pillow_convert(path, width)
            times.append(time.process_time() - t0)
        medians.append(statistics.median(times))
    return statistics.median(medians) * 1000.0


def time_ours(program, folder):
    out = subprocess.run([program, f"--fixtures={folder}", "--benchmark_format=json", "--benchmark_repetitions=5",
                          "--benchmark_report_aggregates_only=true"], check=True, capture_output=True, text=True)
    result = {}
    for b in json.loads(out.stdout)["benchmarks"]:
        if b.get("aggregate_name") == "median":
            result[b["run_name"]] = b["cpu_time"]  # milliseconds
    return result


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("render_bench")
    ap.add_argument("--fixtures", default="/tmp/quelta-bench-fixtures")
    ap.add_argument("--rounds", type=int, default=2, help="alternate rounds; the best median of each side counts")
    args = ap.parse_args()
    folder = make_bench_fixtures.make(args.fixtures)

    ours, theirs = {}, {}
    for _ in range(args.rounds):
        for name, t in time_ours(args.render_bench, folder).items():
            ours[name] = min(t, ours.get(name, t))
        for name, file, width in CASES:
            t = time_pillow(os.path.join(folder, file), width)
            theirs[name] = min(t, theirs.get(name, t))

    peak = json.loads(subprocess.run([args.render_bench, f"--fixtures={folder}", "--peak-rss=web_1152x4000_to_576"],
                                     check=True, capture_output=True, text=True).stdout)

    print(f"Pillow {PIL.__version__}; median processor time in ms, best of {args.rounds} rounds")
    print(f"{'case':24} {'ours':>9} {'Pillow':>9} {'ratio':>7}  target")
    ok = True
    for name, file, width in CASES:
        scaled = not file.startswith(f"receipt_{width}x") and not file.startswith(f"label_{width}x")
        need = 2.0 if scaled else 1.0
        ratio = theirs[name] / ours[name]
        good = ratio >= need
        if name.startswith("web_"):
            good = good and ours[name] < 100.0
        ok = ok and good
        extra = " and < 100 ms" if name.startswith("web_") else ""
        print(f"{name:24} {ours[name]:9.2f} {theirs[name]:9.2f} {ratio:6.2f}x  >= {need:.0f}x{extra}  "
              f"{'ok' if good else 'MISSED'}")
    peak_mib = peak["peak_kib"] / 1024.0
    print(f"peak resident memory converting the web receipt: {peak_mib:.1f} MiB "
          f"(process before converting: {peak['before_kib'] / 1024.0:.1f} MiB)  target < 48 MiB  "
          f"{'ok' if peak_mib < 48 else 'MISSED'}")
    ok = ok and peak_mib < 48
    return 0 if ok else 1


if __name__ == "__main__":
    sys.exit(main())
