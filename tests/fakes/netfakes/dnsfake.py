#!/usr/bin/env python3
"""Stand-in DNS server for resolver tests (UDP and TCP on one address).

  dnsfake.py --listen 127.0.0.1:53 --a name=1.2.3.4 [--a ...] [--aaaa name=::1]
             [--mode answer|drop|servfail] [--truncate] --log FILE --ready FILE

answer:   A/AAAA from the table, NXDOMAIN for unknown names
drop:     never answers
servfail: answers every query with SERVFAIL
--truncate: UDP answers carry only the TC bit; the full answer comes over TCP
Every query received is logged as "<udp|tcp> <name> <type>" in --log.
"""
import argparse
import ipaddress
import socket
import struct
import threading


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


def build(qid, question, rcode, answers, tc=False):
    flags = 0x8180 | rcode | (0x0200 if tc else 0)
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
        if mode == "drop":
            return None
        if mode == "servfail":
            return build(qid, question, 2, [])
        if proto == "udp" and self.args.truncate:
            return build(qid, question, 0, [], tc=True)
        key = name.lower()
        if key not in self.a and key not in self.aaaa:
            return build(qid, question, 3, [])
        answers = []
        if qtype == 1 and key in self.a:
            answers.append((1, ipaddress.IPv4Address(self.a[key]).packed))
        if qtype == 28 and key in self.aaaa:
            answers.append((28, ipaddress.IPv6Address(self.aaaa[key]).packed))
        return build(qid, question, 0, answers)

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


def main():
    p = argparse.ArgumentParser()
    p.add_argument("--listen", required=True)
    p.add_argument("--a", action="append", default=[])
    p.add_argument("--aaaa", action="append", default=[])
    p.add_argument("--mode", default="answer")
    p.add_argument("--truncate", action="store_true")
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
    open(args.ready, "w").write("ok\n")
    threading.Event().wait()


if __name__ == "__main__":
    main()
