#!/usr/bin/env bash
# Smoke run of the phone's zelkctl (static aarch64) through qemu user-mode
# emulation: usage and version, the first settings load in a temporary data
# directory, the SNI router answering a loopback client, and a subscription download over HTTPS from a loopback stand-in,
# resolved by the controller's own resolver and checked against the root pool.
# The network parts run in a private network and mount namespace (own
# loopback and firewall tables) with a private view of the root directory, so
# the stand-in CA can sit in the Android user CA directory; the host is not
# touched. Usage (as root): zelkctl_smoke.sh <qemu-aarch64-static> <zelkctl>
set -euo pipefail
if [ "$(id -u)" -ne 0 ]; then echo "needs root (namespaces)"; exit 77; fi
qemu=$(realpath "$1")
ctl=$(realpath "$2")
src=$(realpath "$(dirname "$0")/../..")
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
z() { timeout 60 "$qemu" "$ctl" "$@"; }
fail() { echo "FAIL: $*" >&2; exit 1; }

# Every word but "probe" and "router" loads (and so creates) the settings: keep
# them in the temporary data directory from the first run on.
export ZELK_DATA=$work/data ZELK_MODDIR=$work/module ZELK_NO_CGROUP=1

echo "== usage and version"
z >"$work/usage" 2>&1 || true
grep -q "zelkctl start | stop" "$work/usage" || { cat "$work/usage"; fail "usage text"; }
[ "$(z version)" = "$(sed -n 's/^project(zelkarn VERSION \([0-9.]*\).*/\1/p' "$src/CMakeLists.txt")" ] || fail "version"

echo "== first settings load"
z status >"$work/status" || { cat "$work/status"; fail "status"; }
[ -s "$ZELK_DATA/settings.json" ] || fail "no settings.json"
python3 -c 'import json,sys; s=json.load(open(sys.argv[1])); assert s["settings_version"] == 6 and "dns_direct" in s, s' "$ZELK_DATA/settings.json" ||
  fail "settings.json"
for d in "$ZELK_DATA" "$ZELK_DATA/run" "$ZELK_DATA/logs" "$ZELK_DATA/bin"; do
  [ "$(stat -c %a "$d")" = 700 ] || fail "mode of $d"
done

echo "== namespace parts"
unshare -n -m bash -s "$qemu" "$ctl" "$src" "$work" <<'EOF'
set -euo pipefail
qemu=$1 ctl=$2 src=$3 work=$4
fail() { echo "FAIL: $*" >&2; exit 1; }
mount --make-rprivate /
ip link set lo up

