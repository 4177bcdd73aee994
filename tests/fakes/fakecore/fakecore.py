#!/usr/bin/env python3
"""Stand-in proxy core for tests and sandboxed runs.

This is NOT a real proxy core: it imitates, from the outside, what the
controller relies on. Installed (copied or linked) as `sing-box` and as `xray`
in $ZELK_DATA/bin; the name it is started under picks the behaviour.

  sing-box check -c F                      validate (accept or reject)
  sing-box run -c F -D DIR --disable-color serve the document's inbounds and
                                           the control API
  xray run -test -c F                      validate
  xray run -c F                            serve the SOCKS inbounds "in-k"
  sing-box version | xray version

What "run" serves, from the document:
  * control API (sing-box, experimental.clash_api.external_controller, secret
    as bearer): /version, /proxies, /proxies/<tag>, PUT /proxies/<tag>,
    /proxies/<tag>/delay, /connections
  * "mixed" inbounds and xray "socks" inbounds: SOCKS5 and HTTP proxy (plain
    and CONNECT); only loopback destinations are forwarded, any other
    destination gets a canned HTTP answer naming the core and the inbound
  * "tproxy" and "redirect" inbounds: TCP listeners (IP_TRANSPARENT resp. the
    original destination from SO_ORIGINAL_DST); loopback destinations are
    forwarded, others get the canned answer
  * DNS inbounds (tag starting with "dns-in"): UDP and TCP, answering every
    A query with 127.0.0.1 and anything else with an empty answer
  * "tun" inbounds (sing-box): the named device with its IPv4 address and,
    with auto_route, route table 2022 and uid rules (pref 8900/8901) for
    include_uid (else every uid but exclude_uid), removed again at the end;
    TCP and UDP arriving there are served like the transparent inbounds
    (UDP to other destinations on port 53 gets the DNS answer above)

Faults are read from fakecore.json next to the program (re-read every
200 ms while running), keyed by the core name:
  {"sing-box": {"check_error": "text",   reject check / -test with text
                "check_sleep": 5,        check / -test takes that long
                "proxy_502": true,       mixed inbound answers every request 502
                "fail_run": "text",      every new run fails at once with text
                "exit_after": 2.5,       exit status 1 after N seconds of run
                "exit_code": 1,          status used by exit_after
                "ignore_term": true,     ignore SIGTERM
                "hang_mixed": true,      mixed inbound accepts, never answers
                "api_down": true,        control API not served
                "hang_api": true,        control API accepts, never answers
                "fail_tun": "text",      run fails when a tun inbound exists
                "forward": ["203.0.113."],  destinations beginning so are
                                         forwarded too (a stand-in internet)
                "source": "198.51.100.7",  those forwards leave from this
                                         address (the node's exit address)
                "hosts": {"name": "ip"},  host names the core resolves so
                "delays": {"tag": 120, "other": null},  delay answers (a group
                                         without one answers for its "now")
                "history": {"tag": [120, 0]},         seeded delay histories
                "now": {"auto": "tag"},               seeded group members
                "connections": {"connections": [...]} or {"status": 500},
                "delay_sleep": 0.5},                 delay tests take that long;
                                         the most at once go to delay_inflight
   "xray": {...}}
Every "run" appends one line with its pid and arguments to runs.log next to
the program; every control API request one line "METHOD PATH" (path with
query) to api.log.
"""

import asyncio
import json
import os
import signal
import socket
import struct
import sys
import threading
import time

CORE = os.path.basename(sys.argv[0])
HERE = os.path.dirname(os.path.abspath(sys.argv[0]))
CTL_FILE = os.path.join(HERE, "fakecore.json")
CANNED = "HTTP/1.1 200 OK\r\nContent-Type: text/plain\r\nConnection: close\r\nContent-Length: {n}\r\n\r\n{body}"

faults = {}


def log(msg):
    sys.stdout.write(msg + "\n")
    sys.stdout.flush()


def load_faults():
    global faults
    try:
        with open(CTL_FILE) as f:
            doc = json.load(f)
        f2 = doc.get(CORE, {}) if isinstance(doc, dict) else {}
        faults = f2 if isinstance(f2, dict) else {}
    except (OSError, ValueError):
        faults = {}
    return faults


def arg_after(args, flag):
    for i, a in enumerate(args):
        if a == flag and i + 1 < len(args):
            return args[i + 1]
    return None


def read_doc(path):
    with open(path) as f:
        return json.load(f)


