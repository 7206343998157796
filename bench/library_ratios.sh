#!/bin/sh
# Prints the library's figures as ratios to their raw-socket baselines.
#   bench/library_ratios.sh [path/to/kavrix_bench_baseline] [repetitions]
# The command round trip comes from kavrix_bench_latency (beside the given
# binary), which alternates Kavrix_ADCRead and the raw ping-pong op for op,
# so both sides see the same machine; the FIFO read and the raw exchange are
# medians of separate repetitions of kavrix_bench_baseline.
set -eu
bin=${1:-build/bench/kavrix_bench_baseline}
reps=${2:-7}
latency=$(dirname "$bin")/kavrix_bench_latency
out=$("$bin" --benchmark_filter='^BM_(RawSocketThroughput320k|LibReadFIFO320k|LibReadFIFORun320k|RawDriverReadFIFO320k)' \
  --benchmark_repetitions="$reps" --benchmark_enable_random_interleaving=true --benchmark_report_aggregates_only=true 2>/dev/null)
echo "$out" | grep '_median'
echo "$out" | awk '
  # Median real times, in nanoseconds, by benchmark name.
  $1 ~ /_median$/ {
    name = $1; sub(/\/(iterations|real_time).*/, "", name)
    t = $2; u = $3
    if (u == "us") t *= 1e3; else if (u == "ms") t *= 1e6; else if (u == "s") t *= 1e9
    med[name] = t
  }
  END {
    raw = med["BM_RawSocketThroughput320k/0"]; wide = med["BM_RawSocketThroughput320k/1048576"]
    printf "Kavrix_ReadFIFO 320000 / raw 8 B -> 320000 B: %.2fx (target <= 1.25x)\n", med["BM_LibReadFIFO320k"] / raw
    printf "  the raw exchange with the driver'"'"'s 1 MiB send buffer: %.2fx\n", med["BM_LibReadFIFO320k"] / wide
    printf "  of which the driver alone (bare client):    %.2fx\n", med["BM_RawDriverReadFIFO320k"] / raw
    printf "Kavrix_ReadFIFO 320000 / bare driver client:  %.2fx\n", med["BM_LibReadFIFO320k"] / med["BM_RawDriverReadFIFO320k"]
    printf "Kavrix_ReadFIFORun 320000 / Kavrix_ReadFIFO, separate daemons:  %.2fx\n", med["BM_LibReadFIFORun320k"] / med["BM_LibReadFIFO320k"]
  }'
"$bin" --benchmark_filter='^BM_ReadFIFORunVsReadFIFO320k' --benchmark_repetitions="$reps" \
  --benchmark_report_aggregates_only=true 2>/dev/null | awk '
  $1 ~ /_median$/ {
    for (i = 1; i <= NF; ++i) { split($i, kv, "="); if (kv[2] != "") v[kv[1]] = kv[2] }
    printf "Kavrix_ReadFIFORun / Kavrix_ReadFIFO, op for op: wall %.2fx (target <= 1.1x), CPU of library + daemon %.2fx (%s vs %s us)\n", v["ratio_p50"], v["ratio_cpu_p50"], v["run_cpu_p50_us"], v["fifo_cpu_p50_us"]
  }'
"$latency" --benchmark_filter=CommandRoundTrip --benchmark_repetitions="$reps" \
  --benchmark_report_aggregates_only=true 2>/dev/null | awk '
  $1 ~ /_median$/ {
    for (i = 1; i <= NF; ++i) { split($i, kv, "="); if (kv[2] != "") v[kv[1]] = kv[2] }
    printf "Kavrix_ADCRead / raw ping-pong, interleaved:  median %.2fx (target <= 1.5x), p99 %.2fx (target <= 2x)\n", v["ratio_p50"], v["ratio_p99"]
  }'
