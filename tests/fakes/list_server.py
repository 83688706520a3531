#!/usr/bin/env python3
"""An HTTPS server on 127.0.0.1 that serves one text file, for tests.

Binds port 0 and prints "PORT <n>", then "GET <path>" for every request.
--body-file: the text served at every path (status --status, default 200).
--bytes <n>: serve n bytes of "#" comment lines in place of a file.
"""
import argparse
import http.server
import ssl
import sys


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--cert", required=True)
    ap.add_argument("--key", required=True)
    ap.add_argument("--body-file")
    ap.add_argument("--bytes", type=int, default=0)
    ap.add_argument("--status", type=int, default=200)
    args = ap.parse_args()
    if args.body_file:
        with open(args.body_file, "rb") as f:
            body = f.read()
    else:
        line = b"#" * 63 + b"\n"
        body = line * (args.bytes // len(line) + 1)

    class Handler(http.server.BaseHTTPRequestHandler):
        def do_GET(self):
            sys.stdout.write("GET %s\n" % self.path)
            sys.stdout.flush()
            self.send_response(args.status)
            self.send_header("Content-Type", "text/plain")
            self.send_header("Content-Length", str(len(body)))
            self.end_headers()
            try:
                self.wfile.write(body)
            except OSError:
                pass

        def log_message(self, *a):
            pass

    srv = http.server.HTTPServer(("127.0.0.1", 0), Handler)
    ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
    ctx.load_cert_chain(args.cert, args.key)
    srv.socket = ctx.wrap_socket(srv.socket, server_side=True)
    sys.stdout.write("PORT %d\n" % srv.server_address[1])
    sys.stdout.flush()
    try:
        srv.serve_forever()
    except KeyboardInterrupt:
        pass


if __name__ == "__main__":
    main()
