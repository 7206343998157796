#!/bin/sh
# Compares the built library's ABI with the one kept in the tree and fails
# when anything was removed or changed incompatibly; additions pass (they
# belong in a new version node). With --update, rewrites the kept file.
#   check_abi.sh LIBRARY KEPT_ABI HEADERS_DIR [--update]
set -eu
lib=$1 kept=$2 headers=$3
tmp=$(mktemp)
trap 'rm -f "$tmp"' EXIT
abidw --no-corpus-path --no-comp-dir-path --no-show-locs --no-elf-needed --exported-interfaces-only \
  --headers-dir "$headers" --drop-private-types \
  --out-file "$tmp" "$lib"
if [ "${4:-}" = --update ]; then
  cp "$tmp" "$kept"
  echo "wrote $kept"
  exit 0
fi
set +e
abidiff --no-show-locs --exported-interfaces-only --headers-dir2 "$headers" "$kept" "$tmp"
rc=$?
set -e
# abidiff's status is a bit set: 1 error, 2 usage, 4 a change, 8 an
# incompatible change (a removed or changed function, type or version).
if [ $((rc & 11)) -ne 0 ]; then
  echo "the library's ABI no longer contains the one kept in $kept (abidiff status $rc)" >&2
  exit 1
fi
if [ $((rc & 4)) -ne 0 ]; then
  echo "the ABI grew: record it with tests/abi/check_abi.sh $lib $kept $headers --update"
fi
exit 0
