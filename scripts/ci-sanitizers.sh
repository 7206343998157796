#!/usr/bin/env bash
# Builds what the tests need (library, simulator, programs, tests, the soak
# program) with AddressSanitizer + UBSan in build-asan/ and with
# ThreadSanitizer in build-tsan/, and runs every test in each. Optimised
# lightly (-O1) and with line tables only (-g1): reports keep their file and
# line, and the builds take half the time. Prints how long each step took.
# Usage: scripts/ci-sanitizers.sh [address] [thread]   (default: both)
#   KAVRIX_JOBS     build jobs (default 2)
#   KAVRIX_LINKER   linker for -fuse-ld= (default lld when installed)
set -euo pipefail
cd "$(dirname "$0")/.."
source scripts/stages.sh
kinds=("$@")
[ ${#kinds[@]} -eq 0 ] && kinds=(address thread)
jobs=${KAVRIX_JOBS:-2}
linker=${KAVRIX_LINKER-$(command -v ld.lld > /dev/null && echo lld || true)}
flags="-O1 -g1 -DNDEBUG"

status=0
for kind in "${kinds[@]}"; do
  case $kind in
    address) build=build-asan ;;
    thread) build=build-tsan ;;
    *) echo "unknown sanitizer '$kind' (address or thread)" >&2; exit 2 ;;
  esac
  stage "$kind: configure" configure "$build" -DCMAKE_BUILD_TYPE=RelWithDebInfo -DKAVRIX_SANITIZE="$kind" \
    -DKAVRIX_LINKER="$linker" -DCMAKE_CXX_FLAGS_RELWITHDEBINFO="$flags" -DCMAKE_C_FLAGS_RELWITHDEBINFO="$flags" \
    > "$build.configure.log" || { cat "$build.configure.log"; status=1; continue; }
  stage "$kind: build" cmake --build "$build" -j"$jobs" || { status=1; continue; }
  # Reports stop the run with a failure; ASan also checks for leaks at exit.
  export ASAN_OPTIONS=detect_leaks=1:abort_on_error=1:detect_stack_use_after_return=1
  export UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1
  export TSAN_OPTIONS="halt_on_error=1:second_deadlock_stack=1:exitcode=66"
  (cd "$build" && stage "$kind: tests" env QT_QPA_PLATFORM=offscreen \
      ctest --output-on-failure -j"$jobs" --timeout 900) || status=1
done
exit $status
