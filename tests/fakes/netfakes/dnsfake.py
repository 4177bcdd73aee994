#!/usr/bin/env python3
"""Stand-in DNS server for resolver tests (UDP and TCP on one address).

  dnsfake.py --listen 127.0.0.1:53 --a name=1.2.3.4 [--a ...] [--aaaa name=::1]
             [--mode MODE] [--delay SECONDS] [--truncate]
             [--doh ip:port CERT KEY [--doh-status N] [--doh-pad BYTES]]
             --log FILE --ready FILE

answer:   A/AAAA from the table, NXDOMAIN for unknown names
drop:     never answers
servfail: answers every query with SERVFAIL
wrongid:  answers with the query id + 1
id0:      answers with id 0
noqr:     the answer without the response bit (code 0)
cname:    answers only with a CNAME record
--delay:  waits before every answer
--truncate: UDP answers carry only the TC bit; the full answer comes over TCP
--doh:    also serves DNS over HTTPS (POST /dns-query) on ip:port with the
          certificate; --doh-status answers with that status instead of 200,
          --doh-pad appends that many zero bytes to the answer body
Every query received is logged as "<udp|tcp|doh> <name> <type>" in --log.
"""
import argparse
import ipaddress
import socket
import ssl
import struct
import threading
import time


def parse_question(msg):
    qid, flags, qd = struct.unpack("!HHH", msg[:6])
    pos = 12
    labels = []
    while True:
        n = msg[pos]
        pos += 1
        if n == 0:
            break
        labels.append(msg[pos:pos + n].decode("ascii", "replace"))
        pos += n
    qtype, qclass = struct.unpack("!HH", msg[pos:pos + 4])
    return qid, ".".join(labels), qtype, msg[12:pos + 4]


def build(qid, question, rcode, answers, tc=False, qr=True):
    flags = (0x8180 if qr else 0x0180) | rcode | (0x0200 if tc else 0)
    out = struct.pack("!HHHHHH", qid, flags, 1, len(answers), 0, 0) + question
    for rtype, data in answers:
        # name as a compression pointer to the question at offset 12
        out += struct.pack("!HHHIH", 0xC00C, rtype, 1, 60, len(data)) + data
    return out


