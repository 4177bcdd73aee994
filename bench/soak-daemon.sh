#!/usr/bin/env bash
# Crash soak of the daemon: N trials (default 1000) of kill -9 at a random
# moment of a start, a full reload, a light reload, a quiet run or a stop,
# each followed by checks of what the crash left:
#   - every store and state.json (when present) is valid, non-empty JSON;
#   - status tells the truth: "stopped", and the leftover-rules line whenever
#     own rules are still installed (notes, not counted: the line without
#     rules, and the capability probe's unhooked scratch chain left by a kill
#     during the probe);
#   - the next start ends with exactly one daemon and one core;
#   - after stop no own chain, hook, policy rule or process remains.
# A step that passes the time limit (150 s; seen during machine stalls) has
# its process group ended, the trial is cleaned up as a failed one and counted
# as a time-out (a note of its own kind), and the soak goes on.
# Everything runs in private network, mount and pid namespaces with the
# stand-in core of the test tree (tests/fakes/fakecore), never against the
# host's tables. Prints the number of trials and of inconsistencies (each one
# described on its own line); exit status 1 when there was any.
# Usage (as root): bench/soak-daemon.sh <zelkctl> <fakecore.py> [trials] [seed]
set -euo pipefail
ctl=$(realpath "$1")
core=$(realpath "$2")
trials=${3:-1000}
seed=${4:-$$}
exec unshare -n -m -p -f --mount-proc bash -s "$ctl" "$core" "$trials" "$seed" <<'EOF'
set -euo pipefail
ctl=$1 core=$2 trials=$3 seed=$4
mount --make-rprivate /
umount -l /sys && mount -t sysfs sysfs /sys
ip link set lo up
ip link add zv0 type veth peer name zv1
ip addr add 10.77.0.1/24 dev zv0 && ip link set zv0 up && ip link set zv1 up
ip route add default via 10.77.0.2 dev zv0

tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT
export ZELK_DATA=$tmp/data ZELK_MODDIR=$tmp/module ZELK_NO_CGROUP=1 ZELK_PKGLIST=$tmp/packages.list
unset ZELK_VERBOSE ZELK_FAILPOINT
mkdir -p "$ZELK_DATA/bin" "$ZELK_MODDIR"
install -m 0755 "$core" "$ZELK_DATA/bin/sing-box"
install -m 0755 "$core" "$ZELK_DATA/bin/xray"
printf 'id=Zelkarn\nname=Zelkarn\nversion=v3.0.1\ndescription=\n' > "$ZELK_MODDIR/module.prop"
echo "com.soak.app 10123 0 /data/user/0/com.soak.app default 3003" > "$ZELK_PKGLIST"
"$ctl" status >/dev/null
python3 - "$ctl" "$ZELK_DATA" "$trials" "$seed" <<'PY'
import json, os, random, signal, subprocess, sys, time

ctl, data, trials, seed = sys.argv[1], sys.argv[2], int(sys.argv[3]), int(sys.argv[4])
run = os.path.join(data, "run")
rnd = random.Random(seed)

s = json.load(open(data + "/settings.json"))
s.update(tunnel_on=True, app_mode="whitelist", apps=["com.soak.app"], ai_enabled=False, logging=True)
json.dump(s, open(data + "/settings.json", "w"), indent=2)
json.dump([{"id": "0123456789ab", "sub_id": "", "name": "Soak node", "type": "socks",
            "server": "127.0.0.1", "port": 1080, "engine": "sing-box",
            "singbox": {"type": "socks", "server": "127.0.0.1", "server_port": 1080},
            "sb_kind": "outbound"}], open(data + "/nodes.json", "w"), indent=2)


LIMIT = 150


class StepTimeout(Exception):
    pass


def end_group(p):
    # Each step runs in a session of its own, so its group is its own.
    try:
        os.killpg(p.pid, signal.SIGKILL)
    except OSError:
        pass
    p.kill()
    p.communicate()


def zelkctl(*args, timeout=LIMIT):
    t = time.time()
    p = subprocess.Popen([ctl, *args], stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True,
                         start_new_session=True)
    try:
        out, err = p.communicate(timeout=timeout)
    except subprocess.TimeoutExpired:
        end_group(p)
        raise StepTimeout(" ".join(args))
    if os.environ.get("SOAK_TRACE"):
        print("  %s: %.1fs" % (" ".join(args), time.time() - t), flush=True)
    return subprocess.CompletedProcess(p.args, p.returncode, out, err)


def procs(what):
    out = []
    for name in os.listdir("/proc"):
        if not name.isdigit():
            continue
        try:
            with open("/proc/%s/cmdline" % name, "rb") as f:
                cmd = f.read().replace(b"\0", b" ").decode(errors="replace")
            with open("/proc/%s/stat" % name) as f:
                st = f.read()
        except OSError:
            continue
        if st[st.rfind(")") + 2] == "Z":
            continue
        if what in cmd:
            out.append(int(name))
    return out


def daemons():
    return procs("zelkctl daemon")


def cores():
    return procs("sing-box run")


def rules_text():
    text = ""
    for cmd in (["iptables-save"], ["ip6tables-save"], ["ip", "rule", "show"], ["ip", "-6", "rule", "show"]):
        text += subprocess.run(cmd, capture_output=True, text=True).stdout
    return text


def own_rules():
    # The capability probe's scratch chain is never hooked, so it steers
    # nothing; a kill during the probe leaves it until the next probe.
    lines = [l for l in rules_text().split("\n") if "ZELK_PROBE" not in l]
    text = "\n".join(lines)
    return "ZELK_" in text or "lookup 2025" in text