def check(path):
    load_faults()
    try:
        doc = read_doc(path)
    except (OSError, ValueError) as e:
        log("FATAL[0000] decode config at %s: %s" % (path, e))
        return 1
    if not isinstance(doc, dict):
        log("FATAL[0000] decode config: not an object")
        return 1
    if isinstance(faults.get("check_sleep"), (int, float)):
        time.sleep(faults["check_sleep"])
    if faults.get("check_error"):
        log("FATAL[0000] %s" % faults["check_error"])
        return 1
    return 0


# ---------------------------------------------------------------- helpers

def is_loopback(host):
    return host in ("localhost",) or host.startswith("127.") or host == "::1"


def resolved(host):
    names = faults.get("hosts") or {}
    ip = names.get(host) if isinstance(names, dict) else None
    return ip if isinstance(ip, str) else host


def forwarded(host):
    """Loopback destinations, and those the faults name as reachable."""
    host = resolved(host)
    if is_loopback(host):
        return True
    prefixes = faults.get("forward") or []
    return isinstance(prefixes, list) and any(isinstance(p, str) and host.startswith(p) for p in prefixes)


def dial(host, port):
    host = resolved(host)
    source = faults.get("source")
    if source and not is_loopback(host):
        return asyncio.open_connection(host, port, local_addr=(source, 0))
    return asyncio.open_connection(host, port)


class Stats:
    def __init__(self):
        self.up = 0
        self.down = 0
        self.conns = {}
        self.next_id = 1
        self.lock = threading.Lock()

    def open(self, inbound, host, port, network="tcp"):
        with self.lock:
            cid = "%08x" % self.next_id
            self.next_id += 1
            self.conns[cid] = {
                "id": cid,
                "metadata": {"network": network, "type": inbound, "host": host if not host[:1].isdigit() else "",
                             "destinationIP": host if host[:1].isdigit() else "", "destinationPort": str(port)},
                "upload": 0, "download": 0,
                "start": time.strftime("%Y-%m-%dT%H:%M:%SZ", time.gmtime()),
                "chains": ["direct"] if is_loopback(host) else ["proxy"],
                "rule": "final",
            }
            return cid

    def add(self, cid, up, down):
        with self.lock:
            self.up += up
            self.down += down
            c = self.conns.get(cid)
            if c:
                c["upload"] += up
                c["download"] += down

    def close(self, cid):
        with self.lock:
            self.conns.pop(cid, None)


STATS = Stats()


async def pipe(reader, writer, cid, upward):
    try:
        while True:
            data = await reader.read(65536)
            if not data:
                break
            STATS.add(cid, len(data) if upward else 0, 0 if upward else len(data))
            writer.write(data)
            await writer.drain()
    except (OSError, asyncio.CancelledError):
        pass
    finally:
        try:
            writer.close()
        except OSError:
            pass


async def serve_target(reader, writer, inbound, host, port, first=b""):
    """Forwards to a loopback target, or answers with the canned text."""
    cid = STATS.open(inbound, host, port)
    try:
        if forwarded(host):
            try:
                r2, w2 = await asyncio.wait_for(dial(host, port), 5)
            except (OSError, asyncio.TimeoutError):
                return False
            if first:
                w2.write(first)
            await asyncio.gather(pipe(reader, w2, cid, True), pipe(r2, writer, cid, False))
            return True
        body = "fakecore %s %s %s\n" % (CORE, inbound, join_host_port(host, port))
        log("inbound/%s: connection to %s" % (inbound, join_host_port(host, port)))
        # Let the client send its request first, then answer once.
        try:
            await asyncio.wait_for(reader.read(65536), 2)
        except (OSError, asyncio.TimeoutError):
            pass
        data = CANNED.format(n=len(body.encode()), body=body).encode()
        STATS.add(cid, 0, len(data))
        writer.write(data)
        await writer.drain()
        return True
    finally:
        STATS.close(cid)
        try:
            writer.close()
        except OSError:
            pass


def join_host_port(host, port):
    return "[%s]:%d" % (host, port) if ":" in host else "%s:%d" % (host, port)


# ---------------------------------------------------------------- proxy inbound

async def handle_proxy(reader, writer, tag, hang_key):
    try:
        if faults.get(hang_key):
            await reader.read()  # hang until the client gives up
            return
        first = await reader.readexactly(1)
        if faults.get("proxy_502"):
            await reader.readuntil(b"\r\n\r\n")
            writer.write(b"HTTP/1.1 502 Bad Gateway\r\nContent-Length: 0\r\nConnection: close\r\n\r\n")
            await writer.drain()
            return
        if first == b"\x05":
            await socks5(reader, writer, tag)
        else:
            await http_proxy(reader, writer, tag, first)
    except Exception:  # one broken client never takes the core down
        pass
    finally:
        try:
            writer.close()
        except OSError:
            pass


