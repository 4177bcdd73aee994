#!/usr/bin/env python3
"""Stand-in Telegram peers for relay tests: an app (client) and data centres.

Written independently of the controller's C++ transport code so that a fault
shared by both directions of that code cannot pass unnoticed. The obfuscated
transport: a 64-byte init block; bytes 8..39 key and 40..55 counter of the
client->server AES-256-CTR stream (key = SHA-256(key || secret) with a proxy
secret); the reverse of bytes 8..55 gives the server->client stream; bytes
56..59 (tag) and 60..61 (DC, int16 little-endian) are read after decryption.

  tgpeer.py dc --listen IP:PORT --log FILE --ready FILE
        A data centre over plain TCP: decodes the init block, logs
        {"kind":"tcp","dc":..,"tag":..}, then echoes every decrypted byte.
  tgpeer.py wss --listen IP:PORT --cert C --key K --origin URL --log F --ready F
        A WebSocket endpoint over TLS (RFC 6455, server side): checks the path
        "/apiws", the sub-protocol "binary" and the Origin; logs
        {"kind":"ws","host","sni","ok"}; the first binary message is the init
        block; every later message must be one whole transport frame (logged
        as "frames"); each is echoed back as one message.
  tgpeer.py sink --listen IP:PORT --log F --ready F
        Plain TCP: reads until the peer half-closes, then answers
        "got:<n>:<first 16 bytes hex>" and closes (pass-through checks).
  tgpeer.py client --connect IP:PORT [--secret HEX] --dc N [--tag ef|ee|dd]
        [--sizes 16,2000,...] [--uid U]
        An app: sends an init block and frames of the given payload sizes,
        reads the echo back and compares; prints a JSON result, exit 0 when
        the echo matched.
  tgpeer.py raw --connect IP:PORT --hex BYTES [--half-close]
        Sends raw bytes, optionally half-closes, prints what came back (hex).
"""
import argparse
import base64
import hashlib
import json
import os
import socket
import ssl
import struct
import sys
import threading
import time

from cryptography.hazmat.primitives.ciphers import Cipher, algorithms, modes

LOCK = threading.Lock()


def ctr(key, iv):
    return Cipher(algorithms.AES(key), modes.CTR(iv)).encryptor()


def log(path, obj):
    with LOCK, open(path, "a") as f:
        f.write(json.dumps(obj) + "\n")


def recv_exact(s, n):
    out = b""
    while len(out) < n:
        chunk = s.recv(n - len(out))
        if not chunk:
            raise EOFError("short read %d/%d" % (len(out), n))
        out += chunk
    return out


def server_streams(init):
    """Data-centre side of a block sent without secret: (decrypt, encrypt, tag, dc)."""
    dec = ctr(init[8:40], init[40:56])
    plain = dec.update(init)
    rev = init[8:56][::-1]
    enc = ctr(rev[:32], rev[32:48])
    tag = plain[56:60]
    dc = struct.unpack("<h", plain[60:62])[0]
    return dec, enc, tag, dc


def client_block(dc, tag, secret):
    while True:
        init = bytearray(os.urandom(64))
        if init[0] == 0xEF or init[4:8] == b"\0\0\0\0":
            continue
        if bytes(init[:4]) in (b"HEAD", b"POST", b"GET ", b"\xee\xee\xee\xee", b"\xdd\xdd\xdd\xdd",
                               b"\x16\x03\x01\x02"):
            continue
        break
    init[56:60] = tag
    init[60:62] = struct.pack("<h", dc)
    k1 = bytes(init[8:40])
    rev = bytes(init[8:56])[::-1]
    k2 = rev[:32]
    if secret:
        k1 = hashlib.sha256(k1 + secret).digest()
        k2 = hashlib.sha256(k2 + secret).digest()
    enc = ctr(k1, bytes(init[40:56]))
    dec = ctr(k2, rev[32:48])
    encrypted = enc.update(bytes(init))
    return bytes(init[:56]) + encrypted[56:64], enc, dec


