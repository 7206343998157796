#!/usr/bin/env bash
# Builds Velmar and the board simulator, starts kavrix-simd with one board in
# a private runtime directory and opens Velmar on it.
#
# With a display, Velmar opens there for you to use; closing it ends the run.
# Without one, Velmar runs under Xvfb: the script connects, samples once,
# starts and stops continuous sampling, saves a screenshot and prints where.
# The simulator is stopped when Velmar ends. Every wait is bounded; a step
# whose effect the board does not show makes the script say so and exit 1.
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
ended() {  # ended PID: the process is gone or has exited (a child not yet waited for)
  local pid comm state
  { read -r pid comm state _ <"/proc/$1/stat"; } 2>/dev/null || return 0
  [ "$state" = Z ]
}
stop_pid() {  # stop_pid PID: SIGTERM, up to 10 s to end, then SIGKILL
  local pid=$1 i
  kill "$pid" 2>/dev/null || return 0
  for ((i = 0; i < 100; i++)); do
    ended "$pid" && break
    sleep 0.1
  done
  kill -KILL "$pid" 2>/dev/null || true
  wait "$pid" 2>/dev/null || true
}
cleanup() {
  [ -n "$velmar_pid" ] && stop_pid "$velmar_pid"
  [ -n "$simd_pid" ] && stop_pid "$simd_pid"
  [ -n "$xvfb_pid" ] && stop_pid "$xvfb_pid"
  rm -rf "$run"
}
trap cleanup EXIT

fail() {  # fail WHAT: says what did not happen, where to look, and exits non-zero
  echo "run-velmar: FAILED: $*" >&2
  echo "  Velmar's log: $workdir/KavrixIO.log; the simulator's output:" >&2
  sed 's/^/    /' "$run/simd.log" >&2 || true
  exit 1
}

wait_for() {  # wait_for SECONDS COMMAND...: polls until COMMAND succeeds, false at the deadline
  local deadline=$((SECONDS + $1)); shift
  until "$@" >/dev/null 2>&1; do
    [ "$SECONDS" -lt "$deadline" ] || return 1
    sleep 0.1
  done
}

# What the board received, from the simulator's statistics.
board_stats() { timeout 10 "$simctl" stats "$serial" --json; }
# request COUNT and LAST bytes (hex) of one control code, as "COUNT LAST"
request_of() {
  grep -o "\"$2\":{\"count\":[0-9]*,\"last\":\"[0-9a-f]*\"" <<<"$1" |
    sed -E 's/.*"count":([0-9]+),"last":"([0-9a-f]*)"/\1 \2/'
}
query=22002C command=220030  # the driver's control codes for queries and commands
requests() { local r; r=$(request_of "$(board_stats)" "$1"); echo "${r%% *}"; }
# board_got CODE MIN PREFIX: at least MIN requests of CODE, the last one starting with PREFIX
board_got() {
  local r; r=$(request_of "$(board_stats)" "$1") || return 1
  [ "${r%% *}" -ge "$2" ] && [[ ${r#* } == "$3"* ]]
}
board_sampling() { [[ $(board_stats) == *"\"sampling\":$1"* ]]; }
ticks() { grep -c "Kavrix_ReadFIFO++" "$workdir/KavrixIO.log" 2>/dev/null || true; }  # FIFO reads so far
ticks_at_least() { [ "$(ticks)" -ge "$1" ]; }

"$simd" --board "$serial" >"$run/simd.log" 2>&1 &
simd_pid=$!
wait_for 15 grep -q "serving" "$run/simd.log" || fail "kavrix-simd did not start within 15 s"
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
# After every step the script waits (bounded) until the board has received
# what that step sends.
Xvfb -displayfd 3 -screen 0 1280x800x24 -nolisten tcp 3>"$run/display" 2>"$run/xvfb.log" &
xvfb_pid=$!
wait_for 15 test -s "$run/display" || fail "Xvfb did not start within 15 s"
export DISPLAY=":$(cat "$run/display")"

(cd "$workdir" && exec "$velmar") &
velmar_pid=$!
wid=$(timeout 20 xdotool search --sync --onlyvisible --name '^Velmar$' | head -n 1) || true
[ -n "$wid" ] || fail "Velmar's window did not appear within 20 s"
timeout 10 xdotool windowfocus --sync "$wid" || fail "Velmar's window did not take the keyboard"  # no window manager here
sleep 0.5

keys() { timeout 20 xdotool key --delay 60 "$@" || fail "xdotool could not press $*"; }

keys Tab Tab Tab space                                  # 连接
timeout 15 xdotool search --sync --name "^$serial\$" >/dev/null || fail "Velmar did not connect to $serial within 15 s"

before=$(requests $query); before=${before:-0}
keys Tab Tab Tab Tab Tab Tab Tab Tab Tab Tab Tab space  # 采样一次
wait_for 15 board_got $query $((before + 1)) 8610 || fail "the board received no ADC read query (采样一次)"

keys shift+Tab space                                    # 连续采样
wait_for 15 board_got $command 1 8620 || fail "the board received no start command (连续采样)"
wait_for 15 board_sampling true || fail "the board did not start sampling"
first=$(ticks)
wait_for 15 ticks_at_least $((first + 3)) || fail "Velmar's 500 ms timer did not drain the FIFO"

keys space                                              # 停止采样
wait_for 15 board_got $command 2 8621 || fail "the board received no stop command (停止采样)"
wait_for 15 board_sampling false || fail "the board did not stop sampling"
sleep 0.5                                               # the caption's repaint
timeout 20 import -window "$wid" "$shot" && [ -s "$shot" ] || fail "no screenshot of Velmar's window"

keys Escape                                             # ends the dialog
wait_for 15 ended "$velmar_pid" || fail "Velmar did not end within 15 s of Escape"
wait "$velmar_pid" || true
velmar_pid=""

stats=$(board_stats) || fail "no statistics from the simulator"
conversions=$(grep -o '"conversions":[0-9]*' <<<"$stats" | cut -d: -f2)
echo "Velmar connected to $serial, sampled once (ADC read query received), started and stopped continuous"
echo "sampling (start and stop commands received; $conversions conversions, $(ticks) timer ticks read the FIFO)."
echo "Screenshot: $shot"
echo "Velmar's log: $workdir/KavrixIO.log"
