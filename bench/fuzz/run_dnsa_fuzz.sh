#!/bin/sh
# Builds the DNS reply reader's fuzzer with clang's libFuzzer and runs it for
# a while (default 60 s) from a few seed replies. Not part of the test run.
#   Usage: bench/fuzz/run_dnsa_fuzz.sh [seconds]
set -eu
here=$(cd "$(dirname "$0")" && pwd)
secs=${1:-60}
work=${TMPDIR:-/tmp}/zelk-fuzz-dnsa
mkdir -p "$work/corpus"
# A reply with one A record, and one with a CNAME before it.
printf '\000\007\201\200\000\001\000\001\000\000\000\000\002ab\000\000\001\000\001\300\014\000\001\000\001\000\000\000\074\000\004\012\000\000\001' >"$work/corpus/a"
printf '\000\007\201\200\000\001\000\002\000\000\000\000\002ab\000\000\001\000\001\300\014\000\005\000\001\000\000\000\074\000\004\001c\300\014\300\014\000\001\000\001\000\000\000\074\000\004\012\000\000\002' >"$work/corpus/cname"
bash "$here/build.sh" "$work" dnsa
cd "$work"
./dnsa_fuzz -max_total_time="$secs" -max_len=4096 corpus
