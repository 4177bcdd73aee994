#!/usr/bin/env bash
# Builds libFuzzer harnesses with clang: every source once, all at the same
# time, each compile holding a machine-wide slot (scripts/cc-slot.sh), then
# one link per harness. CI builds them all so that they keep building.
#   Usage: bench/fuzz/build.sh <out-dir> [clienthello|dnsa|sub ...]   (default: all)
# Leaves <out-dir>/<name>_fuzz.
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
root=$(cd "$here/../.." && pwd)
out=$1
shift
[ $# -gt 0 ] || set -- clienthello dnsa sub

# The code each harness reads, beside its own <name>_fuzz.cpp.
declare -A srcs libs
srcs[clienthello]="controller/steering/clienthello.cpp common/gostr.cpp common/error.cpp"
srcs[dnsa]="controller/steering/smartdns_wire.cpp common/gostr.cpp common/error.cpp"
srcs[sub]=""
for f in parse_sub parse_clash yaml import_configs parse_links build build_singbox build_xray url textfuncs; do
  srcs[sub]+=" controller/nodes/$f.cpp"
done
for f in gostr error jsonutil base64 netaddr; do
  srcs[sub]+=" common/$f.cpp"
done
libs[sub]="-lcrypto"

flags=(-std=c++20 -O1 -g -DFMT_HEADER_ONLY=1 -I"$root" -fno-sanitize-recover=undefined)
mkdir -p "$out/obj"
declare -A objs
for name in "$@"; do
  [ -n "${srcs[$name]+set}" ] || { echo "build.sh: no fuzz harness \"$name\"" >&2; exit 2; }
  for s in bench/fuzz/${name}_fuzz.cpp ${srcs[$name]}; do
    objs[$s]="$out/obj/${s//\//_}.o"
  done
done

pids=()
for s in "${!objs[@]}"; do
  "$root/scripts/cc-slot.sh" clang++ "${flags[@]}" -fsanitize=fuzzer-no-link,address,undefined \
    -c "$root/$s" -o "${objs[$s]}" &
  pids+=($!)
done
failed=0
for p in "${pids[@]}"; do wait "$p" || failed=1; done
[ $failed = 0 ] || { echo "build.sh: a compile failed" >&2; exit 1; }

for name in "$@"; do
  o=()
  for s in bench/fuzz/${name}_fuzz.cpp ${srcs[$name]}; do o+=("${objs[$s]}"); done
  # shellcheck disable=SC2086  # the library list splits into words
  clang++ "${flags[@]}" -fsanitize=fuzzer,address,undefined "${o[@]}" ${libs[$name]:-} -o "$out/${name}_fuzz"
done
