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

# Test builds point their release folder at a closed loopback port, so no test agent
# can reach a real release server even when a test leaves automatic updates on.
local_ota=http://127.0.0.1:9/quelta-releases

step "Linux build"
# The end-to-end tests use Debian's Python (with python3-pil), whatever else is on PATH.
cmake -S . -B build -G Ninja -DQUELTA_WERROR=ON -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DPython3_EXECUTABLE=/usr/bin/python3 \
  -DQUELTA_OTA_BASE_URL=$local_ota >/dev/null || exit 1
ninja -C build -j"$jobs" || exit 1

step "Windows build"
cmake -S . -B build-win -G Ninja -DQUELTA_WERROR=ON -DCMAKE_BUILD_TYPE=Release \
  -DPython3_EXECUTABLE=/usr/bin/python3 \
  -DQUELTA_OTA_BASE_URL=$local_ota -DCMAKE_TOOLCHAIN_FILE=cmake/mingw-w64.cmake >/dev/null || exit 1
ninja -C build-win -j"$jobs" || exit 1

step "Windows tests under wine"
export WINEDEBUG=-all
export WINEPREFIX="${WINEPREFIX:-$root/build-win/wineprefix}"
/usr/lib/wine/wineserver -p </dev/null >/dev/null 2>&1
/usr/lib/wine/wine64 wineboot </dev/null >/dev/null 2>&1
(cd build-win && ctest --output-on-failure -j"$jobs" </dev/null) || status=1
/usr/lib/wine/wineserver -k </dev/null >/dev/null 2>&1

step "Linux tests"
(cd build && ctest --output-on-failure -j"$jobs" </dev/null) || status=1

# The Linux suites again in sanitized builds: AddressSanitizer + UndefinedBehaviorSanitizer
# (everything, the agents started by end-to-end tests included) and ThreadSanitizer (the
# unit tests that exercise concurrency). Any report fails the run.
JOBS=$jobs bash scripts/test-sanitizers.sh asan tsan || status=1

exit $status
