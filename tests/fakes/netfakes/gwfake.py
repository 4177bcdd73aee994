#!/usr/bin/env python3
"""Stand-in TLS fronts for gateway probes: one TLS listener on port 443 of
each given address, each with its own certificate.

  gwfake.py --front IP=CERT,KEY [--front ...] --control FILE --log FILE --ready FILE

The control file is read at every connection; a line "IP MS" delays that
address's handshake by MS milliseconds, "IP hang" never answers it.
Every connection is logged as "IP SNI RESULT" (RESULT "ok", "hang" or the
handshake error) once it ends, so handshakes can be counted by address and
server name.
"""
import argparse
import socket
import ssl
import threading
import time

ARGS = None
LOCK = threading.Lock()


def log(line):
    with LOCK, open(ARGS.log, "a") as f:
        f.write(line + "\n")


def control(ip):
    try:
        with open(ARGS.control) as f:
            for ln in f:
                parts = ln.split()
                if len(parts) == 2 and parts[0] == ip:
                    return parts[1]
    except OSError:
        pass
    return "0"


def serve(conn, ip, ctx):
    tls = None
    try:
        c = control(ip)
        if c == "hang":
            conn.settimeout(30)
            try:
                while conn.recv(4096):
                    pass
            except OSError:
                pass
            log("%s - hang" % ip)
            return
        time.sleep(int(c) / 1000.0)
        tls = ctx.wrap_socket(conn, server_side=True, do_handshake_on_connect=False)
        tls.settimeout(10)
        try:
            tls.do_handshake()
        except Exception as e:  # noqa: BLE001 - every failure is logged
            log("%s %s %s" % (ip, getattr(tls, "zsni", "-"), type(e).__name__))
            return
        log("%s %s ok" % (ip, getattr(tls, "zsni", "-")))
        tls.settimeout(5)
        try:
            while tls.recv(4096):
                pass
        except (OSError, ssl.SSLError):
            pass
    except Exception as e:  # noqa: BLE001
        log("%s - %s" % (ip, type(e).__name__))
    finally:
        try:
            (tls or conn).close()
        except OSError:
            pass


def listen(ip, cert, key):
    ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
    ctx.load_cert_chain(cert, key)
    ctx.sni_callback = lambda sock, name, _ctx: setattr(sock, "zsni", name or "-")
    s = socket.socket(socket.AF_INET6 if ":" in ip else socket.AF_INET, socket.SOCK_STREAM)
    s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    s.bind((ip, 443))
    s.listen(128)
    return s, ctx


def accept_loop(s, ip, ctx):
    while True:
        c, _ = s.accept()
        threading.Thread(target=serve, args=(c, ip, ctx), daemon=True).start()


def main():
    global ARGS
    p = argparse.ArgumentParser()
    p.add_argument("--front", action="append", default=[])
    p.add_argument("--control", required=True)
    p.add_argument("--log", required=True)
    p.add_argument("--ready", required=True)
    ARGS = p.parse_args()
    for f in ARGS.front:
        ip, files = f.split("=", 1)
        cert, key = files.split(",", 1)
        s, ctx = listen(ip, cert, key)
        threading.Thread(target=accept_loop, args=(s, ip, ctx), daemon=True).start()
    open(ARGS.ready, "w").write("ok\n")
    threading.Event().wait()


if __name__ == "__main__":
    main()
