#!/usr/bin/env bash
# Builds the phone's executables: zelkctl (and zelkbridge, when the tree has
# it) as static aarch64 programs with no dependency on the phone's libraries,
# and tests them here through qemu: the unit tests of pure code as an aarch64
# test program, and a smoke run of the aarch64 zelkctl. Installs what the
# cross build needs when it is missing (as root) and builds the minimal
# libcurl once into its cache. The stripped programs, laid out as the module
# directory's `bin`, end up in build-aarch64/module/bin.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/setup-aarch64.sh
curl_prefix=$(bash scripts/curl-aarch64.sh)
cmake --preset aarch64-static -DZELK_CURL_PREFIX="$curl_prefix" >/dev/null
cmake --build --preset aarch64-static -j "$(nproc)"

# A static glibc program cannot use NSS (name service switch) or dlopen: the
# linker notes each such function once ("Using 'getaddrinfo' in statically
# linked applications..."). OpenSSL's and libcurl's host-name lookups bring
# some in, never reached because the programs resolve names themselves;
# the programs' own code must not call any of them.
nss='getaddrinfo|getnameinfo|gethostby[a-z0-9_]*|getpw[a-z_]*|getgr[a-z_]*|getsp[a-z_]*|initgroups|getservby[a-z_]*|getprotoby[a-z_]*|getlogin[a-z_]*|dlopen|dlmopen'
own=$(find build-aarch64/CMakeFiles -name '*.o' -not -path '*/test_target.dir/*')
bad=$(aarch64-linux-gnu-nm -A -u $own | grep -E " U ($nss)\$" || true)
if [ -n "$bad" ]; then echo "calls that a static program cannot make:" >&2; echo "$bad" >&2; exit 1; fi

out=build-aarch64/module/bin
mkdir -p "$out"
for t in zelkctl zelkbridge; do
  [ -f "build-aarch64/bin/$t" ] || continue
  aarch64-linux-gnu-strip -o "$out/$t" "build-aarch64/bin/$t"
  echo "== $t: $(stat -c %s "build-aarch64/bin/$t") bytes, $(stat -c %s "$out/$t") stripped"
  file -b "$out/$t"
done
ctest --preset aarch64-static
