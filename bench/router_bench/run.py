#!/usr/bin/env python3
"""Side-by-side benchmark of SNI relays in one private network namespace.

Every relay is reached the same way: an app uid's (10123) connection to a test
address on port 443, sent by nat REDIRECT to the relay's port; the relay routes
the name to one stand-in upstream on 127.0.0.2:443. Compared: our router's
gateway route, nginx stream with ssl_preread (2 workers), HAProxy (req.ssl_sni,
2 threads), sniproxy, and the same load with no relay at all. Measured: bulk
throughput on one connection, new connections per second with 64 concurrent
clients, and the relay's RSS per idle relayed connection (2000 of them).
Connections per second are measured in two patterns: the upstream answers one
byte and closes at once (as bench/sni-relays.sh of the shared benchmarks
does), and the upstream answers and waits for the app to close.

Run as root:  bench/router_bench/run.py [--zelkctl PATH] [--seconds 3]
Relays whose program is missing are skipped. All figures come from the same
run; the router's are then printed as ratios to each peer's and to the
no-relay path, next to the goals (bulk >= 0.9x no relay, connections/s >= 1x
every peer, at most 4 KiB per idle relayed connection).
With --hostile, only our router: an AI app's request latency (p50, p99)
alone and while another app (uid 10999) holds 2048 connections to the
router's port without a redirection, dialling again whenever one is closed.
Not part of the test run.
"""
import argparse
import os
import resource
import shutil
import subprocess
import sys
import tempfile
import time

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.dirname(os.path.dirname(HERE))
APP_UID = "10123"
IDLE_CONNS = 2000


def sh(*argv):
    subprocess.run(list(argv), check=True)


def wait_port(port, limit=8.0):
    end = time.time() + limit
    needle = ":%04X " % port
    while time.time() < end:
        with open("/proc/net/tcp") as f:
            for line in f:
                parts = line.split()
                if len(parts) > 3 and parts[1].endswith(needle.strip()) and parts[3] == "0A":
                    return True
        time.sleep(0.05)
    return False


def tree_pids(root_pid):
    pids = {root_pid}
    changed = True
    while changed:
        changed = False
        for d in os.listdir("/proc"):
            if not d.isdigit():
                continue
            try:
                with open("/proc/%s/stat" % d) as f:
                    ppid = int(f.read().rsplit(")", 1)[1].split()[1])
            except OSError:
                continue
            if ppid in pids and int(d) not in pids:
                pids.add(int(d))
                changed = True
    return pids


def rss_kib(pids):
    total = 0
    for p in pids:
        try:
            with open("/proc/%d/status" % p) as f:
                for line in f:
                    if line.startswith("VmRSS:"):
                        total += int(line.split()[1])
        except OSError:
            pass
    return total


def as_app(*argv):
    return ["setpriv", "--reuid", APP_UID, "--regid", APP_UID, "--clear-groups"] + list(argv)


def redirect_to(port):
    sh("iptables", "-w", "-t", "nat", "-F", "OUTPUT")
    sh("iptables", "-w", "-t", "nat", "-A", "OUTPUT", "-p", "tcp", "-d", "203.0.113.0/24", "--dport", "443",
       "-m", "owner", "--uid-owner", APP_UID, "-j", "REDIRECT", "--to-ports", str(port))


def relay_commands(tmp, zelkctl):
    cmds = {}
    data = os.path.join(tmp, "data")
    os.makedirs(data, exist_ok=True)
    with open(os.path.join(tmp, "router.json"), "w") as f:
        f.write('{"routes":{"*.test":"gw"},"groups":{"gw":{"mode":"gateway","gateway":"127.0.0.2"}},"log":false}')
    if zelkctl and os.path.exists(zelkctl):
        cmds["router"] = ([zelkctl, "router", "-c", os.path.join(tmp, "router.json")],
                          {"ZELK_DATA": data, "ZELK_MODDIR": tmp})
    if shutil.which("nginx") and os.path.exists("/usr/lib/nginx/modules/ngx_stream_module.so"):
        conf = os.path.join(tmp, "nginx.conf")
        with open(conf, "w") as f:
            f.write("""load_module /usr/lib/nginx/modules/ngx_stream_module.so;
worker_processes 2;
worker_rlimit_nofile 16384;
pid %(t)s/nginx.pid;
error_log %(t)s/nginx.err;
events { worker_connections 8192; }
stream {
  map $ssl_preread_server_name $up { ~\\.test$ 127.0.0.2:443; default 127.0.0.2:443; }
  server { listen 127.0.0.1:17896; ssl_preread on; proxy_pass $up; proxy_timeout 600s; }
}
""" % {"t": tmp})
        cmds["nginx"] = (["nginx", "-c", conf, "-p", tmp, "-g", "daemon off;"], {})
    if shutil.which("haproxy"):
        conf = os.path.join(tmp, "haproxy.cfg")
        with open(conf, "w") as f:
            f.write("""global
  nbthread 2
  maxconn 8000
defaults
  mode tcp
  timeout connect 8s
  timeout client 600s
  timeout server 600s
frontend f
  bind 127.0.0.1:17896
  maxconn 8000
  tcp-request inspect-delay 8s
  tcp-request content accept if { req.ssl_hello_type 1 }
  use_backend b if { req.ssl_sni -m end .test }
backend b
  server s 127.0.0.2:443
""")
        cmds["haproxy"] = (["haproxy", "-db", "-f", conf], {})
    if shutil.which("sniproxy"):
        conf = os.path.join(tmp, "sniproxy.conf")
        with open(conf, "w") as f:
            f.write("""user nobody
pidfile %(t)s/sniproxy.pid
error_log {
  filename %(t)s/sniproxy.err
}
listener 127.0.0.1:17896 {
  protocol tls
  table t
}
table t {
  .*\\.test 127.0.0.2:443
}
""" % {"t": tmp})
        cmds["sniproxy"] = (["sniproxy", "-f", "-c", conf], {})
    return cmds