async def socks5(reader, writer, tag):
    n = (await reader.readexactly(1))[0]
    await reader.readexactly(n)
    writer.write(b"\x05\x00")
    ver, cmd, _, atyp = await reader.readexactly(4)
    if atyp == 1:
        host = socket.inet_ntoa(await reader.readexactly(4))
    elif atyp == 3:
        ln = (await reader.readexactly(1))[0]
        host = (await reader.readexactly(ln)).decode("latin-1")
    elif atyp == 4:
        host = socket.inet_ntop(socket.AF_INET6, await reader.readexactly(16))
    else:
        return
    port = struct.unpack(">H", await reader.readexactly(2))[0]
    if cmd != 1:
        writer.write(b"\x05\x07\x00\x01" + b"\x00" * 6)
        return
    if forwarded(host):
        try:
            r2, w2 = await asyncio.wait_for(dial(host, port), 5)
        except (OSError, asyncio.TimeoutError):
            writer.write(b"\x05\x05\x00\x01" + b"\x00" * 6)
            return
        writer.write(b"\x05\x00\x00\x01" + b"\x00" * 6)
        cid = STATS.open(tag, host, port)
        try:
            await asyncio.gather(pipe(reader, w2, cid, True), pipe(r2, writer, cid, False))
        finally:
            STATS.close(cid)
        return
    writer.write(b"\x05\x00\x00\x01" + b"\x00" * 6)
    await serve_target(reader, writer, tag, host, port)


async def http_proxy(reader, writer, tag, first):
    head = first + await reader.readuntil(b"\r\n\r\n")
    lines = head.decode("latin-1").split("\r\n")
    method, target, _ = (lines[0].split(" ") + ["", ""])[:3]
    if method == "CONNECT":
        host, _, port = target.rpartition(":")
        host = host.strip("[]")
        writer.write(b"HTTP/1.1 200 Connection established\r\n\r\n")
        await writer.drain()
        await serve_target(reader, writer, tag, host, int(port or 443))
        return
    # Absolute-form request: http://host[:port]/path
    if not target.startswith("http://"):
        writer.write(b"HTTP/1.1 400 Bad Request\r\nContent-Length: 0\r\n\r\n")
        return
    rest = target[len("http://"):]
    hostport, _, path = rest.partition("/")
    host, _, port = hostport.rpartition(":") if ":" in hostport.strip("[]") or hostport.startswith("[") else (hostport, "", "")
    if not host:
        host, port = hostport, ""
    host = host.strip("[]")
    port = int(port or 80)
    out = ["%s /%s HTTP/1.1" % (method, path)]
    for ln in lines[1:]:
        if not ln:
            continue
        k = ln.split(":", 1)[0].lower()
        if k in ("proxy-connection", "connection", "keep-alive"):
            continue
        out.append(ln)
    out.append("Connection: close")
    req = ("\r\n".join(out) + "\r\n\r\n").encode("latin-1")
    if not forwarded(host):
        await serve_target(reader, writer, tag, host, port)
        return
    await serve_target(reader, writer, tag, host, port, first=req)


# ---------------------------------------------------------------- transparent inbounds

SO_ORIGINAL_DST = 80
IP_TRANSPARENT = 19
IPV6_TRANSPARENT = 75


async def handle_transparent(reader, writer, tag, kind):
    sock = writer.get_extra_info("socket")
    host, port = "0.0.0.0", 0
    try:
        if kind == "redirect":
            raw = sock.getsockopt(socket.SOL_IP, SO_ORIGINAL_DST, 16)
            port = struct.unpack(">H", raw[2:4])[0]
            host = socket.inet_ntoa(raw[4:8])
        else:
            local = sock.getsockname()
            host, port = local[0], local[1]
            if host.startswith("::ffff:"):
                host = host[7:]
    except OSError:
        pass
    try:
        await serve_target(reader, writer, tag, host, port)
    except Exception:
        pass


# ---------------------------------------------------------------- DNS

def dns_answer(q):
    if len(q) < 12:
        return None
    qid = q[:2]
    flags = 0x8180
    i = 12
    while i < len(q) and q[i] != 0:
        i += q[i] + 1
    qend = i + 5
    if qend > len(q):
        return None
    qtype = struct.unpack(">H", q[i + 1:i + 3])[0]
    question = q[12:qend]
    if qtype == 1:
        ans = b"\xc0\x0c" + struct.pack(">HHIH", 1, 1, 60, 4) + socket.inet_aton("127.0.0.1")
        return qid + struct.pack(">HHHHH", flags, 1, 1, 0, 0) + question + ans
    return qid + struct.pack(">HHHHH", flags, 1, 0, 0, 0) + question


