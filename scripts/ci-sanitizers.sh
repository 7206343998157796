#!/usr/bin/env bash
# Builds the whole tree (library, simulator, Velmar, tests, benchmarks) with
# AddressSanitizer + UBSan in build-asan/ and with ThreadSanitizer in
# build-tsan/, and runs every test in each. Prints how long each step took.
# Usage: scripts/ci-sanitizers.sh [address] [thread]   (default: both)
set -euo pipefail
cd "$(dirname "$0")/.."
kinds=("$@")
[ ${#kinds[@]} -eq 0 ] && kinds=(address thread)
jobs=${KAVRIX_JOBS:-2}

step() {  # step <label> <command...>: runs it and reports its wall and CPU time
  local label=$1
  shift
  local TIMEFORMAT="== $label: %0R s (CPU %0U s user, %0S s system)"
  local rc=0
  time "$@" || rc=$?
  [ $rc -eq 0 ] || echo "== $label: FAILED (exit $rc)"
  return $rc
}

status=0
for kind in "${kinds[@]}"; do
  case $kind in
    address) build=build-asan ;;
    thread) build=build-tsan ;;
    *) echo "unknown sanitizer '$kind' (address or thread)" >&2; exit 2 ;;
  esac
  step "$kind: configure" cmake -S . -B "$build" -DCMAKE_BUILD_TYPE=RelWithDebInfo -DKAVRIX_SANITIZE="$kind" > /dev/null
  step "$kind: build" cmake --build "$build" -j"$jobs" || { status=1; continue; }
  # Reports stop the run with a failure; ASan also checks for leaks at exit.
  export ASAN_OPTIONS=detect_leaks=1:abort_on_error=1:detect_stack_use_after_return=1
  export UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1
  export TSAN_OPTIONS="halt_on_error=1:second_deadlock_stack=1:exitcode=66"
  (cd "$build" && step "$kind: ctest" env QT_QPA_PLATFORM=offscreen \
      ctest --output-on-failure -j"$jobs" --timeout 900) || status=1
done
exit $status
