#!/usr/bin/env bash
# Builds the phone's executables: zelkctl (and zelkbridge, when the tree has
# it) as static aarch64 programs with no dependency on the phone's libraries.
# Installs what the cross build needs when it is missing (as root), builds the
# minimal libcurl once into its cache, then builds with the aarch64-static
# preset. The stripped programs, laid out as the module directory's `bin`,
# end up in build-aarch64/module/bin.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/setup-aarch64.sh
bash scripts/curl-aarch64.sh >/dev/null
cmake --preset aarch64-static >/dev/null
targets=(zelkctl)
if grep -q '^build bin/zelkbridge:' build-aarch64/build.ninja; then targets+=(zelkbridge); fi
cmake --build --preset aarch64-static -j "$(nproc)" --target "${targets[@]}"

out=build-aarch64/module/bin
mkdir -p "$out"
for t in "${targets[@]}"; do
  aarch64-linux-gnu-strip -o "$out/$t" "build-aarch64/bin/$t"
  echo "== $t: $(stat -c %s "build-aarch64/bin/$t") bytes, $(stat -c %s "$out/$t") stripped"
  file -b "$out/$t"
done
