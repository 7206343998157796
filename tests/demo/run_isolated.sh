#!/bin/sh
# Runs a test binary in a fresh temporary runtime directory and working
# directory. They must exist before the process starts: libKavrixIO's
# constructor runs before main and reads both.
set -eu
here=$(cd "$(dirname "$0")" && pwd)
# ThreadSanitizer builds: Qt's own races are not ours (see qt.tsan.supp).
export TSAN_OPTIONS="${TSAN_OPTIONS:+$TSAN_OPTIONS }suppressions=$here/qt.tsan.supp"
dir=$(mktemp -d "${TMPDIR:-/tmp}/velmar-test.XXXXXX")
trap 'rm -rf "$dir"' EXIT INT TERM
mkdir -m 700 "$dir/run" "$dir/run/kavrix" "$dir/run/kavrix/dev"
mkdir "$dir/work"
cd "$dir/work"
status=0
XDG_RUNTIME_DIR="$dir/run" QT_QPA_PLATFORM="${QT_QPA_PLATFORM:-offscreen}" "$@" || status=$?
exit "$status"
