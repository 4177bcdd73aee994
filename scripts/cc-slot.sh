#!/usr/bin/env bash
# Compiler launcher: runs one compile while holding one of a fixed number of
# machine-wide slots, so several builds running at once (or one very wide
# build) cannot exhaust memory. ZELK_CC_SLOTS sets the number (default 14).
# A free slot is taken at once. Otherwise the compile lines up behind one
# shared queue lock; the compile at its head takes the first slot that comes
# free (any of them: it looks over all slots again every quarter second, and
# meanwhile waits on one), then hands the head of the queue on.
n=${ZELK_CC_SLOTS:-14}
dir=${TMPDIR:-/tmp}/zelk-cc-slots
mkdir -p "$dir" 2>/dev/null
[ -w "$dir" ] || exec "$@"  # no slots to hold: run as is

# take_free: holds a free slot on fd 9 and succeeds, or fails when all are busy.
take_free() {
  local i
  for ((i = 1; i <= n; i++)); do
    exec 9>>"$dir/$i" || continue
    if flock -n 9; then return 0; fi
    exec 9>&-
  done
  return 1
}

if ! take_free; then
  exec 8>>"$dir/queue" && flock 8
  until take_free; do
    exec 9>>"$dir/$((RANDOM % n + 1))" && flock -w 0.25 9 && break
    exec 9>&-
  done
  exec 8>&-
fi
# The compiler keeps fd 9, so the slot is held until it ends.
exec "$@"
