#!/usr/bin/env python3
"""Control API stand-in with canned answers, for exact reply shapes.

  cannedapi.py --listen 127.0.0.1:17892 --secret S --answers FILE --ready FILE

FILE maps request paths (with query) to [status, body]; a body that is a
string is sent as is, anything else as JSON. Wrong bearer: 401. With an
empty secret a request must carry no Authorization header at all.
Requests are appended to FILE.log as "METHOD PATH".
"""
import argparse
import json
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer

ARGS = None


class H(BaseHTTPRequestHandler):
    def log_message(self, *a):
        pass

    def answer(self):
        with open(ARGS.answers + ".log", "a") as f:
            f.write("%s %s\n" % (self.command, self.path))
        auth = self.headers.get("Authorization")
        if ARGS.secret == "":
            authorized = auth is None
        else:
            authorized = auth == "Bearer " + ARGS.secret
        if not authorized:
            status, body = 401, {"message": "Unauthorized"}
        else:
            with open(ARGS.answers) as f:
                answers = json.load(f)
            status, body = answers.get(self.path, [404, {"message": "Resource not found"}])
        data = body.encode() if isinstance(body, str) else json.dumps(body).encode()
        self.send_response(status)
        self.send_header("Content-Type", "application/json")
        self.send_header("Content-Length", str(len(data)))
        self.end_headers()
        self.wfile.write(data)

    do_GET = answer
    do_PUT = answer


def main():
    global ARGS
    p = argparse.ArgumentParser()
    p.add_argument("--listen", required=True)
    p.add_argument("--secret", required=True)
    p.add_argument("--answers", required=True)
    p.add_argument("--ready", required=True)
    ARGS = p.parse_args()
    host, port = ARGS.listen.rsplit(":", 1)
    srv = ThreadingHTTPServer((host, int(port)), H)
    open(ARGS.ready, "w").write("ok\n")
    srv.serve_forever()


if __name__ == "__main__":
    main()