def frame(tag, payload):
    n = len(payload)
    if tag == b"\xef\xef\xef\xef":
        if n // 4 < 0x7F:
            return bytes([n // 4]) + payload
        return b"\x7f" + struct.pack("<I", n // 4)[:3] + payload
    return struct.pack("<I", n) + payload


def frame_len(tag, buf):
    """Length of the first whole frame in buf, or None."""
    if tag == b"\xef\xef\xef\xef":
        if not buf:
            return None
        if buf[0] & 0x7F == 0x7F:
            if len(buf) < 4:
                return None
            n = (buf[1] | buf[2] << 8 | buf[3] << 16) * 4 + 4
        else:
            n = (buf[0] & 0x7F) * 4 + 1
    else:
        if len(buf) < 4:
            return None
        n = (struct.unpack("<I", buf[:4])[0] & 0x7FFFFFFF) + 4
    return n if len(buf) >= n else None


# ------------------------------------------------------------------ servers

def listener(addr):
    host, port = addr.rsplit(":", 1)
    s = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
    s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    s.bind((host, int(port)))
    s.listen(64)
    return s


def serve(args, handler, wrap=None):
    s = listener(args.listen)
    open(args.ready, "w").write("ok\n")
    while True:
        c, _ = s.accept()

        def run(c=c):
            try:
                handler(wrap(c) if wrap else c)
            except Exception as e:  # noqa: BLE001 - logged for the test
                log(args.log, {"kind": "error", "error": repr(e)})
            finally:
                try:
                    c.close()
                except OSError:
                    pass

        threading.Thread(target=run, daemon=True).start()


def dc_handler(args):
    def h(c):
        init = recv_exact(c, 64)
        dec, enc, tag, dc = server_streams(init)
        log(args.log, {"kind": "tcp", "dc": dc, "tag": tag.hex()})
        while True:
            data = c.recv(65536)
            if not data:
                return
            c.sendall(enc.update(dec.update(data)))
    return h


def sink_handler(args):
    def h(c):
        data = b""
        while True:
            chunk = c.recv(65536)
            if not chunk:
                break
            data += chunk
        log(args.log, {"kind": "sink", "n": len(data)})
        c.sendall(b"got:%d:%s" % (len(data), data[:16].hex().encode()))
        c.shutdown(socket.SHUT_WR)
    return h


def ws_recv(c):
    """One WebSocket message from a client (masked frames; fragments joined)."""
    payload = b""
    while True:
        b0, b1 = recv_exact(c, 2)
        op = b0 & 0x0F
        n = b1 & 0x7F
        if n == 126:
            n = struct.unpack("!H", recv_exact(c, 2))[0]
        elif n == 127:
            n = struct.unpack("!Q", recv_exact(c, 8))[0]
        mask = recv_exact(c, 4) if b1 & 0x80 else b"\0\0\0\0"
        data = bytearray(recv_exact(c, n))
        for i in range(n):
            data[i] ^= mask[i % 4]
        if op == 8:
            raise EOFError("close")
        if op in (9, 10):
            continue
        payload += bytes(data)
        if b0 & 0x80:
            return payload


def ws_send(c, data):
    n = len(data)
    if n < 126:
        hdr = bytes([0x82, n])
    elif n < 65536:
        hdr = bytes([0x82, 126]) + struct.pack("!H", n)
    else:
        hdr = bytes([0x82, 127]) + struct.pack("!Q", n)
    c.sendall(hdr + data)


def wss_handler(args):
    def h(c):
        head = b""
        while b"\r\n\r\n" not in head:
            chunk = c.recv(4096)
            if not chunk:
                return
            head += chunk
        lines = head.decode("latin-1").split("\r\n")
        target = lines[0].split(" ")[1]
        hdrs = {}
        for ln in lines[1:]:
            k, _, v = ln.partition(":")
            hdrs[k.strip().lower()] = v.strip()
        protos = [p.strip() for p in hdrs.get("sec-websocket-protocol", "").split(",")]
        ok = (target == "/apiws" and "binary" in protos and hdrs.get("origin") == args.origin
              and hdrs.get("upgrade", "").lower() == "websocket")
        log(args.log, {"kind": "ws", "host": hdrs.get("host", ""), "sni": getattr(c, "sni", ""), "ok": ok,
                       "path": target, "origin": hdrs.get("origin", "")})
        if not ok:
            c.sendall(b"HTTP/1.1 403 Forbidden\r\nContent-Length: 0\r\n\r\n")
            return
        key = hdrs["sec-websocket-key"]
        accept = base64.b64encode(hashlib.sha1((key + "258EAFA5-E914-47DA-95CA-C5AB0DC85B11").encode()).digest())
        c.sendall(b"HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
                  b"Sec-WebSocket-Accept: " + accept + b"\r\nSec-WebSocket-Protocol: binary\r\n\r\n")
        init = ws_recv(c)
        if len(init) != 64:
            log(args.log, {"kind": "error", "error": "init message of %d bytes" % len(init)})
            return
        dec, enc, tag, dc = server_streams(init)
        if args.stall:
            # An endpoint that stops reading: the relay's writes back up.
            log(args.log, {"kind": "stall"})
            time.sleep(60)
            return
        frames = []
        whole = True
        while True:
            try:
                msg = ws_recv(c)
            except EOFError:
                break
            plain = dec.update(msg)
            whole = whole and frame_len(tag, plain) == len(plain)
            frames.append(len(plain))
            log(args.log, {"kind": "wsframe", "dc": dc, "tag": tag.hex(), "n": len(plain), "whole": whole})
            ws_send(c, enc.update(plain))
    return h


def wss_wrap(args):
    ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
    ctx.load_cert_chain(args.cert, args.key)

    def on_sni(sock, name, _ctx):
        sock.sni = name or ""

    ctx.sni_callback = on_sni

    def wrap(c):
        t = ctx.wrap_socket(c, server_side=True)
        if not hasattr(t, "sni"):
            t.sni = ""
        return t
    return wrap


# ------------------------------------------------------------------ clients

def connect(addr, uid):
    if uid is not None:
        os.setgid(uid)
        os.setuid(uid)
    host, port = addr.rsplit(":", 1)
    return socket.create_connection((host, int(port)), timeout=20)


def run_client(args):
    tag = bytes.fromhex(args.tag * 4)
    secret = bytes.fromhex(args.secret) if args.secret else b""
    s = connect(args.connect, args.uid)
    block, enc, dec = client_block(args.dc, tag, secret)
    sizes = [int(x) for x in args.sizes.split(",") if x]
    sent = b""
    for n in sizes:
        sent += frame(tag, os.urandom(n))
    got = b""
    try:
        s.sendall(block + enc.update(sent))
        while len(got) < len(sent):
            chunk = s.recv(65536)
            if not chunk:
                break
            got += dec.update(chunk)
    except OSError as e:
        print(json.dumps({"ok": False, "error": repr(e), "got": len(got), "sent": len(sent)}))
        return 1
    ok = got == sent
    print(json.dumps({"ok": ok, "got": len(got), "sent": len(sent)}))
    return 0 if ok else 1


def run_raw(args):
    s = connect(args.connect, args.uid)
    got = b""
    try:
        # A server may close (or reset) before the bytes or the half-close
        # go out: that shows as an error here, with nothing received.
        s.sendall(bytes.fromhex(args.hex))
        if args.half_close:
            s.shutdown(socket.SHUT_WR)
        while True:
            chunk = s.recv(65536)
            if not chunk:
                break
            got += chunk
    except OSError as e:
        print(json.dumps({"error": repr(e), "got": got.decode("latin-1")}))
        return 1
    print(json.dumps({"got": got.decode("latin-1")}))
    return 0


def main():
    p = argparse.ArgumentParser()
    p.add_argument("mode")
    p.add_argument("--listen")
    p.add_argument("--log")
    p.add_argument("--ready")
    p.add_argument("--cert")
    p.add_argument("--key")
    p.add_argument("--origin", default="")
    p.add_argument("--connect")
    p.add_argument("--secret", default="")
    p.add_argument("--dc", type=int, default=2)
    p.add_argument("--tag", default="ee")
    p.add_argument("--sizes", default="16,2000,40000,8")
    p.add_argument("--hex", default="")
    p.add_argument("--half-close", action="store_true")
    p.add_argument("--stall", action="store_true", help="wss: read nothing after the init message")
    p.add_argument("--uid", type=int)
    args = p.parse_args()
    if args.mode == "dc":
        serve(args, dc_handler(args))
    elif args.mode == "sink":
        serve(args, sink_handler(args))
    elif args.mode == "wss":
        serve(args, wss_handler(args), wss_wrap(args))
    elif args.mode == "client":
        return run_client(args)
    elif args.mode == "raw":
        return run_raw(args)
    return 2


if __name__ == "__main__":
    sys.exit(main())
