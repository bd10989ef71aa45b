#!/usr/bin/env bash
# Installs the Debian packages the agent needs. Idempotent: only what is missing is fetched.
#   scripts/install-deps.sh run    - to build and run the agent (Linux)
#   scripts/install-deps.sh test   - to build both targets and run every test
#   scripts/install-deps.sh fuzz   - the above plus clang for the libFuzzer builds
set -euo pipefail
export DEBIAN_FRONTEND=noninteractive
what=${1:-test}

run_pkgs=(ca-certificates cmake ninja-build g++ pkg-config git
  libboost1.81-dev nlohmann-json3-dev libcurl4-openssl-dev libspng-dev libssl-dev
  libcups2-dev cups cups-client cups-bsd libwebkit2gtk-4.1-dev
  python3 python3-pil fonts-dejavu-core)
test_pkgs=(googletest libgtest-dev libbenchmark-dev curl
  g++-mingw-w64-x86-64-posix wine64 libz-mingw-w64-dev
  xvfb xauth x11-utils x11-apps chromium wrk ccache stress cups-ipp-utils)
# Coverage-guided fuzzing (not part of the test run): clang 16 with libFuzzer.
fuzz_pkgs=(clang-16 libclang-rt-16-dev)

pkgs=("${run_pkgs[@]}")
if [ "$what" = test ]; then pkgs+=("${test_pkgs[@]}"); fi
if [ "$what" = fuzz ]; then pkgs+=("${test_pkgs[@]}" "${fuzz_pkgs[@]}"); fi

missing=()
for p in "${pkgs[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed'; then
    missing+=("$p")
  fi
done
if [ ${#missing[@]} -gt 0 ]; then
  echo "installing: ${missing[*]}"
  apt-get update -qq </dev/null
  apt-get install -y -qq --no-install-recommends "${missing[@]}" </dev/null
fi

# The browser tests drive Chromium from Node.js; a machine that already has Node.js with
# npm (whatever its origin) keeps it.
if [ "$what" = test ] && ! command -v npm >/dev/null 2>&1; then
  apt-get update -qq </dev/null
  apt-get install -y -qq --no-install-recommends nodejs npm </dev/null
fi
