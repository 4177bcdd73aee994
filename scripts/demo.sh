#!/usr/bin/env bash
# Installs what is missing, builds the controller and runs its main job in a
# sandbox: a temporary data and module directory, so nothing on the host is
# changed. For now the job is the controller's first start-up (it creates
# its settings and directories) and its status screen.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/setup.sh
cmake --preset default >/dev/null
cmake --build --preset default -j "$(nproc)" --target zelkctl
ctl=$PWD/build/bin/zelkctl

tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT
export ZELK_DATA=$tmp/data ZELK_MODDIR=$tmp/module ZELK_NO_CGROUP=1

echo "== zelkctl version"
"$ctl" version
echo "== zelkctl status (data directory $ZELK_DATA)"
"$ctl" status
echo "== files made by the first run"
(cd "$ZELK_DATA" && find . -mindepth 1 | sort | while read -r f; do
  printf '%s %s\n' "$(stat -c %a "$f")" "$f"
done)
echo "== settings.json (first lines)"
head -n 12 "$ZELK_DATA/settings.json"
echo
echo "== the daemon, sandboxed: private namespaces and the STAND-IN core of tests/fakes (not a real proxy core)"
if [ "$(id -u)" -eq 0 ]; then
  bash scripts/demo-daemon.sh "$ctl" tests/fakes/fakecore/fakecore.py
else
  echo "(needs root for its private namespaces; skipped)"
fi
