#!/usr/bin/env bash
# CPU and loss figures of `kavrix record` against a private kavrix-simd.
#
#   bench/acq_record_bench.sh BUILD_DIR [SECONDS] [WHAT...]
#
# WHAT: bare (one board, 200 kSPS, HDF5 and bin beside the bare loop;
# KAVRIX_BENCH_REPEAT=N rounds, each in another order, with medians),
# ten (ten boards into one HDF5 file), csv, stall; all four by default.
# SECONDS (60 by default) is each recording's length. Files go to
# $KAVRIX_BENCH_OUT (default: a fresh directory under /tmp), and are removed
# after each run. CPU comes from CLOCK_PROCESS_CPUTIME_ID at each measured
# process's exit (bench/acq_cputime_preload.cpp), in ns; a daemon is started
# for each measurement so its figure covers that measurement alone.
# Exit status 0 when every target held.
set -euo pipefail

build=$(cd "${1:?usage: acq_record_bench.sh BUILD_DIR [SECONDS] [WHAT...]}" && pwd)
seconds=${2:-60}
shift $(( $# >= 2 ? 2 : 1 ))
what=("$@")
[ ${#what[@]} -gt 0 ] || what=(bare ten csv stall)

kavrix=$build/SW/CLI/kavrix
simd=$build/SW/SIM/kavrix-simd
sim=$build/SW/SIM/kavrix-sim
preload=$build/bench/kavrix_acq_cputime_preload.so
bare=$build/bench/kavrix_acq_bare_loop
stall=$build/bench/kavrix_acq_stall_reader
for f in "$kavrix" "$simd" "$sim" "$preload" "$bare" "$stall"; do
  [ -x "$f" ] || [ -f "$f" ] || { echo "missing $f (build targets kavrix kavrix-simd kavrix-sim and the bench targets)" >&2; exit 1; }
done

base=$(mktemp -d /tmp/kavrix-acq-bench-XXXXXX)
out=${KAVRIX_BENCH_OUT:-$base/out}
mkdir -p "$out"
export XDG_RUNTIME_DIR=$base
export KAVRIX_LOG=""   # the bare loop keeps no trace either, as kavrix without --trace
daemon_pid=
cleanup() {
  [ -z "$daemon_pid" ] || kill "$daemon_pid" 2>/dev/null || true
  rm -rf "$base"
}
trap cleanup EXIT
failed=0

now_ns() { date +%s%N; }
cpu_of() { cat "$base/cpu.$1"; }
pct() { awk -v c="$1" -v w="$2" 'BEGIN { printf "%.3f", c / w * 100 }'; }

# start_daemon SERIAL... : a daemon with these boards, counter on AN1 of each.
start_daemon() {
  KAVRIX_BENCH_CPU_FILE=$base/cpu.daemon LD_PRELOAD=$preload "$simd" --no-boards >/dev/null &
  daemon_pid=$!
  for _ in $(seq 200); do "$sim" list >/dev/null 2>&1 && break; sleep 0.05; done
  for s in "$@"; do
    "$sim" plug "$s" >/dev/null
    "$sim" signal "$s" 1 counter >/dev/null
  done
}
stop_daemon() {
  kill "$daemon_pid"
  wait "$daemon_pid" || true
  daemon_pid=
}
# measured NAME CMD... : runs CMD with its CPU time recorded under NAME.
measured() {
  local name=$1; shift
  KAVRIX_BENCH_CPU_FILE=$base/cpu.$name LD_PRELOAD=$preload "$@"
}
lost_in() { awk '/conversions written/ { sub(/.* written, /, ""); s += $1 } END { print s + 0 }' "$1"; }
rows_in() { awk '/conversions written/ { sub(/^[^:]*: /, ""); s += $1 } END { print s + 0 }' "$1"; }

one=KX3A0017
n=$((200000 * seconds))

# One measurement of the bare loop or of kavrix to FMT; its CPU goes to
# $base/cpu.NAME, its output to $base/NAME.txt.
one_bare() {
  start_daemon $one
  "$kavrix" config -d $one --rate 200k --mode periodic --oversampling 1 >/dev/null
  measured bare "$bare" "$out/bare.bin" "$n" >"$base/bare.txt" || true
  stop_daemon; rm -f "$out/bare.bin"
}
one_record() {
  local fmt=$1
  start_daemon $one
  if ! measured "$fmt" "$kavrix" record -d $one --rate 200k --duration "$seconds" -o "$out/run.$fmt" --quiet 2>"$base/$fmt.txt"; then
    failed=1; echo "kavrix record to $fmt failed: $(cat "$base/$fmt.txt")"
  fi
  stop_daemon
  rm -f "$out/run.$fmt" "$out/run.$fmt.json"
}
median() { sort -g | awk '{ v[NR] = $1 } END { print (NR % 2) ? v[(NR + 1) / 2] : (v[NR / 2] + v[NR / 2 + 1]) / 2 }'; }

# KAVRIX_BENCH_REPEAT rounds (1 by default) of the bare loop, HDF5 and bin,
# each round in another order, so that the three see the same machine.
run_bare() {
  local rounds=${KAVRIX_BENCH_REPEAT:-1} r w c ratio margin ok
  local -a order=(bare h5 bin)
  : >"$base/bare.rounds"
  for r in $(seq "$rounds"); do
    for w in "${order[@]}"; do
      if [ "$w" = bare ]; then one_bare; else one_record "$w"; fi
    done
    order=("${order[@]:1}" "${order[0]}")
    local cpu_bare; cpu_bare=$(cpu_of bare)
    echo "bare loop:   $(cat "$base/bare.txt"), CPU $cpu_bare ns ($(pct "$cpu_bare" $((seconds * 1000000000)))% of a core)"
    for w in h5 bin; do
      c=$(cpu_of $w)
      ratio=$(awk -v a="$c" -v b="$cpu_bare" 'BEGIN { printf "%.2f", a / b }')
      margin=$(awk -v a="$c" -v b="$cpu_bare" -v s="$seconds" 'BEGIN { printf "%.3f", (a - b) / (s * 1e9) * 100 }')
      ok=yes
      awk -v r="$ratio" -v m="$margin" 'BEGIN { exit !(r <= 1.5 || m <= 0.5) }' || ok=no
      [ "$(lost_in "$base/$w.txt")" = 0 ] && [ "$(rows_in "$base/$w.txt")" = "$n" ] || { ok=no; failed=1; }
      echo "kavrix $w:  rows $(rows_in "$base/$w.txt") lost $(lost_in "$base/$w.txt"), CPU $c ns ($(pct "$c" $((seconds * 1000000000)))% of a core); ratio to bare ${ratio}x, margin ${margin}% of a core (target 1.5x or 0.5%): $ok"
      echo "$w $ratio $margin $(pct "$c" $((seconds * 1000000000))) $(pct "$cpu_bare" $((seconds * 1000000000)))" >>"$base/bare.rounds"
    done
  done
  # The target holds on the medians; the spread is the lowest and highest round.
  for w in h5 bin; do
    local rs ms mr mm pk pb
    rs=$(awk -v w=$w '$1 == w { print $2 }' "$base/bare.rounds")
    ms=$(awk -v w=$w '$1 == w { print $3 }' "$base/bare.rounds")
    mr=$(echo "$rs" | median); mm=$(echo "$ms" | median)
    pk=$(awk -v w=$w '$1 == w { print $4 }' "$base/bare.rounds" | median)
    pb=$(awk -v w=$w '$1 == w { print $5 }' "$base/bare.rounds" | median)
    ok=yes
    awk -v r="$mr" -v m="$mm" 'BEGIN { exit !(r <= 1.5 || m <= 0.5) }' || { ok=no; failed=1; }
    echo "kavrix $w, median of $rounds: ${pk}% against ${pb}% of a core, ratio ${mr}x ($(echo "$rs" | sort -g | head -1) to $(echo "$rs" | sort -g | tail -1)), margin ${mm}% ($(echo "$ms" | sort -g | head -1) to $(echo "$ms" | sort -g | tail -1)) (target 1.5x or 0.5%): $ok"
  done
}

run_ten() {
  local serials=() s t0 t1 wall ck cd
  for i in $(seq 1 10); do serials+=("$(printf 'KXB000%02d' "$i")"); done
  start_daemon "${serials[@]}"
  for s in "${serials[@]}"; do "$kavrix" config -d "$s" --rate 200k --mode periodic --oversampling 1 >/dev/null; done
  t0=$(now_ns)
  measured ten "$kavrix" record --all --rate 200k --duration "$seconds" -o "$out/ten.h5" --quiet 2>"$base/ten.txt" || true
  t1=$(now_ns)
  stop_daemon
  wall=$((t1 - t0)); ck=$(cpu_of ten); cd=$(cpu_of daemon)
  local total=$((ck + cd)) ok=yes
  awk -v c="$total" -v w="$wall" 'BEGIN { exit !(c / w * 100 < 10) }' || ok=no
  [ "$(lost_in "$base/ten.txt")" = 0 ] && [ "$(rows_in "$base/ten.txt")" = $((n * 10)) ] || ok=no
  [ $ok = yes ] || failed=1
  echo "ten boards:  rows $(rows_in "$base/ten.txt") of $((n * 10)) lost $(lost_in "$base/ten.txt"), wall $(awk -v w="$wall" 'BEGIN { printf "%.2f", w / 1e9 }') s; kavrix $(pct "$ck" "$wall")% + daemon $(pct "$cd" "$wall")% = $(pct "$total" "$wall")% of a core (target < 10%): $ok"
  rm -f "$out/ten.h5"
}

run_csv() {
  local c rows rate ok=yes
  start_daemon $one
  measured csv "$kavrix" record -d $one --rate 200k --duration "$seconds" -o "$out/run.csv" --quiet 2>"$base/csv.txt" || true
  stop_daemon
  c=$(cpu_of csv); rows=$(rows_in "$base/csv.txt")
  rate=$(awk -v r="$rows" -v c="$c" 'BEGIN { printf "%.0f", r / (c / 1e9) }')
  [ "$rate" -ge 400000 ] && [ "$(lost_in "$base/csv.txt")" = 0 ] || ok=no
  [ $ok = yes ] || failed=1
  echo "csv:         rows $rows lost $(lost_in "$base/csv.txt"), $(du -m "$out/run.csv" | cut -f1) MB, CPU $c ns: $rate conversions per CPU second of kavrix (target >= 400000): $ok"
  rm -f "$out/run.csv"
}

run_stall() {
  local rc ok=yes
  start_daemon $one
  set +e
  "$kavrix" record -d $one --rate 200k --duration "$seconds" -o - --quiet 2>"$base/stall.txt" | "$stall" "$n" 1 2 >"$base/reader.txt"
  rc=("${PIPESTATUS[@]}")
  set -e
  stop_daemon
  [ "${rc[0]}" = 0 ] && [ "${rc[1]}" = 0 ] && [ "$(lost_in "$base/stall.txt")" = 0 ] || ok=no
  [ $ok = yes ] || failed=1
  echo "stall:       kavrix status ${rc[0]}, $(grep written "$base/stall.txt" | sed 's/^[^:]*: //'); reader: $(cat "$base/reader.txt") (target: nothing lost): $ok"
}

echo "$(date -u +%FT%TZ) $(uname -m), $(nproc) cores, load $(cut -d' ' -f1-3 /proc/loadavg); ${seconds} s per recording"
for w in "${what[@]}"; do "run_$w"; done
exit $failed
