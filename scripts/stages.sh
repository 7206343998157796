# Sourced by the test scripts: stage LABEL COMMAND... runs the command and
# notes its wall time; with KAVRIX_STAGE_TIMES naming a file, the line goes
# there too (label, seconds, exit status, tab-separated), and
# stage_table prints them all. configure DIR ARGS... configures a build
# with Ninja, unless DIR was configured before with another generator.

stage() {
  local label=$1
  shift
  local start=$SECONDS rc=0
  "$@" || rc=$?
  local took=$((SECONDS - start))
  if [ $rc -eq 0 ]; then echo "== $label: $took s"; else echo "== $label: FAILED (exit $rc) after $took s"; fi
  [ -n "${KAVRIX_STAGE_TIMES:-}" ] && printf '%s\t%s\t%s\n' "$label" "$took" "$rc" >> "$KAVRIX_STAGE_TIMES"
  return $rc
}

stage_table() {
  [ -s "${KAVRIX_STAGE_TIMES:-}" ] || return 0
  echo
  echo "| Stage | Wall time | Result |"
  echo "|---|---|---|"
  awk -F'\t' '{ t += $2; printf "| %s | %d min %02d s | %s |\n", $1, $2 / 60, $2 % 60, ($3 == 0 ? "ok" : "FAILED (exit " $3 ")") }
              END { printf "| **all stages** | **%d min %02d s** | |\n", t / 60, t % 60 }' "$KAVRIX_STAGE_TIMES"
}

configure() {
  local dir=$1
  shift
  local gen=(-G Ninja)
  if [ -f "$dir/CMakeCache.txt" ] && ! grep -q '^CMAKE_GENERATOR:INTERNAL=Ninja$' "$dir/CMakeCache.txt"; then
    gen=()
  fi
  cmake -S . -B "$dir" "${gen[@]}" "$@"
}
