#!/usr/bin/env bash
# Builds Velmar and the board simulator, starts kavrix-simd with one board in
# a private runtime directory and opens Velmar on it.
#
# With a display, Velmar opens there for you to use; closing it ends the run.
# Without one, Velmar runs under Xvfb: the script connects, samples once,
# starts and stops continuous sampling, saves a screenshot and prints where.
# The simulator is stopped when Velmar ends.
#
# Environment: VELMAR_BUILD_DIR (default build-velmar), VELMAR_SERIAL
# (default KX3A0017), VELMAR_SCREENSHOT (default <build dir>/velmar-screenshot.png).
set -euo pipefail
cd "$(dirname "$0")/.."
root=$PWD
scripts/install-deps.sh demo

build=${VELMAR_BUILD_DIR:-$root/build-velmar}
serial=${VELMAR_SERIAL:-KX3A0017}
shot=${VELMAR_SCREENSHOT:-$build/velmar-screenshot.png}
echo "Building Velmar and the simulator in $build ..."
cmake -S . -B "$build" -DKAVRIX_BUILD_TESTS=OFF -DKAVRIX_BUILD_BENCH=OFF >/dev/null
cmake --build "$build" -j"$(nproc)" --target Velmar kavrix-simd kavrix-sim >/dev/null
velmar=$build/SW/DEMO/Velmar
simd=$build/SW/SIM/kavrix-simd
simctl=$build/SW/SIM/kavrix-sim

run=$(mktemp -d "${TMPDIR:-/tmp}/velmar-run.XXXXXX")
mkdir -m 700 "$run/xdg"
export XDG_RUNTIME_DIR=$run/xdg  # private: only this run's programs meet here
workdir=$build/velmar-work       # Velmar's working directory: KavrixIO.log lands here
mkdir -p "$workdir"

simd_pid="" xvfb_pid="" velmar_pid=""
cleanup() {
  [ -n "$velmar_pid" ] && kill "$velmar_pid" 2>/dev/null || true
  [ -n "$simd_pid" ] && kill "$simd_pid" 2>/dev/null && wait "$simd_pid" 2>/dev/null || true
  [ -n "$xvfb_pid" ] && kill "$xvfb_pid" 2>/dev/null && wait "$xvfb_pid" 2>/dev/null || true
  rm -rf "$run"
}
trap cleanup EXIT

wait_for() {  # wait_for SECONDS COMMAND...: polls until COMMAND succeeds
  local deadline=$((SECONDS + $1)); shift
  until "$@" >/dev/null 2>&1; do
    [ "$SECONDS" -lt "$deadline" ] || return 1
    sleep 0.1
  done
}

"$simd" --board "$serial" >"$run/simd.log" 2>&1 &
simd_pid=$!
wait_for 15 grep -q "serving" "$run/simd.log" || { cat "$run/simd.log" >&2; echo "kavrix-simd did not start" >&2; exit 1; }
# Something worth looking at on every input.
"$simctl" signal "$serial" 1 sine --amplitude 4 --frequency 0.5
"$simctl" signal "$serial" 2 square --amplitude 2.5 --frequency 0.2
"$simctl" signal "$serial" 3 triangle --amplitude 8 --frequency 0.1
"$simctl" signal "$serial" 4 sawtooth --amplitude 3 --frequency 0.25 --offset 1
"$simctl" signal "$serial" 5 noise --amplitude 0.05 --offset -1.2
"$simctl" signal "$serial" 6 dc --offset 3.3
"$simctl" signal "$serial" 7 dc --offset -7.5
"$simctl" signal "$serial" 8 dc --offset 0
echo "Simulator: board $serial in $XDG_RUNTIME_DIR/kavrix"

if [ -n "${DISPLAY:-}" ]; then
  echo "Opening Velmar on $DISPLAY; close it to end."
  (cd "$workdir" && "$velmar")
  echo "Velmar ended. Its log: $workdir/KavrixIO.log"
  exit 0
fi

# No display: a virtual one, and the operator's clicks as key presses. Tab
# walks the controls in the dialog's tab order, starting at "清除":
# 清除, 退出, sample view, 连接, receive log, 采样次数, 采样周期, 单位, 采样模式,
# IO触发类型, 电压范围, OSI选择, 设置, 连续采样, 采样一次, ...
Xvfb -displayfd 3 -screen 0 1280x800x24 -nolisten tcp 3>"$run/display" 2>"$run/xvfb.log" &
xvfb_pid=$!
wait_for 15 test -s "$run/display" || { echo "Xvfb did not start" >&2; exit 1; }
export DISPLAY=":$(cat "$run/display")"

(cd "$workdir" && exec "$velmar") &
velmar_pid=$!
wid=$(timeout 30 xdotool search --sync --onlyvisible --name '^Velmar$' | head -n 1)
[ -n "$wid" ] || { echo "Velmar's window did not appear" >&2; exit 1; }
xdotool windowfocus --sync "$wid"  # no window manager here: hand it the keyboard
sleep 0.5

keys() { xdotool key --delay 60 "$@"; }
keys Tab Tab Tab space                                  # 连接
timeout 15 xdotool search --sync --name "^$serial\$" >/dev/null \
  || { echo "Velmar did not connect to $serial" >&2; exit 1; }
keys Tab Tab Tab Tab Tab Tab Tab Tab Tab Tab Tab space  # 采样一次
keys shift+Tab space                                    # 连续采样
sleep 2.3                                               # a few 500 ms timer ticks
keys space                                              # 停止采样
sleep 0.7
import -window "$wid" "$shot"
keys Escape                                             # ends the dialog
wait "$velmar_pid" || true
velmar_pid=""

stats=$("$simctl" stats "$serial" --json)
conversions=$(grep -o '"conversions":[0-9]*' <<<"$stats" | cut -d: -f2)
echo "Velmar connected to $serial, sampled once, started and stopped continuous sampling ($conversions conversions delivered)."
echo "Screenshot: $shot"
echo "Velmar's log: $workdir/KavrixIO.log"
