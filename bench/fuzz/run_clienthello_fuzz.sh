#!/bin/sh
# Builds the ClientHello parser fuzzer with clang's libFuzzer and runs it for
# a while (default 60 s) over a corpus seeded with the captured ClientHellos.
# Not part of the test run.   Usage: bench/fuzz/run_clienthello_fuzz.sh [seconds]
set -eu
here=$(cd "$(dirname "$0")" && pwd)
root=$(cd "$here/../.." && pwd)
secs=${1:-60}
work=${TMPDIR:-/tmp}/zelk-fuzz-clienthello
mkdir -p "$work/corpus"
cp "$root"/tests/controller/steering/fixtures/hello_*.bin "$work/corpus/"
bash "$here/build.sh" "$work" clienthello
cd "$work"
./clienthello_fuzz -max_total_time="$secs" -max_len=70000 corpus
