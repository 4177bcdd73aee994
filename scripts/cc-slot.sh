#!/usr/bin/env bash
# Compiler launcher: runs one compile while holding one of a fixed number of
# machine-wide slots, so several builds running at once (or one very wide
# build) cannot exhaust memory. ZELK_CC_SLOTS sets the number (default 14).
# A free slot is taken at once; otherwise the compile waits (blocking, no
# polling) on one slot chosen at random.
n=${ZELK_CC_SLOTS:-14}
dir=${TMPDIR:-/tmp}/zelk-cc-slots
mkdir -p "$dir" 2>/dev/null
for ((i = 1; i <= n; i++)); do
  exec 9>>"$dir/$i" || continue
  if flock -n 9; then
    "$@"
    exit $?
  fi
  exec 9>&-
done
exec 9>>"$dir/$((RANDOM % n + 1))" && flock 9
"$@"
exit $?
