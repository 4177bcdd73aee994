#!/usr/bin/env bash
# Builds a minimal static libcurl for aarch64 from Debian's own source package,
# once, into a cache directory outside the source tree (default
# ~/.cache/zelkarn/curl-aarch64, or $ZELK_CACHE/curl-aarch64). Debian's own
# libcurl.a cannot be linked statically (GSSAPI, LDAP, RTMP and their
# libraries have no usable static form), so this one has OpenSSL, nghttp2
# and zlib only: HTTP, HTTPS, HTTP/2, HTTP(S) and SOCKS proxies. Skips the
# build when the cache already holds a library built with these options.
# Needs what scripts/setup-aarch64.sh installs. Prints the install prefix.
set -euo pipefail
cache=${ZELK_CACHE:-${HOME:-/root}/.cache/zelkarn}
prefix=$cache/curl-aarch64
host=aarch64-linux-gnu

opts=(--host=$host --disable-shared --enable-static --disable-dependency-tracking
      --with-openssl --with-nghttp2 --with-zlib
      --without-brotli --without-zstd --without-libpsl --without-libidn2
      --without-librtmp --without-libssh2 --without-libssh --without-gssapi
      --without-libgsasl --without-ngtcp2 --without-nghttp3 --without-quiche
      --without-ca-bundle --without-ca-path --without-ca-fallback
      --disable-ldap --disable-ldaps --disable-ftp --disable-file --disable-rtsp
      --disable-dict --disable-telnet --disable-tftp --disable-pop3 --disable-imap
      --disable-smb --disable-smtp --disable-gopher --disable-mqtt
      --disable-netrc --disable-ntlm-wb --disable-manual)
cflags="-O2 -ffunction-sections -fdata-sections"
key=$(printf '%s\n' "${opts[*]}" "$cflags" | sha256sum | cut -c1-16)

mkdir -p "$cache"
exec 8>"$cache/.curl-aarch64.lock"
flock 8
if [ -f "$prefix/lib/libcurl.a" ] && [ "$(cat "$prefix/.key" 2>/dev/null)" = "$key" ]; then
  echo "$prefix"
  exit 0
fi

work=$(mktemp -d "$cache/.curl-build.XXXXXX")
trap 'rm -rf "$work"' EXIT
echo "curl-aarch64: building the minimal libcurl into $prefix" >&2
# (Every step is chained: errexit does not apply inside an `if` condition.)
if ! (
  cd "$work" &&
  apt-get source curl &&
  src=$(find . -maxdepth 1 -type d -name 'curl-*' | head -n 1) &&
  cd "$src" &&
  PKG_CONFIG_LIBDIR=/usr/lib/$host/pkgconfig:/usr/share/pkgconfig PKG_CONFIG_PATH= \
    ./configure "${opts[@]}" --prefix="$work/out" \
    CC=$host-gcc AR=$host-ar RANLIB=$host-ranlib STRIP=$host-strip CFLAGS="$cflags" &&
  make -j "$(nproc)" -C lib &&
  make -C lib install &&
  make -C include install &&
  head -n 1 debian/changelog > "$work/out/.version"
) >"$work/build.log" 2>&1; then
  tail -n 40 "$work/build.log" >&2
  echo "curl-aarch64: build failed" >&2
  exit 1
fi
echo "$key" > "$work/out/.key"
rm -rf "$prefix.old"
[ -e "$prefix" ] && mv "$prefix" "$prefix.old"
mv "$work/out" "$prefix"
rm -rf "$prefix.old"
echo "$prefix"
