#!/bin/sh
# Runs the library's benchmarks beside their raw-socket baselines with
# repetitions and prints each library figure as a ratio of medians.
#   bench/library_ratios.sh [path/to/kavrix_bench_baseline] [repetitions]
set -eu
bin=${1:-build/bench/kavrix_bench_baseline}
reps=${2:-7}
out=$("$bin" --benchmark_filter='^BM_(RawSocketPingPong|RawSocketThroughput320k|LibADCRead|LibReadFIFO320k|RawDriverReadFIFO320k)' \
  --benchmark_repetitions="$reps" --benchmark_report_aggregates_only=true 2>/dev/null)
echo "$out" | grep '_median'
echo "$out" | awk '
  # Median real times, in nanoseconds, by benchmark name.
  $1 ~ /_median$/ {
    name = $1; sub(/\/.*/, "", name)
    t = $2; u = $3
    if (u == "us") t *= 1e3; else if (u == "ms") t *= 1e6; else if (u == "s") t *= 1e9
    med[name] = t
  }
  END {
    printf "Kavrix_ADCRead / raw ping-pong:               %.2fx (target <= 1.5x)\n", med["BM_LibADCRead"] / med["BM_RawSocketPingPong"]
    printf "Kavrix_ReadFIFO 320000 / raw 8 B -> 320000 B: %.2fx (target <= 1.25x)\n", med["BM_LibReadFIFO320k"] / med["BM_RawSocketThroughput320k"]
    printf "  of which the driver alone (bare client):    %.2fx\n", med["BM_RawDriverReadFIFO320k"] / med["BM_RawSocketThroughput320k"]
    printf "Kavrix_ReadFIFO 320000 / bare driver client:  %.2fx\n", med["BM_LibReadFIFO320k"] / med["BM_RawDriverReadFIFO320k"]
  }'
