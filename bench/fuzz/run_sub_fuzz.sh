#!/bin/sh
# Builds the subscription body fuzzer (body detection, links, base64, Clash
# lists, sing-box and xray documents) with clang's libFuzzer and runs it for
# a while (default 60 s) from the seed bodies beside this script. Each input
# has a time limit of 2 s: a reader that stops moving forward shows as a
# time-out. Not part of the test run.
#   Usage: bench/fuzz/run_sub_fuzz.sh [seconds] [jobs]
set -eu
here=$(cd "$(dirname "$0")" && pwd)
root=$(cd "$here/../.." && pwd)
secs=${1:-60}
jobs=${2:-1}
work=${TMPDIR:-/tmp}/zelk-fuzz-sub
mkdir -p "$work/corpus" "$work/obj"
cp "$here"/sub_seeds/* "$work/corpus/"
srcs="$here/sub_fuzz.cpp"
for f in parse_sub parse_clash yaml import_configs parse_links build build_singbox build_xray url textfuncs; do
  srcs="$srcs $root/controller/nodes/$f.cpp"
done
for f in gostr error jsonutil base64; do
  srcs="$srcs $root/common/$f.cpp"
done
clang++ -std=c++20 -O1 -g -DFMT_HEADER_ONLY=1 -I"$root" \
  -fsanitize=fuzzer,address,undefined -fno-sanitize-recover=undefined \
  $srcs -lcrypto -o "$work/fuzz"
cd "$work"
if [ "$jobs" -gt 1 ]; then
  # Parallel runs write fuzz-<n>.log in the work directory.
  exec ./fuzz -max_total_time="$secs" -timeout=2 -rss_limit_mb=4096 -max_len=65536 -jobs="$jobs" -workers="$jobs" corpus
fi
exec ./fuzz -max_total_time="$secs" -timeout=2 -rss_limit_mb=4096 -max_len=65536 corpus