# A private root: the host's top-level directories bound in, and an own /data
# holding the stand-in CA as an Android user CA.
root=$work/root
mkdir "$root" && mount -t tmpfs -o mode=0755 tmpfs "$root"
for e in /*; do
  n=${e#/}
  if [ -L "$e" ]; then cp -P "$e" "$root/$n"; continue; fi
  [ -d "$e" ] && [ "$n" != data ] || continue
  mkdir "$root/$n" && mount --rbind "$e" "$root/$n"
done
cd "$work"
openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -days 2 -subj "/CN=Zelkarn smoke CA" \
  -keyout ca.key -out ca.pem 2>/dev/null
openssl req -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -subj "/CN=sub.test" \
  -keyout srv.key -out srv.csr 2>/dev/null
printf 'subjectAltName=DNS:sub.test,DNS:gw.test\n' > srv.ext
openssl x509 -req -in srv.csr -CA ca.pem -CAkey ca.key -CAcreateserial -days 2 -extfile srv.ext -out srv.pem 2>/dev/null
mkdir -p "$root/data/misc/user/0/cacerts-added"
cp ca.pem "$root/data/misc/user/0/cacerts-added/5a31e2a0.0"

exec chroot "$root" bash -s "$qemu" "$ctl" "$src" "$work" <<'IN'
set -euo pipefail
qemu=$1 ctl=$2 src=$3 work=$4
cd "$work"
fail() { echo "FAIL: $*" >&2; for f in "$work"/*.log "$ZELK_DATA/logs/zelkctl.log"; do [ -f "$f" ] && { echo "-- $f"; cat "$f"; }; done; exit 1; }
z() { timeout 60 "$qemu" "$ctl" "$@"; }
pids=()
trap 'for p in "${pids[@]}"; do kill "$p" 2>/dev/null || true; done' EXIT
wait_file() { for _ in $(seq 100); do [ -e "$1" ] && return 0; sleep 0.1; done; return 1; }

echo "== SNI router answers a loopback client"
# Under user-mode emulation the original destination of a redirected
# connection cannot be read (qemu does not pass that socket option on), and
# the router closes a connection without one before it waits for a
# ClientHello. So this checks the listener, that refusal and its log line;
# the ClientHello reader runs in the unit tests under emulation, the relay
# is tested natively.
cat > router.json <<'J'
{"routes": {"gw.test": "g1"}, "groups": {"g1": {"mode": "gateway", "gateway": "127.0.0.2"}}, "log": true}
J
"$qemu" "$ctl" router -c router.json >router.log 2>&1 &
pids+=($!)
for _ in $(seq 100); do ss -ltnH 'sport = :17896' | grep -q . && break; sleep 0.1; done
ss -ltnH 'sport = :17896' | grep -q . || fail "router not listening"
grep -q "router ready" router.log || fail "router did not report ready"
timeout 20 openssl s_client -connect 127.0.0.1:17896 -servername gw.test </dev/null >client.log 2>&1 || true
for _ in $(seq 50); do grep -q "исходный адрес недоступен" router.log && break; sleep 0.1; done
grep -q "исходный адрес недоступен" router.log || fail "router did not refuse the unredirected client"
kill -0 "${pids[-1]}" 2>/dev/null || fail "router ended after a client"

echo "== subscription download over HTTPS through the own resolver"
python3 "$src/tests/fakes/netfakes/dnsfake.py" --listen 127.0.0.1:53 --log dns.log --ready dns.ready \
  --a sub.test=127.0.0.1 &
pids+=($!)
link="trojan://pass@t1.example:443?sni=t1.example#Smoke"
python3 - "$link" <<'PY'
import base64, json, sys
body = base64.b64encode((sys.argv[1] + "\n").encode()).decode()
json.dump({"/s1": {"status": 200, "body": body}}, open("routes.json", "w"))
PY
python3 "$src/tests/fakes/netfakes/httpfake.py" --listen 127.0.0.1:8443 --tls srv.pem srv.key --script routes.json \
  --log http.log --ready http.ready &
pids+=($!)
wait_file dns.ready && wait_file http.ready || fail "stand-ins did not start"
python3 - "$ZELK_DATA/settings.json" <<'PY'
import json, sys
s = json.load(open(sys.argv[1]))
s["dns_direct"] = "127.0.0.1"
json.dump(s, open(sys.argv[1], "w"), indent=2)
PY
export PATH=$src/tests/fakes/getprop:$PATH ZELK_FAKE_DIR=$work
reply=$(z api '{"cmd":"subs.add","args":{"url":"https://sub.test:8443/s1"}}') || fail "subs.add: $reply"
python3 - "$reply" "$ZELK_DATA/nodes.json" <<'PY' || fail "subscription reply: $reply"
import json, sys
r = json.loads(sys.argv[1])
assert r.get("ok") is True and not r.get("error"), r
assert r["data"]["node_count"] == 1, r
nodes = json.load(open(sys.argv[2]))
assert [n["name"] for n in nodes] == ["Smoke"], nodes
PY
grep -q " sub.test " dns.log || fail "the own resolver did not ask the stand-in"
grep -q '"/s1"' http.log || fail "no request reached the provider"
echo "zelkctl smoke: all passed"
IN
EOF
