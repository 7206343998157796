#!/bin/sh
# The threshold watcher against a kavrix-simd of its own: a 50 Hz sine on AN1
# at 10 kHz rises through 0 every 200 conversions, so each crossing it prints
# lies 200 indexes after the one before, with an age, and nothing is lost.
#   threshold_watch_test.sh WATCHER SIMD SIM
set -eu
watcher=$1 simd=$2 sim=$3
dir=$(mktemp -d "${TMPDIR:-/tmp}/kavrix-example.XXXXXX")
simd_pid=
cleanup() {
  [ -n "$simd_pid" ] && kill "$simd_pid" 2>/dev/null && wait "$simd_pid" 2>/dev/null
  rm -rf "$dir"
}
trap cleanup EXIT INT TERM
mkdir -m 700 "$dir/run"
export XDG_RUNTIME_DIR="$dir/run"
export KAVRIX_LOG=
"$simd" --board KX3A0017 > "$dir/simd.log" 2>&1 &
simd_pid=$!
tries=0
until "$sim" list > /dev/null 2>&1; do
  tries=$((tries + 1))
  [ $tries -lt 100 ] || { echo "kavrix-simd did not come up"; cat "$dir/simd.log"; exit 1; }
  sleep 0.05
done
"$sim" signal KX3A0017 1 sine --amplitude 1 --frequency 50
"$watcher" 0 1.5 > "$dir/out"
cat "$dir/out"
awk '
  /^index / {
    n++
    if ($7 != "ms" || $6 < 0) { print "bad line: " $0; bad = 1 }
    if (n > 1 && ($2 - last < 199 || $2 - last > 201)) { print "crossings " last " and " $2 " are not 200 apart"; bad = 1 }
    last = $2
  }
  /^read / { summary = 1; if ($4 != 0) { print "lost " $4; bad = 1 } if ($6 != n) { print "counted " $6 ", printed " n; bad = 1 } }
  END {
    if (!summary) { print "no summary line"; bad = 1 }
    if (n < 50) { print "only " n " crossings in 1.5 s of a 50 Hz sine"; bad = 1 }
    exit bad
  }' "$dir/out"
