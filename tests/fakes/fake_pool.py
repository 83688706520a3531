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
  HOOJOBS <n> <d>  Hoosat: set difficulty d and serve n fresh jobs, each after
                   a valid share on the one before. Every submit is checked by
                   recomputing its Hoohash (hoohash_check.py) and answered;
                   each prints "SHARE <job> VALID" or "SHARE <job> INVALID <why>".
                   After the n-th valid share the pool sets an unreachable
                   difficulty, sends one last job, answers for one more second
                   and goes on with the script.
  XELJOB <job> <ts> <header> <d>
                   XELIS: set difficulty d and send the job (ts and header
                   hex), the same id and header on every connection.
  XELSHARES <n> <v> XELIS: answer the next n submits of this connection, the
                   first v of them checked by recomputing their XelisV3
                   (xelisv3_check.py, seconds a hash) with this connection's
                   extranonce; each prints "SHARE <k> <job> <nonce> VALID",
                   "... INVALID <why>" or "... UNCHECKED" (k: the connection).
Submits ("mining.submit") read after the script are answered as accepted;
keep-alives ("mining.pong" requests) too, the first of a connection with an
unknown-method error, as pools that do not know the method answer.
--refuse <n>: the first n connections are closed at once, without a script
(reported as "CONN <k>" and "EOF"); they count towards --connections.
--fresh-extranonce: every XELIS connection gets an extranonce of its own,
reported as "EXTRANONCE <k> <hex>" (as a pool does after a reconnect).
"""
import argparse
import fractions
import hashlib
import json
import random
import socket
import ssl
import sys
import time


def hoohash():
    """The share checker, loaded by the pools that verify shares only."""
    import hoohash_check
    return hoohash_check

XELIS_EXTRANONCE = "11" * 32
XELIS_PUBKEY = "22" * 32
# How long the pool waits for the next share before it gives the connection
# up: on a loaded machine a share can take many times its usual time.
SHARE_WAIT_S = 120.0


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


def subscribe_reply(dialect, rid, extranonce=XELIS_EXTRANONCE):
    if dialect == "xelis":
        result = ["sess01", extranonce, 0, XELIS_PUBKEY]
    else:
        result = True
    return json.dumps({"id": rid, "result": result, "error": None})


class HooJobs:
    """The jobs a verifying Hoosat pool gave out, with their targets."""

    def __init__(self, conn):
        self.conn = conn
        self.jobs = {}
        self.current = None
        self.target = b"\xff" * 32

    def set_difficulty(self, d):
        self.conn.send(json.dumps({"id": None, "method": "mining.set_difficulty", "params": [d]}).encode() + b"\n")
        t = (2 ** 224 - 1) * fractions.Fraction(1) / fractions.Fraction(d)
        self.target = min(int(t), 2 ** 256 - 1).to_bytes(32, "big")

    def new_job(self, name):
        words = [random.getrandbits(64) for _ in range(4)]
        ts = random.getrandbits(40)
        header_hash = b"".join(w.to_bytes(8, "little") for w in words)
        self.jobs[name] = (header_hash, ts, hoohash().generate_matrix(header_hash), self.target)
        self.current = name
        note = {"id": None, "method": "mining.notify", "params": [name, words, ts]}
        self.conn.send(json.dumps(note).encode() + b"\n")

    def check(self, msg):
        """(job, None) for a valid share, else (job, reason)."""
        params = msg.get("params") or []
        if len(params) != 4:
            return None, "Malformed share"
        _, job, nonce_text, hash_text = params
        if job not in self.jobs:
            return job, "Job not found"
        header_hash, ts, matrix, target = self.jobs[job]
        nonce = int(nonce_text, 16)
        got = hoohash().pow_hash(header_hash, ts, nonce, matrix)
        if got.hex() != hash_text:
            return job, "Incorrect proof of work hash"
        if not hoohash().meets_target(got, target):
            return job, "Low difficulty share"
        return job, None

    def answer(self, line):
        """Answers one client line; the job of a valid share, else None."""
        try:
            msg = json.loads(line)
        except ValueError:
            return None
        if not isinstance(msg, dict) or msg.get("method") != "mining.submit":
            return None
        job, why = self.check(msg)
        if why:
            out("SHARE %s INVALID %s" % (job, why))
            reply = {"id": msg.get("id"), "result": None, "error": [23, why, None]}
        else:
            out("SHARE %s VALID" % job)
            reply = {"id": msg.get("id"), "result": True, "error": None}
        self.conn.send(json.dumps(reply).encode() + b"\n")
        return None if why else job


class XelJob:
    """The one XELIS job of a connection and the shares answered on it."""

    def __init__(self, conn, number, extranonce):
        self.conn = conn
        self.number = number
        self.extranonce = bytes.fromhex(extranonce)
        self.job = None

    def send(self, arg):
        job, ts, header, d = arg.split(" ")
        self.job = (job, ts, header, int(d))
        self.conn.send(json.dumps({"id": None, "method": "mining.set_difficulty", "params": [int(d)]}).encode() + b"\n")
        note = {"id": None, "method": "mining.notify", "params": [job, ts, header, "xel/v3", True]}
        self.conn.send(json.dumps(note).encode() + b"\n")

    def check(self, params, verify):
        if len(params) != 3 or self.job is None:
            return "Malformed share"
        _, job, nonce_text = params
        name, ts, header, d = self.job
        if job != name:
            return "Job not found"
        if not verify:
            return None
        import xelisv3_check
        mw = (bytes.fromhex(header) + bytes.fromhex(ts.rjust(16, "0")) + bytes.fromhex(nonce_text)
              + self.extranonce + bytes.fromhex(XELIS_PUBKEY))
        if len(mw) != 112:
            return "Malformed share"
        if not xelisv3_check.meets_difficulty(xelisv3_check.xelisv3(mw), d):
            return "Low difficulty share"
        return None

    def answer(self, count, verify):
        done = 0
        while done < count:
            line = self.conn.read_line(timeout=SHARE_WAIT_S)
            if line is None:
                return False
            try:
                msg = json.loads(line)
            except ValueError:
                continue
            if not isinstance(msg, dict) or msg.get("method") != "mining.submit":
                continue
            params = msg.get("params") or []
            why = self.check(params, done < verify)
            nonce = params[2] if len(params) == 3 else "?"
            job = params[1] if len(params) == 3 else "?"
            if why:
                out("SHARE %d %s %s INVALID %s" % (self.number, job, nonce, why))
                reply = {"id": msg.get("id"), "result": None, "error": [23, why, None]}
            else:
                out("SHARE %d %s %s %s" % (self.number, job, nonce, "VALID" if done < verify else "UNCHECKED"))
                reply = {"id": msg.get("id"), "result": True, "error": None}
            self.conn.send(json.dumps(reply).encode() + b"\n")
            done += 1
        return True


def serve_hoo_jobs(conn, count, diff, tag):
    jobs = HooJobs(conn)
    jobs.set_difficulty(diff)
    jobs.new_job("%sj1" % tag)
    done = 0
    while done < count:
        line = conn.read_line(timeout=SHARE_WAIT_S)
        if line is None:
            return False
        if jobs.answer(line) == jobs.current:
            done += 1
            if done < count:
                jobs.new_job("%sj%d" % (tag, done + 1))
    jobs.set_difficulty(1e12)
    jobs.new_job("%sidle" % tag)
    end = time.time() + 1.0
    while time.time() < end:
        line = conn.read_line(timeout=max(0.05, end - time.time()))
        if line is not None:
            jobs.answer(line)
    return True


def play(conn, dialect, script, tag="", number=0, extranonce=XELIS_EXTRANONCE):
    xel = XelJob(conn, number, extranonce)
    for raw in script:
        op, _, arg = raw.partition(" ")
        if op == "HOOJOBS":
            n, _, d = arg.partition(" ")
            if not serve_hoo_jobs(conn, int(n), float(d), tag):
                return False
        elif op == "SUBSCRIBE":
            line = conn.read_line()
            if line is None:
                return False
            conn.send(subscribe_reply(dialect, request_id(line), extranonce).encode() + b"\n")
        elif op == "AUTHORIZE":
            line = conn.read_line()
            if line is None:
                return False
            conn.send(json.dumps({"id": request_id(line), "result": True, "error": None}).encode() + b"\n")
        elif op == "XELJOB":
            xel.send(arg)
        elif op == "XELSHARES":
            n, _, v = arg.partition(" ")
            if not xel.answer(int(n), int(v or "0")):
                return False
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


def serve(conn, dialect, script, tag="", number=0, extranonce=XELIS_EXTRANONCE):
    if play(conn, dialect, script, tag, number, extranonce):
        pongs = []
        while True:
            line = conn.read_line(timeout=20.0)
            if line is None:
                break
            try:
                msg = json.loads(line)
            except ValueError:
                continue
            if not isinstance(msg, dict):
                continue
            if msg.get("method") == "mining.submit":
                conn.send(json.dumps({"id": msg.get("id"), "result": True, "error": None}).encode() + b"\n")
            elif msg.get("method") == "mining.pong":
                reply = {"id": msg.get("id"), "result": True, "error": None}
                if not pongs:
                    reply = {"id": msg.get("id"), "result": None, "error": [20, "Unknown method", None]}
                pongs.append(msg.get("id"))
                conn.send(json.dumps(reply).encode() + b"\n")
    out("EOF")


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--dialect", choices=["hoosat", "xelis"], required=True)
    ap.add_argument("--script", required=True)
    ap.add_argument("--cert")
    ap.add_argument("--key")
    ap.add_argument("--connections", type=int, default=1)
    ap.add_argument("--refuse", type=int, default=0)
    ap.add_argument("--tag", default="", help="prefix of the HOOJOBS job ids")
    ap.add_argument("--port", type=int, default=0, help="port to bind (a pool that comes back)")
    ap.add_argument("--fresh-extranonce", action="store_true")
    args = ap.parse_args()
    with open(args.script) as f:
        script = [l.rstrip("\n") for l in f]

    ctx = None
    if args.cert:
        ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
        ctx.load_cert_chain(args.cert, args.key)

    srv = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
    srv.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    srv.bind(("127.0.0.1", args.port))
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
            extranonce = XELIS_EXTRANONCE
            if args.fresh_extranonce:
                extranonce = hashlib.sha256(b"extranonce %d" % k).hexdigest()
                out("EXTRANONCE %d %s" % (k, extranonce))
            serve(Conn(sock), args.dialect, script, "%sc%d" % (args.tag, k), k, extranonce)
        except (OSError, ssl.SSLError) as e:
            out("ERROR " + str(e))
            out("EOF")
        finally:
            sock.close()
    out("DONE")


if __name__ == "__main__":
    main()
