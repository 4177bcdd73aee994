#!/usr/bin/env python3
"""Stand-in HTTP(S) origin for client tests.

  httpfake.py --listen 127.0.0.1:8443 [--tls CERT KEY] [--h2] --log FILE --ready FILE

Routes (HTTP/1.1, one request per connection):
  /hello               200 "hello"
  /headers             200, the request headers as a JSON object (names lower-case)
  /method              200 "<METHOD> <body>"
  /redirect/N          302 to /redirect/N-1 (relative); /redirect/0 answers 200 "done"
  /to?u=URL            302 to URL
  /see-other           303 to /method
  /slow-headers        waits 5 s before the answer
  /slow-body           sends headers, then one byte a second for 30 s
  /big?n=BYTES         200 with n bytes of "x"
With --script FILE, a path named in that JSON file (read at every request,
so a test can change it) answers as scripted:
  {"/sub": {"status": 200, "headers": {"Name": "value"}, "body": "text",
            "body_file": "/path", "delay": 2.5}}
("body_file" wins over "body"; "delay" waits before the answer).
With --h2 the TLS listener offers h2 by ALPN; a client that picks it gets
"h2 ok" on every request (a minimal HTTP/2 answerer, enough for GETs).
Every HTTP/1.1 request is logged as one JSON line {"method","path","headers"}.
"""
import argparse
import json
import socket
import ssl
import struct
import threading
import time
from urllib.parse import parse_qs, urlsplit

ARGS = None
LOCK = threading.Lock()


def log(obj):
    with LOCK, open(ARGS.log, "a") as f:
        f.write(json.dumps(obj) + "\n")


def respond(conn, status, body=b"", headers=None, reason="OK"):
    hdr = "HTTP/1.1 %d %s\r\nContent-Length: %d\r\nConnection: close\r\n" % (status, reason, len(body))
    for k, v in (headers or {}).items():
        hdr += "%s: %s\r\n" % (k, v)
    conn.sendall(hdr.encode() + b"\r\n" + body)


def scripted(path):
    if not ARGS.script:
        return None
    try:
        with open(ARGS.script) as f:
            routes = json.load(f)
    except (OSError, ValueError):
        return None
    return routes.get(path) if isinstance(routes, dict) else None


def http1(conn):
    data = b""
    while b"\r\n\r\n" not in data:
        chunk = conn.recv(4096)
        if not chunk:
            return
        data += chunk
    head, _, rest = data.partition(b"\r\n\r\n")
    lines = head.decode("latin-1").split("\r\n")
    method, target, _ = lines[0].split(" ", 2)
    headers = {}
    for ln in lines[1:]:
        k, _, v = ln.partition(":")
        headers[k.strip().lower()] = v.strip()
    n = int(headers.get("content-length", "0") or 0)
    while len(rest) < n:
        chunk = conn.recv(4096)
        if not chunk:
            break
        rest += chunk
    body = rest[:n]
    log({"method": method, "path": target, "headers": headers})
    u = urlsplit(target)
    path, q = u.path, parse_qs(u.query)
    route = scripted(path)
    if route is not None:
        time.sleep(float(route.get("delay", 0)))
        body = route.get("body", "").encode()
        if route.get("body_file"):
            with open(route["body_file"], "rb") as f:
                body = f.read()
        respond(conn, int(route.get("status", 200)), body, route.get("headers", {}), "Scripted")
    elif path == "/hello":
        respond(conn, 200, b"hello")
    elif path == "/headers":
        respond(conn, 200, json.dumps(headers).encode())
    elif path == "/method":
        respond(conn, 200, method.encode() + b" " + body)
    elif path.startswith("/redirect/"):
        k = int(path.rsplit("/", 1)[1])
        if k <= 0:
            respond(conn, 200, b"done")
        else:
            respond(conn, 302, b"", {"Location": "/redirect/%d" % (k - 1)}, "Found")
    elif path == "/to":
        respond(conn, 302, b"", {"Location": q["u"][0]}, "Found")
    elif path == "/see-other":
        respond(conn, 303, b"", {"Location": "/method"}, "See Other")
    elif path == "/slow-headers":
        time.sleep(5)
        respond(conn, 200, b"late")
    elif path == "/slow-body":
        conn.sendall(b"HTTP/1.1 200 OK\r\nContent-Length: 30\r\nConnection: close\r\n\r\n")
        for _ in range(30):
            time.sleep(1)
            conn.sendall(b"x")
    elif path == "/big":
        respond(conn, 200, b"x" * int(q["n"][0]))
    else:
        respond(conn, 404, b"not found", reason="Not Found")


def h2frame(ftype, flags, stream, payload=b""):
    return struct.pack("!I", len(payload))[1:] + bytes([ftype, flags]) + struct.pack("!I", stream) + payload


def recv_exact(conn, n):
    out = b""
    while len(out) < n:
        chunk = conn.recv(n - len(out))
        if not chunk:
            raise EOFError
        out += chunk
    return out


def http2(conn):
    if recv_exact(conn, 24) != b"PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n":
        return
    conn.sendall(h2frame(4, 0, 0))  # our SETTINGS (defaults)
    while True:
        hdr = recv_exact(conn, 9)
        length = struct.unpack("!I", b"\0" + hdr[:3])[0]
        ftype, flags = hdr[3], hdr[4]
        stream = struct.unpack("!I", hdr[5:9])[0] & 0x7FFFFFFF
        recv_exact(conn, length)
        if ftype == 4 and not flags & 1:
            conn.sendall(h2frame(4, 1, 0))  # SETTINGS ack
        elif ftype == 1 and flags & 1:  # HEADERS with END_STREAM: a GET
            log({"method": "h2", "path": "", "headers": {}})
            # ":status: 200" is entry 8 of the static table.
            conn.sendall(h2frame(1, 4, stream, b"\x88") + h2frame(0, 1, stream, b"h2 ok"))
        elif ftype == 7:
            return


def handle(conn):
    try:
        if ARGS.tls:
            conn = CTX.wrap_socket(conn, server_side=True)
            if conn.selected_alpn_protocol() == "h2":
                http2(conn)
                return
        http1(conn)
    except Exception:
        pass
    finally:
        try:
            conn.close()
        except OSError:
            pass


def main():
    global ARGS, CTX
    p = argparse.ArgumentParser()
    p.add_argument("--listen", required=True)
    p.add_argument("--tls", nargs=2)
    p.add_argument("--h2", action="store_true")
    p.add_argument("--log", required=True)
    p.add_argument("--ready", required=True)
    p.add_argument("--script")
    ARGS = p.parse_args()
    if ARGS.tls:
        CTX = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
        CTX.load_cert_chain(*ARGS.tls)
        CTX.set_alpn_protocols(["h2", "http/1.1"] if ARGS.h2 else ["http/1.1"])
    host, port = ARGS.listen.rsplit(":", 1)
    s = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
    s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    s.bind((host, int(port)))
    s.listen(64)
    open(ARGS.ready, "w").write("ok\n")
    while True:
        c, _ = s.accept()
        threading.Thread(target=handle, args=(c,), daemon=True).start()


if __name__ == "__main__":
    main()
