#!/usr/bin/env python3
"""Stand-in trace page server (HTTPS) on several addresses.

  tracefake.py --listen IP[:PORT] [--listen ...] --cert C --key K
               [--control FILE] --log FILE --ready FILE

GET /cdn-cgi/trace answers "h=<server name>\\nip=<peer address>\\nloc=<loc>\\n".
The control file (read at every request) holds lines that change what a
listen address or server name answers:
  <ip or name> loc XX      location code (default "NL")
  <ip or name> noip        a page without the "ip=" line
  <ip or name> twoip       two "ip=" lines, the second "203.0.113.99"
  <ip or name> slow N      wait N seconds before the answer
  <ip or name> status N    answer with that HTTP status
A line for the server name wins over one for the address.
Every request is logged as "<listen ip> <server name> <peer ip> <path>".

  --relay IP=TARGET   a plain TCP relay on IP:443 (an SNI gateway): each
                      connection is passed on to TARGET:443 from IP, so the
                      trace page names the relay's address
"""
import argparse
import socket
import ssl
import threading
import time

ARGS = None
LOCK = threading.Lock()


def control():
    rules = {}
    if not ARGS.control:
        return rules
    try:
        with open(ARGS.control) as f:
            for line in f:
                parts = line.split()
                if len(parts) >= 2:
                    rules.setdefault(parts[0], []).append(parts[1:])
    except OSError:
        pass
    return rules


def handle(raw, listen_ip, ctx):
    name = [""]

    def sni(sock, server_name, _ctx):
        name[0] = server_name or ""

    try:
        ctx.sni_callback = sni
        conn = ctx.wrap_socket(raw, server_side=True)
    except (ssl.SSLError, OSError):
        raw.close()
        return
    try:
        conn.settimeout(30)
        data = b""
        while b"\r\n\r\n" not in data:
            chunk = conn.recv(4096)
            if not chunk:
                return
            data += chunk
        line = data.split(b"\r\n", 1)[0].decode("latin-1")
        path = line.split(" ")[1] if " " in line else "/"
        peer = conn.getpeername()[0]
        with LOCK, open(ARGS.log, "a") as f:
            f.write("%s %s %s %s\n" % (listen_ip, name[0] or "-", peer, path))
        rules = control()
        opts = {}
        for key in (listen_ip, name[0]):
            for r in rules.get(key, []):
                opts[r[0]] = r[1:] if len(r) > 1 else [""]
        if "slow" in opts:
            time.sleep(float(opts["slow"][0]))
        status = int(opts["status"][0]) if "status" in opts else 200
        loc = opts["loc"][0] if "loc" in opts else "NL"
        body = "fl=1\nh=%s\n" % (name[0] or listen_ip)
        if "noip" not in opts:
            body += "ip=%s\n" % peer
        if "twoip" in opts:
            body += "ip=203.0.113.99\n"
        body += "ts=1\nloc=%s\ntls=TLSv1.3\n" % loc
        out = body.encode()
        conn.sendall(b"HTTP/1.1 %d X\r\nContent-Type: text/plain\r\nContent-Length: %d\r\n"
                     b"Connection: close\r\n\r\n" % (status, len(out)) + out)
    except (ssl.SSLError, OSError):
        pass
    finally:
        try:
            conn.close()
        except OSError:
            pass


def relay(raw, ip, target):
    try:
        up = socket.create_connection((target, 443), timeout=10, source_address=(ip, 0))
    except OSError:
        raw.close()
        return

    def pump(a, b):
        try:
            while True:
                data = a.recv(65536)
                if not data:
                    break
                b.sendall(data)
        except OSError:
            pass
        try:
            b.shutdown(socket.SHUT_WR)
        except OSError:
            pass

    t = threading.Thread(target=pump, args=(up, raw), daemon=True)
    t.start()
    pump(raw, up)
    t.join(30)
    raw.close()
    up.close()


def serve(listen, ctx):
    if listen.count(":") == 1:
        ip, port = listen.rsplit(":", 1)
    else:
        ip, port = listen, "443"
    s = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
    s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    s.bind((ip, int(port)))
    s.listen(64)
    return s, ip


def main():
    global ARGS
    p = argparse.ArgumentParser()
    p.add_argument("--listen", action="append", required=True)
    p.add_argument("--relay", action="append", default=[])
    p.add_argument("--cert", required=True)
    p.add_argument("--key", required=True)
    p.add_argument("--control")
    p.add_argument("--log", required=True)
    p.add_argument("--ready", required=True)
    ARGS = p.parse_args()
    socks = []
    for l in ARGS.listen:
        socks.append(serve(l, None))

    def loop(s, ip):
        while True:
            raw, _ = s.accept()
            ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
            ctx.load_cert_chain(ARGS.cert, ARGS.key)
            threading.Thread(target=handle, args=(raw, ip, ctx), daemon=True).start()

    def relays(s, ip, target):
        while True:
            raw, _ = s.accept()
            threading.Thread(target=relay, args=(raw, ip, target), daemon=True).start()

    for s, ip in socks:
        threading.Thread(target=loop, args=(s, ip), daemon=True).start()
    for r in ARGS.relay:
        ip, target = r.split("=", 1)
        s, _ = serve(ip, None)
        threading.Thread(target=relays, args=(s, ip, target), daemon=True).start()
    open(ARGS.ready, "w").close()
    while True:
        time.sleep(3600)


if __name__ == "__main__":
    main()