class DNSUDP(asyncio.DatagramProtocol):
    def connection_made(self, transport):
        self.t = transport

    def datagram_received(self, data, addr):
        a = dns_answer(data)
        if a:
            self.t.sendto(a, addr)


async def handle_dns_tcp(reader, writer):
    try:
        while True:
            ln = struct.unpack(">H", await reader.readexactly(2))[0]
            a = dns_answer(await reader.readexactly(ln))
            if not a:
                break
            writer.write(struct.pack(">H", len(a)) + a)
            await writer.drain()
    except (OSError, asyncio.IncompleteReadError):
        pass
    finally:
        writer.close()


# ---------------------------------------------------------------- tun inbound
#
# A tun inbound with auto_route: the device named in the document with its
# IPv4 address, a route table whose default route is the device, and policy
# rules sending the included uids there (or every uid but the excluded ones).
# What the device receives is served like the other inbounds: a small TCP
# endpoint (in-order segments only; a local device loses nothing) feeds
# serve_target, UDP to forwarded destinations is relayed from the core's
# own sockets, other DNS queries get the canned answer. IPv4 only.

TUNSETIFF = 0x400454CA
IFF_TUN = 0x0001
IFF_NO_PI = 0x1000
TUN_TABLE = "2022"
TUN_PREF = 8900
TCP_FIN, TCP_SYN, TCP_RST, TCP_PSH, TCP_ACK = 0x01, 0x02, 0x04, 0x08, 0x10
SEQ = 0xFFFFFFFF
TUNS = []


def ip_cmd(*args):
    import subprocess
    return subprocess.run(["ip"] + list(args), stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL).returncode == 0


