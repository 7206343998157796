#!/usr/bin/env bash
# Builds the libFuzzer targets with clang (build-fuzz/) and runs each for a
# bounded time (two at once), starting from the seeds in fuzz/corpus/. Prints the runs
# each target made; exits non-zero when a target found a crash, a leak or a
# hang (the input is kept in build-fuzz/artifacts/<target>/).
#   KAVRIX_FUZZ_SEED   libFuzzer's seed; unset, every run explores afresh.
#                      The test command fixes it so that CI repeats itself.
# Usage: scripts/fuzz.sh [seconds per target, default 60] [target...]
set -euo pipefail
cd "$(dirname "$0")/.."
seconds=${1:-60}
shift || true
targets=("$@")
[ ${#targets[@]} -eq 0 ] && targets=(fuzz_driver_replies fuzz_driver_requests fuzz_log_format fuzz_control_requests fuzz_nats_messages
  fuzz_recording_files)
build=build-fuzz

source scripts/stages.sh
CC=clang CXX=clang++ configure "$build" -DCMAKE_BUILD_TYPE=RelWithDebInfo -DKAVRIX_BUILD_FUZZ=ON \
  -DKAVRIX_BUILD_DEMO=OFF -DKAVRIX_BUILD_TESTS=OFF -DKAVRIX_BUILD_BENCH=OFF > "$build.configure.log"
stage "fuzz: build" cmake --build "$build" -j2 --target "${targets[@]}"

# One target's run; its report line goes to $build/<name>.result.
fuzz_one() {
  local target=$1 name=${1#fuzz_}
  local corpus="$build/corpus/$name" artifacts="$build/artifacts/$name/"
  mkdir -p "$corpus" "$artifacts"
  cp -n fuzz/corpus/"$name"/* "$corpus"/ 2>/dev/null || true
  local extra=()
  [ -f "fuzz/$name.dict" ] && extra+=(-dict="fuzz/$name.dict")
  [ -n "${KAVRIX_FUZZ_SEED:-}" ] && extra+=(-seed="$KAVRIX_FUZZ_SEED")
  local log="$build/$name.log" rc=0
  "$build/fuzz/$target" -max_total_time="$seconds" -timeout=20 -rss_limit_mb=2048 -print_final_stats=1 \
    -artifact_prefix="$artifacts" "${extra[@]}" "$corpus" > "$log" 2>&1 || rc=$?
  local runs cov
  runs=$(sed -n 's/^stat::number_of_executed_units: *//p' "$log" | tail -1)
  cov=$(grep -o 'cov: [0-9]*' "$log" | tail -1 || true)
  if [ $rc -eq 0 ]; then
    echo "$target: ${runs:-?} runs in ${seconds} s, ${cov:-cov: ?}, corpus $(ls "$corpus" | wc -l) inputs, no findings" \
      > "$build/$name.result"
  else
    { echo "$target: FINDING (exit $rc) after ${runs:-?} runs; see $log and $artifacts"
      grep -m3 -E 'ERROR|SUMMARY' "$log" || true; } > "$build/$name.result"
  fi
  return $rc
}

# Two targets at a time (libFuzzer takes one core each), each for its full time.
fuzz_all() {
  local status=0 i
  for ((i = 0; i < ${#targets[@]}; i += 2)); do
    local pids=()
    fuzz_one "${targets[$i]}" & pids+=($!)
    if [ $((i + 1)) -lt ${#targets[@]} ]; then fuzz_one "${targets[$((i + 1))]}" & pids+=($!); fi
    for pid in "${pids[@]}"; do wait "$pid" || status=1; done
  done
  for target in "${targets[@]}"; do cat "$build/${target#fuzz_}.result"; done
  return $status
}
stage "fuzz: run" fuzz_all