def measure(tools, secs, label):
    bulk = subprocess.run(as_app(tools, "bulk", str(secs)), capture_output=True, text=True, timeout=120)
    bps = float(bulk.stdout.split()[0]) if bulk.returncode == 0 and bulk.stdout.strip() else 0.0
    rates, failed = [], 0
    for name in ("close.test", "one.test"):
        conns = subprocess.run(as_app(tools, "conns", str(secs), "64", name), capture_output=True, text=True,
                               timeout=120)
        out = conns.stdout.split()
        rates.append(float(out[0]) if out else 0.0)
        failed += int(out[1]) if len(out) > 1 else 1
        time.sleep(0.5)
    return bps, rates[0], rates[1], failed


def idle_rss(tools, pids_of):
    time.sleep(0.5)
    before = rss_kib(pids_of())
    p = subprocess.Popen(as_app(tools, "idle", str(IDLE_CONNS)), stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                         text=True)
    line = p.stdout.readline()
    if line.strip() != "ready":
        p.kill()
        return None
    time.sleep(1.5)
    after = rss_kib(pids_of())
    p.stdin.close()
    p.wait(timeout=30)
    return (after - before) / IDLE_CONNS


def hostile_run(tools, tmp, zelkctl):
    argv, extra = relay_commands(tmp, zelkctl)["router"]
    redirect_to(17896)
    proc = subprocess.Popen(argv, env=dict(os.environ, **extra), stdout=subprocess.DEVNULL,
                            stderr=subprocess.DEVNULL)
    if not wait_port(17896):
        print("router did not listen", file=sys.stderr)
        proc.kill()
        return

    def lat():
        r = subprocess.run(as_app(tools, "latency", "2000"), capture_output=True, text=True, timeout=600)
        p50, p99, failed = r.stdout.split()
        return float(p50), float(p99), int(failed)

    quiet = lat()
    print("AI app request latency, 2000 requests (ms):")
    print("  %-44s p50 %8.3f  p99 %8.3f  failed %d" % (("alone",) + quiet))
    # The hostile app dials each closed connection again after a pause: 1 s
    # (it keeps 2048 open as well as it can), and 0 (a flood of dials).
    for pause in ("1000", "0"):
        hostile = subprocess.Popen(["setpriv", "--reuid", "10999", "--regid", "10999", "--clear-groups", tools,
                                    "hostile", "2048", pause], stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                                   text=True)
        assert hostile.stdout.readline().strip() == "ready"
        time.sleep(1.0)
        loaded = lat()
        hostile.stdin.close()
        hostile.wait(timeout=30)
        label = "with 2048 hostile connections, redial %s ms" % pause
        print("  %-44s p50 %8.3f  p99 %8.3f  failed %d" % ((label,) + loaded))
        print("  p99 ratio: %.2f (goal <= 2)" % (loaded[1] / quiet[1] if quiet[1] else 0))
    proc.terminate()
    proc.wait(timeout=10)