class Server:
    def __init__(self, args):
        self.args = args
        self.a = dict(x.split("=", 1) for x in args.a)
        self.aaaa = dict(x.split("=", 1) for x in args.aaaa)
        self.lock = threading.Lock()

    def log(self, line):
        with self.lock, open(self.args.log, "a") as f:
            f.write(line + "\n")

    def answer(self, msg, proto):
        qid, name, qtype, question = parse_question(msg)
        self.log("%s %s %d" % (proto, name, qtype))
        mode = self.args.mode
        if self.args.delay:
            time.sleep(self.args.delay)
        if mode == "drop":
            return None
        if mode == "servfail":
            return build(qid, question, 2, [])
        if mode == "cname":
            return build(qid, question, 0, [(5, b"\x05alias\xc0\x0c")])
        if mode == "wrongid":
            qid = (qid + 1) & 0xFFFF
        if mode == "id0":
            qid = 0
        if proto == "udp" and self.args.truncate:
            return build(qid, question, 0, [], tc=True)
        key = name.lower()
        if key not in self.a and key not in self.aaaa:
            return build(qid, question, 3, [])
        answers = []
        if qtype == 1 and key in self.a:
            for ip in self.a[key].split(","):
                answers.append((1, ipaddress.IPv4Address(ip).packed))
        if qtype == 28 and key in self.aaaa:
            answers.append((28, ipaddress.IPv6Address(self.aaaa[key]).packed))
        return build(qid, question, 0, answers, qr=(mode != "noqr"))

    def udp(self, sock):
        while True:
            msg, peer = sock.recvfrom(4096)
            try:
                out = self.answer(msg, "udp")
            except Exception:
                continue
            if out is not None:
                sock.sendto(out, peer)

    def tcp_conn(self, conn):
        try:
            while True:
                hdr = conn.recv(2, socket.MSG_WAITALL)
                if len(hdr) < 2:
                    return
                (n,) = struct.unpack("!H", hdr)
                msg = conn.recv(n, socket.MSG_WAITALL)
                out = self.answer(msg, "tcp")
                if out is None:
                    continue
                conn.sendall(struct.pack("!H", len(out)) + out)
        except OSError:
            pass
        finally:
            conn.close()

    def tcp(self, sock):
        while True:
            conn, _ = sock.accept()
            threading.Thread(target=self.tcp_conn, args=(conn,), daemon=True).start()

    def doh_conn(self, conn, ctx):
        try:
            conn = ctx.wrap_socket(conn, server_side=True)
            data = b""
            while b"\r\n\r\n" not in data:
                chunk = conn.recv(4096)
                if not chunk:
                    return
                data += chunk
            head, _, body = data.partition(b"\r\n\r\n")
            lines = head.decode("latin-1").split("\r\n")
            headers = {}
            for ln in lines[1:]:
                k, _, v = ln.partition(":")
                headers[k.strip().lower()] = v.strip()
            n = int(headers.get("content-length", "0") or 0)
            while len(body) < n:
                chunk = conn.recv(4096)
                if not chunk:
                    break
                body += chunk
            method, path = lines[0].split(" ")[:2]
            ok = method == "POST" and path == "/dns-query" and \
                headers.get("content-type") == "application/dns-message" and \
                headers.get("accept") == "application/dns-message"
            out = self.answer(body[:n], "doh") if ok else None
            status = self.args.doh_status if ok else 400
            payload = (out or b"") + b"\0" * self.args.doh_pad
            conn.sendall(("HTTP/1.1 %d X\r\nContent-Type: application/dns-message\r\n"
                          "Content-Length: %d\r\nConnection: close\r\n\r\n" % (status, len(payload))).encode()
                         + payload)
        except Exception:
            pass
        finally:
            conn.close()

    def doh(self, sock, ctx):
        while True:
            conn, _ = sock.accept()
            threading.Thread(target=self.doh_conn, args=(conn, ctx), daemon=True).start()


def main():
    p = argparse.ArgumentParser()
    p.add_argument("--listen", required=True)
    p.add_argument("--a", action="append", default=[])
    p.add_argument("--aaaa", action="append", default=[])
    p.add_argument("--mode", default="answer")
    p.add_argument("--truncate", action="store_true")
    p.add_argument("--delay", type=float, default=0)
    p.add_argument("--doh", nargs=3)
    p.add_argument("--doh-status", type=int, default=200)
    p.add_argument("--doh-pad", type=int, default=0)
    p.add_argument("--log", required=True)
    p.add_argument("--ready", required=True)
    args = p.parse_args()
    host, port = args.listen.rsplit(":", 1)
    host = host.strip("[]")
    fam = socket.AF_INET6 if ":" in host else socket.AF_INET
    srv = Server(args)
    u = socket.socket(fam, socket.SOCK_DGRAM)
    u.bind((host, int(port)))
    t = socket.socket(fam, socket.SOCK_STREAM)
    t.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    t.bind((host, int(port)))
    t.listen(16)
    threading.Thread(target=srv.udp, args=(u,), daemon=True).start()
    threading.Thread(target=srv.tcp, args=(t,), daemon=True).start()
    if args.doh:
        ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
        ctx.load_cert_chain(args.doh[1], args.doh[2])
        dh, dp = args.doh[0].rsplit(":", 1)
        d = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
        d.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
        d.bind((dh, int(dp)))
        d.listen(16)
        threading.Thread(target=srv.doh, args=(d, ctx), daemon=True).start()
    open(args.ready, "w").write("ok\n")
    threading.Event().wait()


if __name__ == "__main__":
    main()
