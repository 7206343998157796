#!/bin/sh
# The installed tree works on its own: the programs, their modules and the
# private libraries in lib/kavrix, the Python package, all installed into a
# fresh prefix and run from there (an install drops the build tree's run
# paths, so nothing can come from the build).
# Usage: install_test.sh BUILD_DIR PYTHON|"" PYTHON_DIR NATS(ON|OFF) SCOPE(ON|OFF)
# CMAKE names the cmake to install with (default: the one on PATH).
set -eu
build=$1 python=$2 pydir=$3 nats=$4 scope=$5
base=$(mktemp -d /tmp/kavrix-install-test-XXXXXX)
trap 'rm -rf "$base"' EXIT
prefix=$base/prefix
mkdir "$base/run" "$base/work"
export XDG_RUNTIME_DIR=$base/run QT_QPA_PLATFORM=offscreen
unset KAVRIX_LOG LD_LIBRARY_PATH
cd "$base/work"
fail() { echo "FAIL: $*" >&2; exit 1; }

"${CMAKE:-cmake}" --install "$build/SW/DLL" --prefix "$prefix" --component KavrixIO_Runtime > /dev/null
for dir in SW/ACQ SW/CLI SW/PY SW/SCOPE; do
  if [ -f "$build/$dir/cmake_install.cmake" ]; then
    "${CMAKE:-cmake}" --install "$build/$dir" --prefix "$prefix" > /dev/null
  fi
done

expected="bin/kavrix lib/kavrix/kavrix-cli.so lib/kavrix/libkavrix-acq.so"
if [ "$nats" = ON ]; then expected="$expected lib/kavrix/libkavrix-nats.so"; fi
if [ "$scope" = ON ]; then expected="$expected bin/kavrix-scope lib/kavrix/kavrix-scope-app.so"; fi
for f in $expected; do [ -f "$prefix/$f" ] || fail "$f is not installed"; done

"$prefix/bin/kavrix" --help > /dev/null || fail "the installed kavrix does not run"
if [ "$scope" = ON ]; then
  "$prefix/bin/kavrix-scope" --help > /dev/null || fail "the installed kavrix-scope does not run"
fi
if [ "$nats" = ON ]; then
  # Port 1 refuses: the refusal is the NATS library's, so it was loaded.
  err=$("$prefix/bin/kavrix" list --from nats://127.0.0.1:1 2>&1) && fail "kavrix list --from a closed port succeeded"
  case $err in
    *"no NATS server answers"*) ;;
    *) fail "kavrix list --from: $err" ;;
  esac
fi

if [ -n "$python" ]; then
  PYTHONPATH=$prefix/$pydir "$python" - "$prefix" "$nats" <<'PY' || fail "the installed package"
import sys
import kavrix
prefix, nats = sys.argv[1], sys.argv[2]
if nats == "ON":
    try:
        kavrix.remote("nats://127.0.0.1:1")
        sys.exit("kavrix.remote connected to a closed port")
    except kavrix.Error as e:
        assert "no NATS server answers" in str(e), e
files = {line.split()[-1] for line in open("/proc/self/maps") if "/" in line}
ours = {f for f in files if "kavrix" in f.rsplit("/", 1)[-1].lower() and ".so" in f}
assert ours and all(path.startswith(prefix + "/") for path in ours), ours
PY
fi
if [ "$nats" = ON ]; then
  # Without the NATS library, only the network's commands fail, and they say why.
  rm "$prefix/lib/kavrix/libkavrix-nats.so"
  "$prefix/bin/kavrix" --help > /dev/null || fail "kavrix does not run without the NATS library"
  err=$("$prefix/bin/kavrix" list --from nats://127.0.0.1:1 2>&1) && fail "kavrix list --from ran without the NATS library"
  case $err in
    *"cannot load the NATS support: $prefix/lib/kavrix/libkavrix-nats.so: "*"No such file"*) ;;
    *) fail "kavrix list --from without the NATS library: $err" ;;
  esac
fi
echo "installed tree works: $prefix"