def main():
    ap = argparse.ArgumentParser()
    default_ctl = os.path.join(ROOT, "build-release", "bin", "zelkctl")
    ap.add_argument("--zelkctl", default=default_ctl)
    ap.add_argument("--seconds", type=float, default=3.0)
    ap.add_argument("--rounds", type=int, default=3, help="rounds over all relays; medians are shown")
    ap.add_argument("--hostile", action="store_true", help="AI app latency under 2048 hostile connections")
    args = ap.parse_args()
    if os.environ.get("ZELK_BENCH_NS") != "1":
        env = dict(os.environ, ZELK_BENCH_NS="1")
        os.execvpe("unshare", ["unshare", "-n", "-m", "--propagation", "private", sys.executable,
                               os.path.abspath(__file__)] + sys.argv[1:], env)
    hard = resource.getrlimit(resource.RLIMIT_NOFILE)[1]
    resource.setrlimit(resource.RLIMIT_NOFILE, (hard, hard))
    sh("ip", "link", "set", "lo", "up")
    # This namespace's own TCP settings: many short connections in a row
    # would otherwise run out of local ports.
    for key, val in (("ipv4/tcp_tw_reuse", "1"), ("ipv4/ip_local_port_range", "1024 65000")):
        with open("/proc/sys/net/" + key, "w") as f:
            f.write(val)
    sh("ip", "route", "add", "local", "203.0.113.0/24", "dev", "lo")
    tmp = tempfile.mkdtemp(prefix="zelk-relay-bench-")
    os.chmod(tmp, 0o755)
    tools = os.path.join(tmp, "bench_tools")
    sh("g++", "-O2", "-std=c++17", "-pthread", os.path.join(HERE, "bench_tools.cpp"), "-o", tools)
    os.chmod(tools, 0o755)
    up = subprocess.Popen([tools, "upstream"], stdout=subprocess.PIPE, text=True)
    assert up.stdout.readline().strip() == "ready"

    if args.hostile:
        hostile_run(tools, tmp, args.zelkctl)
        up.kill()
        shutil.rmtree(tmp, ignore_errors=True)
        return

    rounds = {}
    relays = relay_commands(tmp, args.zelkctl)
    # Rounds interleave the relays so that load from elsewhere on the machine
    # touches them all alike; the medians are compared.
    for _ in range(args.rounds):
        redirect_to(18443)
        rounds.setdefault("no relay", []).append(measure(tools, args.seconds, "no relay") + (None,))
        for name, (argv, extra) in relays.items():
            redirect_to(17896)
            proc = subprocess.Popen(argv, env=dict(os.environ, **extra), stdout=subprocess.DEVNULL,
                                    stderr=subprocess.DEVNULL)
            if not wait_port(17896):
                print("%s: did not listen, skipped" % name, file=sys.stderr)
                proc.kill()
                proc.wait()
                continue
            bps, cps, cps2, failed = measure(tools, args.seconds, name)
            kib = idle_rss(tools, lambda: tree_pids(proc.pid))
            rounds.setdefault(name, []).append((bps, cps, cps2, failed, kib))
            proc.terminate()
            try:
                proc.wait(timeout=10)
            except subprocess.TimeoutExpired:
                proc.kill()
                proc.wait()
            time.sleep(1.0)

    def median(vals):
        vals = sorted(v for v in vals if v is not None)
        return vals[len(vals) // 2] if vals else None

    results = {}
    for name, rs in rounds.items():
        results[name] = (median([r[0] for r in rs]), median([r[1] for r in rs]), median([r[2] for r in rs]),
                         sum(r[3] for r in rs), median([r[4] for r in rs]))
    up.kill()

    with open("/proc/loadavg") as f:
        load = " ".join(f.read().split()[:3])
    print("medians of %d round(s), load average %s" % (args.rounds, load))
    base_bps = results["no relay"][0]
    print("%-10s %9s %7s %12s %12s %8s %14s" % ("relay", "MB/s", "x none", "conn/s srv", "conn/s app",
                                                "failed", "KiB/idle conn"))
    for name, (bps, cps, cps2, failed, kib) in results.items():
        print("%-10s %9.0f %7.2f %12.0f %12.0f %8d %14s" % (
            name, bps / 1e6, bps / base_bps if base_bps else 0, cps, cps2, failed,
            "-" if kib is None else "%.1f" % kib))
    print("(conn/s srv: the upstream closes first, as in the shared harness; app: the app closes first)")
    if "router" not in results:
        return
    rb, rc, rc2, _, rk = results["router"]

    def ratio(a, b):
        return "%.2f" % (a / b) if a is not None and b else "-"

    print()
    print("router / other    bulk  conn/s srv  conn/s app  KiB/idle conn")
    for name, (bps, cps, cps2, _, kib) in results.items():
        if name == "router":
            continue
        print("  %-14s %5s %11s %11s %14s" % (name, ratio(rb, bps), ratio(rc, cps), ratio(rc2, cps2),
                                             ratio(rk, kib)))
    peers = [n for n in results if n not in ("router", "no relay")]
    worst = min((rc / results[n][1] for n in peers if results[n][1]), default=None)
    print("goals: bulk %s x no relay (>= 0.90), conn/s %s x best peer (>= 1.00), %s KiB per idle conn (<= 4)" % (
        ratio(rb, base_bps), "-" if worst is None else "%.2f" % worst, "-" if rk is None else "%.1f" % rk))
    shutil.rmtree(tmp, ignore_errors=True)


if __name__ == "__main__":
    main()