def csum(data):
    if len(data) % 2:
        data += b"\0"
    s = sum(struct.unpack("!%dH" % (len(data) // 2), data))
    while s >> 16:
        s = (s & 0xFFFF) + (s >> 16)
    return ~s & 0xFFFF


def ip4_packet(src, dst, proto, payload):
    hdr = struct.pack("!BBHHHBBH4s4s", 0x45, 0, 20 + len(payload), 0, 0x4000, 64, proto, 0, src, dst)
    return hdr[:10] + struct.pack("!H", csum(hdr)) + hdr[12:] + payload


def tcp_packet(src, dst, sport, dport, seq, ack, flags, data=b"", mss=0):
    opts = struct.pack("!BBH", 2, 4, mss) if mss else b""
    hdr = struct.pack("!HHIIBBHHH", sport, dport, seq & SEQ, ack & SEQ, (5 + len(opts) // 4) << 4, flags, 65535, 0,
                      0) + opts
    c = csum(struct.pack("!4s4sBBH", src, dst, 0, 6, len(hdr) + len(data)) + hdr + data)
    return ip4_packet(src, dst, 6, hdr[:16] + struct.pack("!H", c) + hdr[18:] + data)


def udp_packet(src, dst, sport, dport, data):
    return ip4_packet(src, dst, 17, struct.pack("!HHHH", sport, dport, 8 + len(data), 0) + data)


class TunFlow:
    """One TCP connection from an app into the device; also the writer
    serve_target answers through."""

    def __init__(self, tun, key, seq):
        self.tun = tun
        self.app, self.sport, self.dst, self.dport = key
        self.rcv = (seq + 1) & SEQ
        self.isn = int.from_bytes(os.urandom(4), "big")
        self.snd = (self.isn + 1) & SEQ
        self.reader = asyncio.StreamReader()
        self.fin_sent = False
        self.fin_rcvd = False

    def send(self, flags, data=b"", seq=None, mss=0):
        self.tun.send(tcp_packet(self.dst, self.app, self.dport, self.sport, self.snd if seq is None else seq,
                                 self.rcv, flags, data, mss))

    def syn_ack(self):
        self.send(TCP_SYN | TCP_ACK, seq=self.isn, mss=1400)

    def write(self, data):
        if self.fin_sent:
            return
        for i in range(0, len(data), 1400):
            chunk = data[i:i + 1400]
            self.send(TCP_PSH | TCP_ACK, chunk)
            self.snd = (self.snd + len(chunk)) & SEQ

    async def drain(self):
        await asyncio.sleep(0)

    def close(self):
        if not self.fin_sent:
            self.fin_sent = True
            self.send(TCP_FIN | TCP_ACK)
            self.snd = (self.snd + 1) & SEQ

    def get_extra_info(self, name, default=None):
        return default

    async def serve(self):
        try:
            await serve_target(self.reader, self, "tun-in", socket.inet_ntoa(self.dst), self.dport)
        except Exception:
            self.close()


class Tun:
    def __init__(self, ib):
        import fcntl
        self.name = ib.get("interface_name") or "tun0"
        self.fd = os.open("/dev/net/tun", os.O_RDWR | os.O_NONBLOCK | os.O_CLOEXEC)
        fcntl.ioctl(self.fd, TUNSETIFF, struct.pack("16sH", self.name.encode(), IFF_TUN | IFF_NO_PI))
        self.flows = {}
        addrs = [a for a in ib.get("address") or [] if isinstance(a, str) and ":" not in a]
        for a in addrs:
            ip_cmd("addr", "add", a, "dev", self.name)
        mtu = ib.get("mtu")
        ip_cmd("link", "set", self.name, "up", *(["mtu", str(mtu)] if isinstance(mtu, int) else []))
        try:
            with open("/proc/sys/net/ipv4/conf/%s/rp_filter" % self.name, "w") as f:
                f.write("0")
        except OSError:
            pass
        self.routed = bool(ib.get("auto_route"))
        if self.routed:
            self.unroute()
            ip_cmd("route", "replace", "default", "dev", self.name, "table", TUN_TABLE)
            include = [u for u in ib.get("include_uid") or [] if isinstance(u, int)]
            exclude = [u for u in ib.get("exclude_uid") or [] if isinstance(u, int)]
            pref = TUN_PREF
            if include:
                for u in include:
                    ip_cmd("rule", "add", "uidrange", "%d-%d" % (u, u), "lookup", TUN_TABLE, "pref", str(pref))
            else:
                for u in exclude:
                    ip_cmd("rule", "add", "uidrange", "%d-%d" % (u, u), "lookup", "main", "pref", str(pref))
                ip_cmd("rule", "add", "uidrange", "0-4294967294", "lookup", TUN_TABLE, "pref", str(pref + 1))

    def unroute(self):
        for _ in range(2000):
            if not ip_cmd("rule", "del", "pref", str(TUN_PREF)) and not ip_cmd("rule", "del", "pref",
                                                                               str(TUN_PREF + 1)):
                break
        ip_cmd("route", "flush", "table", TUN_TABLE)

    def close(self):
        if self.routed:
            self.unroute()
        try:
            os.close(self.fd)
        except OSError:
            pass

    def send(self, pkt):
        try:
            os.write(self.fd, pkt)
        except OSError:
            pass

    def readable(self):
        for _ in range(256):
            try:
                pkt = os.read(self.fd, 65536)
            except (BlockingIOError, OSError):
                return
            try:
                self.packet(pkt)
            except (struct.error, IndexError, ValueError):
                pass

    def packet(self, pkt):
        if len(pkt) < 20 or pkt[0] >> 4 != 4:
            return
        ihl = (pkt[0] & 0x0F) * 4
        total = struct.unpack("!H", pkt[2:4])[0]
        proto, src, dst = pkt[9], pkt[12:16], pkt[16:20]
        seg = pkt[ihl:total]
        if proto == 6:
            self.tcp(src, dst, seg)
        elif proto == 17:
            sport, dport, ln = struct.unpack("!HHH", seg[:6])
            self.udp(src, dst, sport, dport, seg[8:ln])

    def tcp(self, src, dst, seg):
        sport, dport, seq, ack, off, flags = struct.unpack("!HHIIBB", seg[:14])
        data = seg[(off >> 4) * 4:]
        key = (src, sport, dst, dport)
        f = self.flows.get(key)
        if flags & TCP_RST:
            if f:
                if not f.fin_rcvd:
                    f.fin_rcvd = True
                    f.reader.feed_eof()
                f.fin_sent = True
                del self.flows[key]
            return
        if flags & TCP_SYN:
            if f is not None and ((seq + 1) & SEQ) != f.rcv:
                # The same ports again: a new connection replaces the old one.
                if not f.fin_rcvd:
                    f.fin_rcvd = True
                    f.reader.feed_eof()
                f.fin_sent = True
                f = None
            if f is None:
                f = TunFlow(self, key, seq)
                self.flows[key] = f
                asyncio.ensure_future(f.serve())
            f.syn_ack()
            return
        if f is None:
            if not flags & TCP_RST:
                self.send(tcp_packet(dst, src, dport, sport, ack, 0, TCP_RST))
            return
        if data:
            if seq == f.rcv and not f.fin_rcvd:
                f.reader.feed_data(data)
                f.rcv = (f.rcv + len(data)) & SEQ
            f.send(TCP_ACK)
        if flags & TCP_FIN and ((seq + len(data)) & SEQ) == f.rcv and not f.fin_rcvd:
            f.fin_rcvd = True
            f.rcv = (f.rcv + 1) & SEQ
            f.reader.feed_eof()
            f.send(TCP_ACK)
        if f.fin_rcvd and f.fin_sent and ack == f.snd:
            del self.flows[key]

    def udp(self, src, dst, sport, dport, data):
        host = socket.inet_ntoa(dst)
        if forwarded(host):
            asyncio.ensure_future(self.relay_udp(src, dst, sport, dport, data))
        elif dport == 53:
            a = dns_answer(data)
            if a:
                self.send(udp_packet(dst, src, dport, sport, a))

    async def relay_udp(self, src, dst, sport, dport, data):
        loop = asyncio.get_running_loop()
        s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
        try:
            s.setblocking(False)
            if faults.get("source"):
                s.bind((faults["source"], 0))
            s.connect((resolved(socket.inet_ntoa(dst)), dport))
            s.send(data)
            reply = await asyncio.wait_for(loop.sock_recv(s, 65536), 5)
            self.send(udp_packet(dst, src, dport, sport, reply))
        except (OSError, asyncio.TimeoutError):
            pass
        finally:
            s.close()


# ---------------------------------------------------------------- control API

CLASH_TYPES = {"selector": "Selector", "urltest": "URLTest", "direct": "Direct", "block": "Reject",
               "socks": "Socks", "http": "Http", "vless": "VLESS", "vmess": "VMess", "trojan": "Trojan",
               "shadowsocks": "Shadowsocks", "hysteria2": "Hysteria2", "tuic": "TUIC", "wireguard": "WireGuard",
               "anytls": "AnyTLS", "dns": "Dns"}


class Api:
    def __init__(self, doc):
        self.secret = ((doc.get("experimental") or {}).get("clash_api") or {}).get("secret", "")
        self.groups = {}
        self.proxies = {}
        for ob in (doc.get("outbounds") or []) + (doc.get("endpoints") or []):
            if not isinstance(ob, dict) or "tag" not in ob:
                continue
            tag = ob["tag"]
            typ = ob.get("type", "")
            p = {"name": tag, "type": CLASH_TYPES.get(typ, typ.capitalize()), "udp": True, "history": []}
            if typ in ("selector", "urltest"):
                members = list(ob.get("outbounds") or [])
                p["all"] = members
                p["now"] = ob.get("default") or (members[0] if members else "")
                self.groups[tag] = p
            self.proxies[tag] = p

    def delay_for(self, tag):
        d = (faults.get("delays") or {})
        # A group without its own canned answer is tested through the
        # member it uses now (through nested groups).
        for _ in range(16):
            if tag in d or tag not in self.groups:
                break
            tag = self.groups[tag].get("now") or tag
        if tag in d:
            return d[tag]
        return 50 + (sum(tag.encode()) % 50)

    def seed(self):
        """Histories and groups' members from fakecore.json: "history":
        {"tag": [120, 0]} and "now": {"group": "member"}."""
        for tag, delays in (faults.get("history") or {}).items():
            if tag in self.proxies and isinstance(delays, list):
                self.proxies[tag]["history"] = [{"time": "2026-01-01T00:00:00Z", "delay": x} for x in delays]
        for group, member in (faults.get("now") or {}).items():
            if group in self.groups:
                self.groups[group]["now"] = member

    def reply(self, method, path, headers, body):
        if headers.get("authorization", "") != "Bearer " + self.secret:
            return 401, {"message": "Unauthorized"}
        from urllib.parse import unquote, urlsplit, parse_qs
        u = urlsplit(path)
        parts = [unquote(p) for p in u.path.split("/") if p]
        if parts == ["version"] and method == "GET":
            return 200, {"version": "fakecore-%s 1.0 (stand-in)" % CORE, "premium": False, "meta": True}
        if parts == ["proxies"] and method == "GET":
            self.seed()
            return 200, {"proxies": self.proxies}
        if len(parts) == 2 and parts[0] == "proxies":
            p = self.proxies.get(parts[1])
            if p is None:
                return 404, {"message": "Resource not found"}
            if method == "GET":
                return 200, p
            if method == "PUT":
                try:
                    name = json.loads(body or b"{}").get("name", "")
                except ValueError:
                    return 400, {"message": "Body invalid"}
                if parts[1] not in self.groups or name not in p.get("all", []):
                    return 400, {"message": "Selector update error: not found"}
                p["now"] = name
                return 204, None
        if len(parts) == 3 and parts[0] == "proxies" and parts[2] == "delay" and method == "GET":
            if parts[1] not in self.proxies:
                return 404, {"message": "Resource not found"}
            q = parse_qs(u.query)
            d = self.delay_for(parts[1])
            if d is None:
                return 504, {"message": "Timeout"}
            self.proxies[parts[1]]["history"] = [{"time": time.strftime("%Y-%m-%dT%H:%M:%SZ", time.gmtime()),
                                                   "delay": d}]
            _ = q
            return 200, {"delay": d}
        if parts == ["connections"] and method == "GET" and "connections" in faults:
            c = faults["connections"]  # {"status": 500} or {"connections": [...]}
            if isinstance(c, dict) and c.get("status", 200) != 200:
                return c["status"], {"message": "canned failure"}
            return 200, {"downloadTotal": 0, "uploadTotal": 0, "memory": 0,
                         "connections": (c or {}).get("connections", []) if isinstance(c, dict) else []}
        if parts == ["connections"] and method == "GET":
            with STATS.lock:
                conns = [dict(c) for c in STATS.conns.values()]
                up, down = STATS.up, STATS.down
            return 200, {"downloadTotal": down, "uploadTotal": up, "connections": conns, "memory": 0}
        return 404, {"message": "Resource not found"}


INFLIGHT = [0, 0]  # delay tests now, most at once


async def handle_api(reader, writer, api):
    try:
        while True:
            head = await reader.readuntil(b"\r\n\r\n")
            lines = head.decode("latin-1").split("\r\n")
            method, path = (lines[0].split(" ") + [""])[:2]
            try:
                with open(os.path.join(HERE, "api.log"), "a") as f:
                    f.write("%s %s\n" % (method, path))
            except OSError:
                pass
            if faults.get("hang_api"):
                await reader.read()  # never answer; wait until the client gives up
                return
            headers = {}
            for ln in lines[1:]:
                if ":" in ln:
                    k, v = ln.split(":", 1)
                    headers[k.strip().lower()] = v.strip()
            body = b""
            n = int(headers.get("content-length", "0") or 0)
            if n:
                body = await reader.readexactly(n)
            slow = faults.get("delay_sleep")
            if slow and "/delay" in path:
                # A slow delay test; the most tests in flight at once go to
                # delay_inflight next to the program.
                INFLIGHT[0] += 1
                INFLIGHT[1] = max(INFLIGHT[1], INFLIGHT[0])
                try:
                    with open(os.path.join(HERE, "delay_inflight"), "w") as f:
                        f.write(str(INFLIGHT[1]))
                except OSError:
                    pass
                try:
                    await asyncio.sleep(float(slow))
                finally:
                    INFLIGHT[0] -= 1
            status, obj = api.reply(method, path, headers, body)
            data = b"" if obj is None else json.dumps(obj).encode()
            reason = {200: "OK", 204: "No Content", 400: "Bad Request", 401: "Unauthorized",
                      404: "Not Found", 504: "Gateway Timeout"}.get(status, "Error")
            keep = headers.get("connection", "").lower() != "close"
            hdr = "HTTP/1.1 %d %s\r\nContent-Type: application/json\r\nContent-Length: %d\r\n%s\r\n" % (
                status, reason, len(data), "" if keep else "Connection: close\r\n")
            writer.write(hdr.encode() + data)
            await writer.drain()
            if not keep:
                break
    except Exception:
        pass
    finally:
        try:
            writer.close()
        except OSError:
            pass


# ---------------------------------------------------------------- run

def split_addr(addr, default_port):
    host, _, port = addr.rpartition(":")
    return host.strip("[]") or "127.0.0.1", int(port or default_port)


def make_listener(host, port, transparent=False):
    fam = socket.AF_INET6 if ":" in host else socket.AF_INET
    s = socket.socket(fam, socket.SOCK_STREAM)
    s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    if fam == socket.AF_INET6:
        try:
            s.setsockopt(socket.IPPROTO_IPV6, socket.IPV6_V6ONLY, 0)
        except OSError:
            pass
    if transparent:
        for lvl, opt in ((socket.SOL_IP, IP_TRANSPARENT), (socket.IPPROTO_IPV6, IPV6_TRANSPARENT)):
            try:
                s.setsockopt(lvl, opt, 1)
            except OSError:
                pass
    s.bind((host, port))
    s.listen(512)
    s.setblocking(False)
    return s


async def run(doc):
    loop = asyncio.get_running_loop()
    servers = []
    if faults.get("fail_run"):
        log("FATAL[0000] start service: %s" % faults["fail_run"])
        return 1
    if CORE == "xray":
        inbounds = [(ib.get("tag", ""), "socks", ib.get("listen") or "127.0.0.1", ib.get("port"))
                    for ib in doc.get("inbounds") or [] if isinstance(ib, dict)]
    else:
        inbounds = [(ib.get("tag", ""), ib.get("type", ""), ib.get("listen") or "127.0.0.1", ib.get("listen_port"))
                    for ib in doc.get("inbounds") or [] if isinstance(ib, dict)]
        if any(t == "tun" for _, t, _, _ in inbounds) and faults.get("fail_tun"):
            log("FATAL[0000] start service: start inbound/tun[tun-in]: %s" % faults["fail_tun"])
            return 1
        for ib in doc.get("inbounds") or []:
            if isinstance(ib, dict) and ib.get("type") == "tun":
                try:
                    tun = Tun(ib)
                except OSError as e:
                    log("FATAL[0000] start service: start inbound/tun[%s]: %s" % (ib.get("tag", ""), e))
                    return 1
                TUNS.append(tun)
                loop.add_reader(tun.fd, tun.readable)
    for tag, typ, host, port in inbounds:
        if not isinstance(port, int):
            continue
        try:
            if typ in ("mixed", "socks", "http"):
                s = make_listener(host, port)
                servers.append(await asyncio.start_server(
                    lambda r, w, t=tag: handle_proxy(r, w, t, "hang_mixed" if CORE == "sing-box" else "hang_socks"),
                    sock=s))
            elif typ in ("tproxy", "redirect"):
                s = make_listener(host, port, transparent=(typ == "tproxy"))
                servers.append(await asyncio.start_server(
                    lambda r, w, t=tag, k=typ: handle_transparent(r, w, t, k), sock=s))
            elif tag.startswith("dns-in") or typ == "direct":
                fam = socket.AF_INET6 if ":" in host else socket.AF_INET
                await loop.create_datagram_endpoint(DNSUDP, local_addr=(host, port), family=fam,
                                                    reuse_port=True)
                s = make_listener(host, port)
                servers.append(await asyncio.start_server(handle_dns_tcp, sock=s))
        except OSError as e:
            log("ERROR start inbound/%s[%s]: listen %s: %s" % (typ, tag, join_host_port(host, port), e))
            return 1
    api_server = None
    api = None
    api_addr = None
    if CORE == "sing-box":
        ca = (doc.get("experimental") or {}).get("clash_api")
        if isinstance(ca, dict) and ca.get("external_controller"):
            api = Api(doc)
            api_addr = split_addr(ca["external_controller"], 9090)
    log("INFO[0000] %s started (stand-in core)" % CORE)

    started = time.monotonic()
    while True:
        load_faults()
        if api is not None:
            if faults.get("api_down") and api_server is not None:
                api_server.close()
                api_server = None
                log("WARN control API stopped")
            elif not faults.get("api_down") and api_server is None:
                try:
                    api_server = await asyncio.start_server(lambda r, w: handle_api(r, w, api),
                                                            sock=make_listener(*api_addr))
                except OSError as e:
                    log("ERROR start clash api: %s" % e)
                    return 1
        ea = faults.get("exit_after")
        if isinstance(ea, (int, float)) and time.monotonic() - started >= ea:
            log("FATAL[%04d] stand-in exit after %ss" % (int(ea), ea))
            return int(faults.get("exit_code", 1))
        await asyncio.sleep(0.2)


def main():
    args = sys.argv[1:]
    if not args or args[0] == "version":
        print("%s version 1.0 (stand-in core)" % CORE)
        return 0
    if args[0] == "check":
        return check(arg_after(args, "-c") or "")
    if args[0] == "run" and "-test" in args:
        return check(arg_after(args, "-c") or "")
    if args[0] != "run":
        log("FATAL unknown command %s" % args[0])
        return 1
    path = arg_after(args, "-c") or ""
    load_faults()
    try:
        with open(os.path.join(HERE, "runs.log"), "a") as f:
            f.write("%d %s %s\n" % (os.getpid(), CORE, " ".join(args)))
    except OSError:
        pass
    try:
        doc = read_doc(path)
    except (OSError, ValueError) as e:
        log("FATAL[0000] decode config at %s: %s" % (path, e))
        return 1

    def on_term(signum, frame):
        if load_faults().get("ignore_term"):
            log("WARN ignoring SIGTERM")
            return
        log("INFO[0000] %s stopped by signal %d" % (CORE, signum))
        for t in TUNS:
            t.close()
        os._exit(0)

    signal.signal(signal.SIGTERM, on_term)
    signal.signal(signal.SIGINT, on_term)
    try:
        return asyncio.run(run(doc))
    except KeyboardInterrupt:
        return 0
    finally:
        for t in TUNS:
            t.close()


if __name__ == "__main__":
    sys.exit(main())
