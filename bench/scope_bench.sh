#!/usr/bin/env bash
# kavrix-scope's figures against a private kavrix-simd (one board, eight
# sines at 200 kSPS), offscreen.
#
#   bench/scope_bench.sh BUILD_DIR [SECONDS] [live|cost|callgrind]...
#
# live: the window at 1600 x 900 for SECONDS (60 by default) at 10 ms/div
# and at 1 s/div: CPU of the scope's process, frame time, loss.
# cost: the frame time with 10^3 .. 2 x 10^7 conversions on screen.
# callgrind: a frame's instructions at the same counts, under valgrind
# (repeatable where the machine is loaded). live and cost by default.
# Exit status 1 when a live run lost conversions.
set -euo pipefail

build=$(cd "${1:?usage: scope_bench.sh BUILD_DIR [SECONDS] [live|cost|callgrind]...}" && pwd)
seconds=${2:-60}
shift $(( $# >= 2 ? 2 : 1 ))
what=("$@")
[ ${#what[@]} -gt 0 ] || what=(live cost)

bench=$build/bench/kavrix_scope_bench
simd=$build/SW/SIM/kavrix-simd
sim=$build/SW/SIM/kavrix-sim
for f in "$bench" "$simd" "$sim"; do
  [ -x "$f" ] || { echo "missing $f (build targets kavrix_scope_bench kavrix-simd kavrix-sim)" >&2; exit 1; }
done

base=$(mktemp -d /tmp/kavrix-scope-bench-XXXXXX)
export XDG_RUNTIME_DIR=$base
export XDG_CONFIG_HOME=$base/config   # the scope's remembered settings stay out of the user's
export KAVRIX_LOG=""
export QT_QPA_PLATFORM=offscreen
daemon_pid=
cleanup() {
  [ -z "$daemon_pid" ] || kill "$daemon_pid" 2>/dev/null || true
  rm -rf "$base"
}
trap cleanup EXIT
one=KX3A0017
status=0
counts=(1000 10000 100000 1000000 10000000 20000000)

for w in "${what[@]}"; do
  case $w in
    live)
      "$simd" --no-boards >/dev/null &
      daemon_pid=$!
      for _ in $(seq 200); do "$sim" list >/dev/null 2>&1 && break; sleep 0.05; done
      "$sim" plug $one >/dev/null
      for ch in 1 2 3 4 5 6 7 8; do "$sim" signal $one $ch sine --amplitude 3 --frequency $((50 * ch)) >/dev/null; done
      for perdiv in ${KAVRIX_SCOPE_PER_DIV:-0.01 1}; do
        "$bench" live "$seconds" "$perdiv" || status=1   # 1: conversions were lost
        echo
      done
      kill "$daemon_pid"; wait "$daemon_pid" || true; daemon_pid=
      ;;
    cost)
      for n in "${counts[@]}"; do "$bench" cost "$n" 300; done
      ;;
    callgrind)
      for n in "${counts[@]}"; do
        out=$base/cg.$n
        valgrind --tool=callgrind --callgrind-out-file="$out" --collect-atstart=no \
          --toggle-collect='*draw_frame*' "$bench" cost "$n" 30 >/dev/null 2>&1
        ir=$(callgrind_annotate "$out" 2>/dev/null | awk '/PROGRAM TOTALS/ { gsub(",", "", $1); print $1 }')
        echo "callgrind: $n conversions on screen: $((ir / 35)) instructions a frame (35 frames, 5 of them warm-up)"
      done
      ;;
    *) echo "unknown: $w" >&2; exit 2 ;;
  esac
done
exit $status
