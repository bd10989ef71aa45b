#!/usr/bin/env bash
# Installs what is missing, builds the Linux and the Windows targets and runs every test:
# the Linux suite natively (unit, CUPS and end-to-end tests), the Windows suite under wine,
# then the Linux suites under the sanitizers.
set -uo pipefail
cd "$(dirname "$0")/.."
root=$(pwd)
jobs=$(nproc)

bash scripts/install-deps.sh test || exit 1

step() { printf '\n=== %s (%s)\n' "$1" "$(date +%H:%M:%S)"; }
status=0
. scripts/ccache-env.sh

# The builds and their settings are the presets of CMakePresets.json: linux-release
# (build), windows (build-win) and, in scripts/test-sanitizers.sh, asan and tsan.
step "Linux build"
cmake --preset linux-release >/dev/null || exit 1
cmake --build --preset linux-release -j"$jobs" || exit 1

step "Windows build"
cmake --preset windows >/dev/null || exit 1
cmake --build --preset windows -j"$jobs" || exit 1

step "Windows tests under wine"
# The windows test preset runs in this prefix, started here and ended after the run.
export WINEDEBUG=-all
export WINEPREFIX=$root/build-win/wineprefix
/usr/lib/wine/wineserver -p </dev/null >/dev/null 2>&1
/usr/lib/wine/wine64 wineboot </dev/null >/dev/null 2>&1
rm -f build-win/first-failures.txt
if ! ctest --preset windows -j"$jobs" </dev/null; then
  # Wine now and then fails to start or end a test process (the test leaves no output at
  # all). What failed runs once more, alone; the run fails only on a second failure, and
  # the first failures' output is kept for the end of the log either way.
  python3 scripts/failed-output.py build-win >build-win/first-failures.txt
  ctest --preset windows --rerun-failed </dev/null || status=1
fi
/usr/lib/wine/wineserver -k </dev/null >/dev/null 2>&1
unset WINEPREFIX

step "Linux tests"
linux_failures=
if ! ctest --preset linux-release -j"$jobs" </dev/null; then
  status=1
  linux_failures=$(python3 scripts/failed-output.py build)
fi

# The Linux suites again in sanitized builds: AddressSanitizer + UndefinedBehaviorSanitizer
# (everything, the agents started by end-to-end tests included) and ThreadSanitizer (the
# unit tests that exercise concurrency). Any report fails the run.
JOBS=$jobs bash scripts/test-sanitizers.sh asan tsan || status=1

# The output of what failed, last, where a long log's end shows it.
if [ -n "$linux_failures" ]; then
  step "Linux tests that failed"
  printf '%s\n' "$linux_failures"
fi
if [ -s build-win/first-failures.txt ]; then
  step "Windows tests that failed once under wine"
  cat build-win/first-failures.txt
fi

step "done"

exit $status
