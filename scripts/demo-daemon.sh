#!/usr/bin/env bash
# The daemon's main job in a sandbox: a private network + mount namespace
# (its own loopback, routes and firewall tables; the host's are untouched),
# temporary data and module directories, and in place of sing-box the
# STAND-IN core of the test tree (tests/fakes/fakecore) — a small test
# program that imitates a core's ports and control API, not a proxy.
# Usage (as root): scripts/demo-daemon.sh <zelkctl> <fakecore.py>
set -euo pipefail
ctl=$(realpath "$1")
core=$(realpath "$2")
exec unshare -n -m bash -s "$ctl" "$core" <<'EOF'
set -euo pipefail
ctl=$1 core=$2
mount --make-rprivate /
umount -l /sys && mount -t sysfs sysfs /sys
ip link set lo up
# A route out of the namespace, so an app's connection reaches the rules.
ip link add zv0 type veth peer name zv1
ip addr add 10.77.0.1/24 dev zv0 && ip link set zv0 up && ip link set zv1 up
ip route add default via 10.77.0.2 dev zv0

tmp=$(mktemp -d)
trap '"$ctl" stop >/dev/null 2>&1 || true; rm -rf "$tmp"' EXIT
export ZELK_DATA=$tmp/data ZELK_MODDIR=$tmp/module ZELK_NO_CGROUP=1 ZELK_PKGLIST=$tmp/packages.list
mkdir -p "$ZELK_DATA/bin" "$ZELK_MODDIR"
install -m 0755 "$core" "$ZELK_DATA/bin/sing-box"
install -m 0755 "$core" "$ZELK_DATA/bin/xray"
printf 'id=Zelkarn\nname=Zelkarn\nversion=v3.0.1\ndescription=\n' > "$ZELK_MODDIR/module.prop"
echo "com.demo.app 10123 0 /data/user/0/com.demo.app default 3003" > "$ZELK_PKGLIST"
"$ctl" status >/dev/null   # first run: directories and settings.json
python3 - "$ZELK_DATA" <<'PY'
import json, sys
d = sys.argv[1]
s = json.load(open(d + "/settings.json"))
s.update(tunnel_on=True, app_mode="whitelist", apps=["com.demo.app"], ai_enabled=False, logging=True)
json.dump(s, open(d + "/settings.json", "w"), indent=2)
json.dump([{"id": "0123456789ab", "sub_id": "", "name": "Demo node", "type": "socks",
            "server": "127.0.0.1", "port": 1080, "engine": "sing-box",
            "singbox": {"type": "socks", "server": "127.0.0.1", "server_port": 1080},
            "sb_kind": "outbound"}], open(d + "/nodes.json", "w"), indent=2)
PY

echo "== zelkctl start (stand-in core, private namespace)"
"$ctl" start
echo "== state.json"
cat "$ZELK_DATA/run/state.json"; echo
echo "== module.prop"
cat "$ZELK_MODDIR/module.prop"
echo "== own firewall chains"
iptables-save | grep -E '^(\*|:ZELK_|-A (OUTPUT|PREROUTING) )' || true
echo "== the app (uid 10123) fetching http://203.0.113.10/ is steered into the core"
setpriv --reuid 10123 --regid 10123 --clear-groups curl -s -m 5 http://203.0.113.10/ || echo "(no answer)"
echo "== zelkctl restart (full reload)"
"$ctl" restart
echo "== zelkctl stop"
"$ctl" stop
echo "== controller log"
cat "$ZELK_DATA/logs/zelkctl.log"
EOF
