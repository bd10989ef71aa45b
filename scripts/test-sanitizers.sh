#!/usr/bin/env bash
# Sanitizer runs of the Linux suites:
#   build-asan  AddressSanitizer + UndefinedBehaviorSanitizer: every unit test, the fuzz
#               targets' seed corpora and the end-to-end tests (the agent programs they
#               start are sanitized builds too);
#   build-tsan  ThreadSanitizer: the unit tests that exercise concurrency (configuration
#               store, logger, analytics capture and client, update lock and poller, server,
#               the spooler layer with its turns on network printers, the print jobs' memory
#               budget and idempotency keys, the service's stop reports): the programs the
#               tsan build preset of CMakePresets.json lists.
# Any sanitizer report fails the run: the programs stop at the first report, and every
# report (also one from an agent started by an end-to-end test, whose output the test may
# not look at) is written under build-*/sanitizer-reports and checked at the end.
#
#   scripts/test-sanitizers.sh [asan|tsan]...   (default: both)
set -uo pipefail
cd "$(dirname "$0")/.."
root=$(pwd)
jobs=${JOBS:-$(nproc)}
parts=("$@")
[ ${#parts[@]} -eq 0 ] && parts=(asan tsan)

step() { printf '\n=== %s (%s)\n' "$1" "$(date +%H:%M:%S)"; }
status=0
. scripts/ccache-env.sh

# Fails the run when a sanitizer wrote a report into the folder.
check_reports() {
  local dir=$1 found=0
  for f in "$dir"/*; do
    [ -s "$f" ] || continue
    found=1
    printf '\n--- sanitizer report %s\n' "$f"
    head -c 20000 "$f"
  done
  if [ $found -ne 0 ]; then
    echo "sanitizer reports found in $dir"
    status=1
  fi
}

run_asan() {
  local build=$root/build-asan reports=$root/build-asan/sanitizer-reports
  step "AddressSanitizer + UndefinedBehaviorSanitizer build"
  cmake --preset asan >/dev/null || { status=1; return; }
  cmake --build --preset asan -j"$jobs" || { status=1; return; }

  step "Linux tests under AddressSanitizer + UndefinedBehaviorSanitizer"
  rm -rf "$reports" && mkdir -p "$reports"
  # detect_leaks: leaks at exit are reports too. The agent's own exits (signal, restart)
  # go through the normal exit path, so they are checked as well.
  # intercept_tls_get_addr=0: GCC 12's LeakSanitizer misreads the dynamic TLS blocks of
  # libraries loaded at run time (WebKitGTK's threads) and crashes at exit; without the
  # interception those blocks are ordinary heap blocks reached through the thread's TLS.
  # fast_unwind_on_malloc=0: whole allocation stacks also through libraries built without
  # frame pointers (libcrypto), so the suppressions can name the function that leaks.
  export ASAN_OPTIONS="halt_on_error=1:detect_leaks=1:detect_stack_use_after_return=1:check_initialization_order=1:strict_init_order=1:intercept_tls_get_addr=0:fast_unwind_on_malloc=0:log_path=$reports/asan"
  export LSAN_OPTIONS="suppressions=$root/tests/sanitizers/lsan.supp:print_suppressions=0"
  export UBSAN_OPTIONS="halt_on_error=1:print_stacktrace=1:log_path=$reports/ubsan"
  ctest --preset asan -j"$jobs" </dev/null || status=1
  unset ASAN_OPTIONS LSAN_OPTIONS UBSAN_OPTIONS
  check_reports "$reports"
}

run_tsan() {
  local build=$root/build-tsan reports=$root/build-tsan/sanitizer-reports
  # The programs are the tsan build preset's targets: listed there alone.
  local tests
  mapfile -t tests < <(python3 -c 'import json, sys
presets = json.load(open(sys.argv[1]))["buildPresets"]
print("\n".join(next(p for p in presets if p["name"] == "tsan")["targets"]))' "$root/CMakePresets.json")
  [ ${#tests[@]} -gt 0 ] || { echo "no ThreadSanitizer programs in CMakePresets.json"; status=1; return; }
  step "ThreadSanitizer build (${tests[*]})"
  cmake --preset tsan >/dev/null || { status=1; return; }
  cmake --build --preset tsan -j"$jobs" || { status=1; return; }

  step "Concurrency tests under ThreadSanitizer"
  rm -rf "$reports" && mkdir -p "$reports"
  export TSAN_OPTIONS="halt_on_error=1:second_deadlock_stack=1:log_path=$reports/tsan"
  # ThreadSanitizer's shadow memory layout does not fit every address randomisation
  # setting of newer kernels; without randomisation it always does.
  local norandom=()
  setarch "$(uname -m)" -R true 2>/dev/null && norandom=(setarch "$(uname -m)" -R)
  for t in "${tests[@]}"; do
    local exe
    exe=$(find "$build/tests" -type f -name "$t" -perm -u+x | head -n 1)
    if [ -z "$exe" ]; then
      echo "test program $t not found"; status=1; continue
    fi
    echo "--- $t"
    (cd "$(dirname "$exe")" && "${norandom[@]}" "$exe" --gtest_brief=1 </dev/null) || { echo "$t failed"; status=1; }
  done
  unset TSAN_OPTIONS
  check_reports "$reports"
}

for p in "${parts[@]}"; do
  case $p in
    asan) run_asan ;;
    tsan) run_tsan ;;
    *) echo "unknown part: $p (asan, tsan)"; exit 2 ;;
  esac
done
exit $status
