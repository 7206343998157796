#!/usr/bin/env bash
# The test command: installs what is missing, builds everything and runs
# every test; then the whole suite again under AddressSanitizer+UBSan and
# under ThreadSanitizer, and each fuzz target for a bounded time.
#   KAVRIX_TEST_QUICK=1   the plain build and tests only
#   KAVRIX_FUZZ_SECONDS   seconds per fuzz target (default 30)
#   KAVRIX_FUZZ_SEED      libFuzzer's seed (default 1: the same inputs on
#                         every run; exploring is scripts/fuzz.sh by hand)
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/install-deps.sh build
jobs=$(nproc)
start=$SECONDS
# Warnings are errors here: the plain GCC build is where they are read.
cmake -S . -B build -DCMAKE_BUILD_TYPE=RelWithDebInfo -DKAVRIX_WERROR=ON
cmake --build build -j"$jobs"
(cd build && QT_QPA_PLATFORM=offscreen ctest --output-on-failure -j"$jobs" --timeout 300)
echo "== plain build and tests: $((SECONDS - start)) s"
if [ "${KAVRIX_TEST_QUICK:-0}" = 1 ]; then
  exit 0
fi
KAVRIX_JOBS=$jobs scripts/ci-sanitizers.sh address thread
KAVRIX_FUZZ_SEED=${KAVRIX_FUZZ_SEED:-1} scripts/fuzz.sh "${KAVRIX_FUZZ_SECONDS:-30}"
echo "== all tests: $((SECONDS - start)) s"
