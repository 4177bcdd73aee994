#!/usr/bin/env bash
# Installs what the phone's (static aarch64) build needs on top of the native
# one: the cross compiler, the arm64 development packages of the libraries
# (side by side with the native ones), qemu for running the results here, and
# Debian's source package lists for building the minimal libcurl. Skips what
# is present.
set -euo pipefail
pkgs=(crossbuild-essential-arm64 qemu-user-static dpkg-dev make file
      libssl-dev:arm64 libboost1.81-dev:arm64 libre2-dev:arm64 libfmt-dev:arm64
      libnghttp2-dev:arm64 zlib1g-dev:arm64 libgtest-dev:arm64 libgmock-dev:arm64
      nlohmann-json3-dev)
srclist=/etc/apt/sources.list.d/zelkarn-deb-src.sources

need_arch=0
dpkg --print-foreign-architectures | grep -qx arm64 || need_arch=1
need_src=0
[ -e "$srclist" ] || need_src=1
missing=()
for p in "${pkgs[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed' || missing+=("$p")
done
if [ "$need_arch" -eq 0 ] && [ "$need_src" -eq 0 ] && [ ${#missing[@]} -eq 0 ]; then exit 0; fi

if [ "$(id -u)" -ne 0 ]; then echo "setup-aarch64: run as root to install packages" >&2; exit 1; fi
export DEBIAN_FRONTEND=noninteractive
if [ "$need_arch" -eq 1 ]; then
  echo "setup-aarch64: adding the arm64 architecture"
  dpkg --add-architecture arm64
fi
if [ "$need_src" -eq 1 ]; then
  echo "setup-aarch64: adding Debian's source package lists ($srclist)"
  cat > "$srclist" <<'LIST'
Types: deb-src
URIs: http://deb.debian.org/debian
Suites: bookworm bookworm-updates
Components: main
Signed-By: /usr/share/keyrings/debian-archive-keyring.gpg

Types: deb-src
URIs: http://deb.debian.org/debian-security
Suites: bookworm-security
Components: main
Signed-By: /usr/share/keyrings/debian-archive-keyring.gpg
LIST
fi
apt-get update -qq
if [ ${#missing[@]} -gt 0 ]; then
  echo "setup-aarch64: installing ${missing[*]}"
  # A Multi-Arch package has one version on both architectures, so the native
  # half of a pair may be upgraded along with the new arm64 one.
  apt-get install -y -qq --no-install-recommends "${missing[@]}" >/dev/null
fi
