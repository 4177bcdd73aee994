#!/usr/bin/env bash
# Compiler launcher: runs one compile while holding one of a fixed number of
# machine-wide slots, so several builds running at once (or one very wide
# build) cannot exhaust memory. ZELK_CC_SLOTS sets the number (default 14).
n=${ZELK_CC_SLOTS:-14}
dir=${TMPDIR:-/tmp}/zelk-cc-slots
mkdir -p "$dir" 2>/dev/null
while :; do
  for ((i = 1; i <= n; i++)); do
    exec 9>>"$dir/$i" || continue
    if flock -n 9; then
      "$@"
      exit $?
    fi
    exec 9>&-
  done
  sleep 0.1
done
