#!/usr/bin/env bash
# The test command: installs what is missing, builds everything and runs
# every test; then the whole suite again under AddressSanitizer+UBSan and
# under ThreadSanitizer, and each fuzz target for a bounded time. Ends with
# a table of each stage's wall time.
#   KAVRIX_TEST_QUICK=1   the plain build and tests only
#   KAVRIX_FUZZ_SECONDS   seconds per fuzz target (default 30)
#   KAVRIX_FUZZ_SEED      libFuzzer's seed (default 1: the same inputs on
#                         every run; exploring is scripts/fuzz.sh by hand)
#   KAVRIX_REQUIRE_ALL=1  no test part may be left out for want of a tool
#                         (.ci/run sets it; see tests/SKIPS.md)
set -euo pipefail
cd "$(dirname "$0")/.."
source scripts/stages.sh
KAVRIX_STAGE_TIMES=$(mktemp)
export KAVRIX_STAGE_TIMES
trap 'stage_table; rm -f "$KAVRIX_STAGE_TIMES"' EXIT
stage "packages" scripts/install-deps.sh build
jobs=$(nproc)
linker=$(command -v ld.lld > /dev/null && echo lld || true)
# Warnings are errors here: the plain GCC build is where they are read.
stage "plain: configure" configure build -DCMAKE_BUILD_TYPE=RelWithDebInfo -DKAVRIX_WERROR=ON -DKAVRIX_LINKER="$linker"
stage "plain: build" cmake --build build -j"$jobs"
(cd build && stage "plain: tests" env QT_QPA_PLATFORM=offscreen ctest --output-on-failure -j"$jobs" --timeout 300)
if [ "${KAVRIX_TEST_QUICK:-0}" = 1 ]; then
  exit 0
fi
status=0
KAVRIX_JOBS=$jobs KAVRIX_LINKER=$linker scripts/ci-sanitizers.sh address thread || status=1
KAVRIX_FUZZ_SEED=${KAVRIX_FUZZ_SEED:-1} scripts/fuzz.sh "${KAVRIX_FUZZ_SECONDS:-30}" || status=1
exit $status
