#!/usr/bin/env bash
# Rewrites controller/nodes/root_bundle.pem, the built-in root certificates,
# from the public roots of Debian's ca-certificates package: the PEM blocks of
# /usr/share/ca-certificates/mozilla/*.crt in file-name order, nothing between
# them. Certificates added on this machine (/usr/local/share/ca-certificates,
# the merged /etc/ssl/certs bundle) are never taken. The build embeds the file.
set -euo pipefail
cd "$(dirname "$0")/.."
src=/usr/share/ca-certificates/mozilla
if ! ls "$src"/*.crt >/dev/null 2>&1; then
  echo "no $src/*.crt: install the ca-certificates package" >&2
  exit 1
fi
out=controller/nodes/root_bundle.pem
tmp=$(mktemp "$out.XXXXXX")
trap 'rm -f "$tmp"' EXIT
LC_ALL=C
for f in "$src"/*.crt; do
  # Only the PEM block, with Unix line ends.
  sed -n '/-----BEGIN CERTIFICATE-----/,/-----END CERTIFICATE-----/p' "$f" | tr -d '\r'
done >"$tmp"
n=$(grep -c -- '-----BEGIN CERTIFICATE-----' "$tmp")
openssl crl2pkcs7 -nocrl -certfile "$tmp" >/dev/null  # every block parses
mv "$tmp" "$out"
trap - EXIT
echo "$out: $n certificates, $(wc -c <"$out") bytes"