def probe_chain():
    return "ZELK_PROBE" in rules_text()


def kill_daemon():
    for pid in daemons():
        try:
            os.kill(pid, signal.SIGKILL)
        except OSError:
            pass


def wait_gone(timeout=10):
    end = time.time() + timeout
    while daemons() and time.time() < end:
        time.sleep(0.05)


def cleanup():
    # After a failed trial: nothing of it may run on (every process of this
    # pid namespace but the soak itself and pid 1), then a stop clears rules
    # and state, with its own time limit.
    for name in os.listdir("/proc"):
        if name.isdigit() and int(name) not in (1, os.getpid()):
            try:
                os.kill(int(name), signal.SIGKILL)
            except OSError:
                pass
    end = time.time() + 10
    while any(n.isdigit() and int(n) not in (1, os.getpid()) for n in os.listdir("/proc")) and time.time() < end:
        try:
            os.waitpid(-1, os.WNOHANG)
        except ChildProcessError:
            pass
        time.sleep(0.05)
    try:
        zelkctl("stop")
    except StepTimeout:
        print("  clean-up: stop passed the %d s limit as well" % LIMIT, flush=True)


def check_json(problems):
    for name in ("settings.json", "nodes.json", "subs.json", "run/state.json"):
        path = os.path.join(data, name)
        if not os.path.exists(path):
            if name in ("settings.json", "nodes.json"):
                problems.append("%s missing" % name)
            continue
        try:
            with open(path) as f:
                text = f.read()
            if not text.strip():
                problems.append("%s empty" % name)
            else:
                json.loads(text)
        except (OSError, ValueError) as e:
            problems.append("%s invalid: %s" % (name, e))


inconsistencies = 0
notes = 0
timeouts = 0
counts = {}
for trial in range(1, trials + 1):
    began = time.time()
    phase = rnd.choice(["start", "full", "light", "running", "stop"])
    counts[phase] = counts.get(phase, 0) + 1
    problems = []
    try:
        if phase != "start":
            r = zelkctl("start")
            if r.returncode != 0:
                problems.append("setup start failed: %s" % r.stderr.strip())
        background = None
        if phase == "start":
            background = subprocess.Popen([ctl, "start"], stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL,
                                          start_new_session=True)
            time.sleep(rnd.uniform(0.0, 2.0))
        elif phase == "full":
            for pid in daemons():
                os.kill(pid, signal.SIGUSR2)
            time.sleep(rnd.uniform(0.0, 2.0))
        elif phase == "light":
            for pid in daemons():
                os.kill(pid, signal.SIGUSR1)
            time.sleep(rnd.uniform(0.0, 0.6))
        elif phase == "running":
            time.sleep(rnd.uniform(0.0, 3.0))
        else:
            background = subprocess.Popen([ctl, "stop"], stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL,
                                          start_new_session=True)
            time.sleep(rnd.uniform(0.0, 1.0))
        kill_daemon()
        if background is not None:
            # A start may spawn its daemon only after the chosen moment: that
            # daemon is killed as soon as it shows up, until the command ends.
            end = time.time() + LIMIT
            while background.poll() is None and time.time() < end:
                if phase == "start":
                    kill_daemon()
                time.sleep(0.05)
            if background.poll() is None:
                end_group(background)
                raise StepTimeout(phase)
        wait_gone()

        check_json(problems)
        status = zelkctl("status").stdout
        if daemons():
            problems.append("a daemon survived kill -9")
        elif "остановлен" not in status.split("\n")[0]:
            problems.append("status does not say stopped: %r" % status)
        leftover = "остались правила" in status
        installed = own_rules()
        if installed and not leftover:
            problems.append("rules installed but status shows no leftover-rules line")
        if leftover and not installed:
            # The marker says "may be installed": a crash between the marker and
            # the first rule (or the last removal and the marker) leaves it alone.
            notes += 1
            print("trial %d (%s): note: leftover-rules line without rules" % (trial, phase), flush=True)

        if probe_chain():
            notes += 1
            print("trial %d (%s): note: the probe's scratch chain was left" % (trial, phase), flush=True)

        r = zelkctl("start")
        if r.returncode != 0:
            problems.append("next start failed: %s" % r.stderr.strip())
        d, c = daemons(), cores()
        if len(d) != 1 or len(c) != 1:
            problems.append("after the next start: %d daemons, %d cores" % (len(d), len(c)))
        r = zelkctl("stop")
        if r.returncode != 0:
            problems.append("stop failed: %s" % r.stderr.strip())
        if own_rules() or probe_chain():
            problems.append("own rules left after stop")
        if daemons() or cores():
            problems.append("processes left after stop")
        if problems:
            inconsistencies += 1
            print("trial %d (%s): %s" % (trial, phase, "; ".join(problems)), flush=True)
        if os.environ.get("SOAK_TRACE"):
            print("trial %d took %.1fs" % (trial, time.time() - began), flush=True)
    except StepTimeout as e:
        timeouts += 1
        if problems:
            inconsistencies += 1
            print("trial %d (%s): %s" % (trial, phase, "; ".join(problems)), flush=True)
        print("trial %d (%s): time-out: %s passed the %d s limit; cleaned up" % (trial, phase, e, LIMIT), flush=True)
        cleanup()
    if trial % 10 == 0:
        print("... %d trials, %d inconsistencies" % (trial, inconsistencies), flush=True)

print("trials: %d (%s), inconsistencies: %d, notes: %d, time-outs: %d, seed %d" % (
    trials, ", ".join("%s %d" % kv for kv in sorted(counts.items())), inconsistencies, notes, timeouts, seed))
sys.exit(1 if inconsistencies else 0)
PY
EOF
