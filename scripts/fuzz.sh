#!/usr/bin/env bash
# Long coverage-guided fuzz runs (kept out of the test run; the seed corpora run there).
# Builds the libFuzzer targets with clang 16 into build-fuzz (the fuzz preset), then runs
# each target for SECONDS (default 600) on a working copy of its seed corpus under
# build-fuzz/work/NAME.
# A crash input is left in build-fuzz/artifacts/; copy it into fuzz/corpus/NAME/ so the
# seed-corpus test keeps it as a regression case once it is fixed.
#
#   scripts/fuzz.sh [--seconds N] [target ...]   (default: every target)
set -uo pipefail
cd "$(dirname "$0")/.."
root=$(pwd)
seconds=600
if [ "${1:-}" = --seconds ]; then seconds=$2; shift 2; fi
targets=("$@")
[ ${#targets[@]} -eq 0 ] && targets=(png print_request config_file manifest post_config http_request address)

bash scripts/install-deps.sh fuzz
. scripts/ccache-env.sh
build=$root/build-fuzz
cmake --preset fuzz >/dev/null || exit 1
cmake --build --preset fuzz --target "${targets[@]/#/fuzz_}" || exit 1

status=0
mkdir -p "$build/artifacts"
for t in "${targets[@]}"; do
  work=$build/work/$t
  mkdir -p "$work"
  cp -n "fuzz/corpus/$t"/* "$work"/ 2>/dev/null
  printf '\n=== fuzz_%s for %s s (%s)\n' "$t" "$seconds" "$(date +%H:%M:%S)"
  log=$build/work/$t.log
  ASAN_OPTIONS="detect_leaks=1" "$build/fuzz/fuzz_$t" "$work" \
    -max_total_time="$seconds" -print_final_stats=1 -rss_limit_mb=2048 -timeout=20 \
    -artifact_prefix="$build/artifacts/${t}-" >"$log" 2>&1
  rc=$?
  grep -vE '^#[0-9]+[[:space:]]+(NEW|REDUCE|pulse)' "$log" | tail -n 40
  [ $rc -eq 0 ] || { echo "fuzz_$t found a fault (exit $rc, log $log)"; status=1; }
done
exit $status
