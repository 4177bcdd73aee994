#!/bin/sh
# Builds the subscription body fuzzer (body detection, links, base64, Clash
# lists, sing-box and xray documents) with clang's libFuzzer and runs it for
# a while (default 60 s) from the seed bodies beside this script. Each input
# has a time limit of 2 s: a reader that stops moving forward shows as a
# time-out. Not part of the test run.
#   Usage: bench/fuzz/run_sub_fuzz.sh [seconds] [jobs]
set -eu
here=$(cd "$(dirname "$0")" && pwd)
secs=${1:-60}
jobs=${2:-1}
work=${TMPDIR:-/tmp}/zelk-fuzz-sub
mkdir -p "$work/corpus"
cp "$here"/sub_seeds/* "$work/corpus/"
bash "$here/build.sh" "$work" sub
cd "$work"
if [ "$jobs" -gt 1 ]; then
  # Parallel runs write fuzz-<n>.log in the work directory.
  exec ./sub_fuzz -max_total_time="$secs" -timeout=2 -rss_limit_mb=4096 -max_len=65536 -jobs="$jobs" -workers="$jobs" corpus
fi
exec ./sub_fuzz -max_total_time="$secs" -timeout=2 -rss_limit_mb=4096 -max_len=65536 corpus
