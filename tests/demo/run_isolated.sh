#!/bin/sh
# Runs a test binary in a fresh temporary runtime directory and working
# directory. They must exist before the process starts: libKavrixIO's
# constructor runs before main and reads both.
set -eu
dir=$(mktemp -d "${TMPDIR:-/tmp}/velmar-test.XXXXXX")
trap 'rm -rf "$dir"' EXIT INT TERM
mkdir -m 700 "$dir/run" "$dir/run/kavrix" "$dir/run/kavrix/dev"
mkdir "$dir/work"
cd "$dir/work"
status=0
XDG_RUNTIME_DIR="$dir/run" QT_QPA_PLATFORM="${QT_QPA_PLATFORM:-offscreen}" "$@" || status=$?
exit "$status"
