#!/usr/bin/env python3
"""A scripted stratum pool on 127.0.0.1 for tests (Hoosat or XELIS dialect).

Binds port 0 and prints "PORT <n>". For every connection it prints "CONN <k>",
plays the script, then records what the client sends until it closes. Every
line the client sends is printed as "RECV <line>"; "EOF" marks a closed
connection. Script directives, one per line:
  SUBSCRIBE        read the client's subscribe request, answer for the dialect
  AUTHORIZE        read the authorize request, answer result true
  READ             read one client line
  SEND <text>      send text and a newline
  BYTES <text>     send text and a newline, one byte at a time
  RAW <text>       send text without a newline
  JUNK <n>         send n bytes of 'x' and a newline
  RECORD <n> <m>   send one write holding n bytes of 'y', a newline, then <m>
  SLEEP <ms>
  CLOSE            close the connection (ends this connection's script)
Submits ("mining.submit") read after the script are answered as accepted.
--refuse <n>: the first n connections are closed at once, without a script
(reported as "CONN <k>" and "EOF"); they count towards --connections.
"""
import argparse
import json
import socket
import ssl
import sys
import time

XELIS_EXTRANONCE = "11" * 32
XELIS_PUBKEY = "22" * 32


def out(text):
    sys.stdout.write(text + "\n")
    sys.stdout.flush()


class Conn:
    def __init__(self, sock):
        self.sock = sock
        self.buf = b""

    def read_line(self, timeout=10.0):
        self.sock.settimeout(timeout)
        while b"\n" not in self.buf:
            try:
                chunk = self.sock.recv(4096)
            except (socket.timeout, ssl.SSLError, OSError):
                return None
            if not chunk:
                return None
            self.buf += chunk
        line, self.buf = self.buf.split(b"\n", 1)
        text = line.decode("utf-8", "replace")
        out("RECV " + text)
        return text

    def send(self, data):
        self.sock.sendall(data)


def request_id(line):
    try:
        return json.loads(line).get("id")
    except (ValueError, AttributeError):
        return None


def subscribe_reply(dialect, rid):
    if dialect == "xelis":
        result = ["sess01", XELIS_EXTRANONCE, 0, XELIS_PUBKEY]
    else:
        result = True
    return json.dumps({"id": rid, "result": result, "error": None})


def play(conn, dialect, script):
    for raw in script:
        op, _, arg = raw.partition(" ")
        if op == "SUBSCRIBE":
            line = conn.read_line()
            if line is None:
                return False
            conn.send(subscribe_reply(dialect, request_id(line)).encode() + b"\n")
        elif op == "AUTHORIZE":
            line = conn.read_line()
            if line is None:
                return False
            conn.send(json.dumps({"id": request_id(line), "result": True, "error": None}).encode() + b"\n")
        elif op == "READ":
            if conn.read_line() is None:
                return False
        elif op == "SEND":
            conn.send(arg.encode() + b"\n")
        elif op == "BYTES":
            for b in arg.encode() + b"\n":
                conn.send(bytes([b]))
                time.sleep(0.001)
        elif op == "RAW":
            conn.send(arg.encode())
        elif op == "JUNK":
            conn.send(b"x" * int(arg) + b"\n")
        elif op == "RECORD":
            n, _, rest = arg.partition(" ")
            conn.send(b"y" * int(n) + b"\n" + rest.encode() + b"\n")
        elif op == "SLEEP":
            time.sleep(int(arg) / 1000.0)
        elif op == "CLOSE":
            return False
        elif op:
            raise SystemExit("unknown directive " + op)
    return True


def serve(conn, dialect, script):
    if play(conn, dialect, script):
        while True:
            line = conn.read_line(timeout=20.0)
            if line is None:
                break
            try:
                msg = json.loads(line)
            except ValueError:
                continue
            if isinstance(msg, dict) and msg.get("method") == "mining.submit":
                conn.send(json.dumps({"id": msg.get("id"), "result": True, "error": None}).encode() + b"\n")
    out("EOF")


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--dialect", choices=["hoosat", "xelis"], required=True)
    ap.add_argument("--script", required=True)
    ap.add_argument("--cert")
    ap.add_argument("--key")
    ap.add_argument("--connections", type=int, default=1)
    ap.add_argument("--refuse", type=int, default=0)
    args = ap.parse_args()
    with open(args.script) as f:
        script = [l.rstrip("\n") for l in f]

    ctx = None
    if args.cert:
        ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
        ctx.load_cert_chain(args.cert, args.key)

    srv = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
    srv.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    srv.bind(("127.0.0.1", 0))
    srv.listen(4)
    srv.settimeout(60)
    out("PORT %d" % srv.getsockname()[1])
    for k in range(args.connections):
        try:
            sock, _ = srv.accept()
        except socket.timeout:
            break
        sock.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
        out("CONN %d" % k)
        if k < args.refuse:
            sock.close()
            out("EOF")
            continue
        try:
            if ctx:
                sock = ctx.wrap_socket(sock, server_side=True)
            serve(Conn(sock), args.dialect, script)
        except (OSError, ssl.SSLError) as e:
            out("ERROR " + str(e))
            out("EOF")
        finally:
            sock.close()
    out("DONE")


if __name__ == "__main__":
    main()
