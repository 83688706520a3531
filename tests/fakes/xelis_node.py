#!/usr/bin/env python3
"""Fake XELIS node for tests: WebSocket (RFC 6455) with JSON-RPC 2.0 on 127.0.0.1.

Written on its own from the RFC and the node's methods (subscribe,
get_block_template, get_miner_work, submit_block); it shares no code with the
miner. It prints what it sees on stdout, one event a line, and takes commands
on stdin (one a line, each answered with "ACK <command>"):

  newblock              new template; {"id":100,"result":{"event":"new_block"}} to subscribers
  newblock_method       new template; {"method":"new_block"} to subscribers
  event NAME            {"id":100,"result":{"event":NAME}} to subscribers, no new template
  diff TEXT             difficulty of later templates (sent as a JSON string)
  submit_mode MODE      true | false | null | error: how submit_block answers a valid block
  fragment on|off       send each text message in three fragments with a ping in between
  dribble on|off        send frame headers a byte at a time and payloads in small chunks
  ping                  ping every connection with payload "hello"
  close                 send a close frame (1001) to every connection
  stats                 "STATS submitted=N valid=N invalid=N pending=N" (proof-of-work checks)
  quit

Submitted blocks are checked: the template must be one this node gave out, the
miner work must be that template's work with only bytes 40 to 43 (the nonce,
little-endian) changed. With --check-pow the XelisV3 hash of the submitted
miner work is also recomputed (xelisv3_check.py, one block at a time on a
thread of its own) and compared with the target of the difficulty served with
that template: "POW valid|invalid height=H nonce=N hash=HEX" is printed and the
node answers false for a block that misses its target. Each template keeps the
difficulty it was made with.
"""
import argparse
import base64
import hashlib
import json
import queue
import socket
import struct
import sys
import threading
import time
from fractions import Fraction

GUID = "258EAFA5-E914-47DA-95CA-C5AB0DC85B11"
out_lock = threading.Lock()


def emit(*parts):
    with out_lock:
        sys.stdout.write(" ".join(str(p) for p in parts) + "\n")
        sys.stdout.flush()


class Node:
    def __init__(self, args):
        self.path = args.path
        self.bad_accept = args.bad_accept
        self.template_hex = args.template_hex
        self.difficulty = args.difficulty
        self.check_pow = args.check_pow
        self.checks = queue.Queue()
        self.counts = {"submitted": 0, "valid": 0, "invalid": 0}
        self.submit_mode = "true"
        self.fragment = False
        self.dribble = False
        self.lock = threading.Lock()
        self.conns = []
        self.templates = {}      # template text -> (height, miner work bytes)
        self.height = args.height
        self.current = self.make_template()

    def make_template(self):
        seed = hashlib.sha256(b"template %d" % self.height).hexdigest()
        text = "%016x" % self.height + (seed * (self.template_hex // len(seed) + 1))
        text = text[: self.template_hex]
        work = (hashlib.sha256(b"header %d" % self.height).digest()
                + struct.pack("<Q", 1700000000000 + self.height)
                + bytes(8)
                + hashlib.sha256(b"extranonce %d" % self.height).digest()
                + hashlib.sha256(b"pubkey").digest())
        assert len(work) == 112
        self.templates[text] = (self.height, work, self.difficulty)
        return text

    def new_block(self):
        with self.lock:
            self.height += 1
            self.current = self.make_template()
            return self.height

    def broadcast(self, obj):
        with self.lock:
            targets = [c for c in self.conns if c.subscribed]
        for c in targets:
            c.send_json(obj)


class Conn:
    def __init__(self, sock, node):
        self.sock = sock
        self.node = node
        self.buf = b""
        self.send_lock = threading.Lock()
        self.subscribed = False

    def read(self, n):
        while len(self.buf) < n:
            chunk = self.sock.recv(65536)
            if not chunk:
                raise EOFError
            self.buf += chunk
        data, self.buf = self.buf[:n], self.buf[n:]
        return data

    def handshake(self):
        while b"\r\n\r\n" not in self.buf:
            chunk = self.sock.recv(4096)
            if not chunk:
                raise EOFError
            self.buf += chunk
        head, self.buf = self.buf.split(b"\r\n\r\n", 1)
        lines = head.decode("latin-1").split("\r\n")
        method, path, _ = lines[0].split(" ", 2)
        headers = {}
        for line in lines[1:]:
            k, v = line.split(":", 1)
            headers[k.strip().lower()] = v.strip()
        key = headers.get("sec-websocket-key", "")
        ok = (method == "GET" and headers.get("upgrade", "").lower() == "websocket"
              and "upgrade" in headers.get("connection", "").lower()
              and headers.get("sec-websocket-version") == "13"
              and len(base64.b64decode(key or "")) == 16)
        emit("HANDSHAKE", path, headers.get("user-agent", "-").replace(" ", "_"))
        if not ok or path != self.node.path:
            self.sock.sendall(b"HTTP/1.1 404 Not Found\r\nContent-Length: 0\r\n\r\n")
            return False
        accept = base64.b64encode(hashlib.sha1((key + GUID).encode()).digest()).decode()
        if self.node.bad_accept:
            accept = base64.b64encode(hashlib.sha1(b"wrong").digest()).decode()
        # Listed before the client can see the 101, so that a command given as
        # soon as the client is connected (ping, close) reaches it; the send
        # lock keeps any frame behind the 101.
        with self.send_lock:
            with self.node.lock:
                self.node.conns.append(self)
            self.sock.sendall(("HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\n"
                               "Connection: Upgrade\r\nSec-WebSocket-Accept: %s\r\n\r\n" % accept).encode())
        return True

    def read_frame(self):
        b0, b1 = self.read(2)
        if b0 & 0x70:
            raise ValueError("reserved bits")
        n = b1 & 0x7F
        if n == 126:
            n = struct.unpack(">H", self.read(2))[0]
        elif n == 127:
            n = struct.unpack(">Q", self.read(8))[0]
        if not b1 & 0x80:
            emit("ERROR unmasked frame from client")
            raise ValueError("unmasked")
        mask = self.read(4)
        data = self.read(n)
        key = (mask * (n // 4 + 1))[:n]
        payload = (int.from_bytes(data, "big") ^ int.from_bytes(key, "big")).to_bytes(n, "big") if n else b""
        return bool(b0 & 0x80), b0 & 0x0F, payload

    @staticmethod
    def frame(op, payload, fin=True):
        n = len(payload)
        head = bytes([(0x80 if fin else 0) | op])
        if n < 126:
            head += bytes([n])
        elif n < 65536:
            head += bytes([126]) + struct.pack(">H", n)
        else:
            head += bytes([127]) + struct.pack(">Q", n)
        return head, payload

    def write_frames(self, frames):
        with self.send_lock:
            for head, payload in frames:
                if self.node.dribble:
                    for i in range(len(head)):
                        self.sock.sendall(head[i:i + 1])
                        time.sleep(0.002)
                    for i in range(0, len(payload), 4096):
                        self.sock.sendall(payload[i:i + 4096])
                        time.sleep(0.0005)
                else:
                    self.sock.sendall(head + payload)

    def send_json(self, obj):
        data = json.dumps(obj, separators=(",", ":")).encode()
        try:
            if self.node.fragment and len(data) >= 3:
                a, b = len(data) // 3, 2 * len(data) // 3
                self.write_frames([self.frame(1, data[:a], False), self.frame(9, b"mid"),
                                   self.frame(0, data[a:b], False), self.frame(0, data[b:], True)])
            else:
                self.write_frames([self.frame(1, data)])
        except OSError:
            pass

    def reply(self, rid, result=None, error=None):
        msg = {"jsonrpc": "2.0", "id": rid}
        if error is not None:
            msg["error"] = error
        else:
            msg["result"] = result
        self.send_json(msg)

    def serve(self):
        if not self.handshake():
            return
        message, opcode = b"", None
        while True:
            fin, op, payload = self.read_frame()
            if op == 8:
                code = struct.unpack(">H", payload[:2])[0] if len(payload) >= 2 else 0
                emit("CLOSE", code)
                try:
                    self.write_frames([self.frame(8, payload[:2])])
                except OSError:
                    pass
                return
            if op == 9:
                self.write_frames([self.frame(10, payload)])
                continue
            if op == 10:
                emit("PONG", payload.decode("latin-1"))
                continue
            if op == 0:
                message += payload
            else:
                message, opcode = payload, op
            if fin:
                self.handle(message.decode())
                message = b""

    def handle(self, text):
        req = json.loads(text)
        rid, method, params = req.get("id"), req.get("method"), req.get("params") or {}
        node = self.node
        if req.get("jsonrpc") != "2.0":
            emit("ERROR not json-rpc 2.0")
        if method == "subscribe":
            self.subscribed = params == {"notify": "new_block"}
            emit("SUBSCRIBE", rid, self.subscribed)
            self.reply(rid, True)
        elif method == "get_block_template":
            with node.lock:
                text, (height, _, diff) = node.current, node.templates[node.current]
            emit("TEMPLATE_REQ", rid, params.get("address"), "height=%d" % height)
            self.reply(rid, {"template": text, "difficulty": diff, "height": height,
                             "topoheight": height + 1000, "algorithm": "xel/v3"})
        elif method == "get_miner_work":
            tmpl = params.get("template", "")
            with node.lock:
                entry = node.templates.get(tmpl)
            diff = entry[2] if entry else None
            if entry is None or params.get("address") is None:
                emit("MINER_WORK_REQ", rid, "unknown")
                self.reply(rid, error={"code": -32602, "message": "unknown template"})
                return
            emit("MINER_WORK_REQ", rid, "height=%d" % entry[0], "template_len=%d" % len(tmpl))
            self.reply(rid, {"miner_work": entry[1].hex(), "difficulty": diff, "height": entry[0],
                             "topoheight": entry[0] + 1000, "algorithm": "xel/v3"})
        elif method == "submit_block":
            self.submit(rid, params)
        else:
            self.reply(rid, error={"code": -32601, "message": "method not found"})

    def submit(self, rid, params):
        tmpl, mw_hex = params.get("block_template", ""), params.get("miner_work", "")
        entry = self.node.templates.get(tmpl)
        valid = entry is not None and len(mw_hex) == 224
        nonce, height = -1, -1
        if valid:
            mw = bytes.fromhex(mw_hex)
            height, base, diff = entry
            valid = mw[:40] == base[:40] and mw[44:] == base[44:]
            nonce = struct.unpack("<I", mw[40:44])[0]
        with self.node.lock:    # counted and reported together: "stats" never runs ahead of a line
            if self.node.check_pow:
                self.node.counts["submitted"] += 1
                self.node.counts["invalid"] += 0 if valid else 1
            emit("SUBMIT", "ok" if valid else "bad", "height=%d" % height, "nonce=%d" % nonce,
                 "template_len=%d" % len(tmpl))
        if not valid:
            self.reply(rid, error={"code": -32602, "message": "invalid block"})
        elif self.node.check_pow:
            self.node.checks.put((self, rid, mw, height, nonce, diff))
        else:
            self.answer_valid(rid)

    def answer_valid(self, rid):
        mode = self.node.submit_mode
        if mode == "error":
            self.reply(rid, error={"code": -32000, "message": "rejected\x1b[2J\nby node"})
        else:
            self.reply(rid, {"true": True, "false": False, "null": None}[mode])


def target_of(diff):
    """The block target of a difficulty: (2^256 - 1) / difficulty, rounded down."""
    d = Fraction(str(diff))
    return (1 << 256) - 1 if d <= 0 else int(Fraction((1 << 256) - 1) / d)


def check_loop(node):
    import xelisv3_check
    while True:
        conn, rid, mw, height, nonce, diff = node.checks.get()
        digest = xelisv3_check.xelisv3(mw)
        ok = int.from_bytes(digest, "big") <= target_of(diff)
        with node.lock:
            node.counts["valid" if ok else "invalid"] += 1
            emit("POW", "valid" if ok else "invalid", "height=%d" % height, "nonce=%d" % nonce,
                 "hash=" + digest.hex())
        if ok:
            conn.answer_valid(rid)
        else:
            conn.reply(rid, False)
        node.checks.task_done()


def serve_conn(sock, node):
    conn = Conn(sock, node)
    try:
        conn.serve()
    except (EOFError, OSError, ValueError) as exc:
        emit("DISCONNECT", type(exc).__name__)
    finally:
        with node.lock:
            if conn in node.conns:
                node.conns.remove(conn)
        sock.close()


def accept_loop(listener, node):
    while True:
        sock, _ = listener.accept()
        sock.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
        threading.Thread(target=serve_conn, args=(sock, node), daemon=True).start()


def command(node, line):
    words = line.split()
    if not words:
        return
    cmd = words[0]
    if cmd in ("newblock", "newblock_method"):
        height = node.new_block()
        emit("NEWBLOCK", height)
        if cmd == "newblock":
            node.broadcast({"jsonrpc": "2.0", "id": 100, "result": {"event": "new_block", "height": height}})
        else:
            node.broadcast({"jsonrpc": "2.0", "method": "new_block", "params": {"height": height}})
    elif cmd == "event":
        node.broadcast({"jsonrpc": "2.0", "id": 100, "result": {"event": words[1]}})
    elif cmd == "diff":
        node.difficulty = words[1]
    elif cmd == "submit_mode":
        node.submit_mode = words[1]
    elif cmd == "fragment":
        node.fragment = words[1] == "on"
    elif cmd == "dribble":
        node.dribble = words[1] == "on"
    elif cmd == "stats":
        with node.lock:
            c = node.counts
            emit("STATS", "submitted=%d" % c["submitted"], "valid=%d" % c["valid"], "invalid=%d" % c["invalid"],
                 "pending=%d" % (c["submitted"] - c["valid"] - c["invalid"]))
    elif cmd in ("ping", "close"):
        with node.lock:
            targets = list(node.conns)
        for c in targets:
            try:
                if cmd == "ping":
                    c.write_frames([c.frame(9, b"hello")])
                else:
                    c.write_frames([c.frame(8, struct.pack(">H", 1001))])
            except OSError:
                pass
    emit("ACK", line)


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--port", type=int, default=0)
    ap.add_argument("--path", default="/json_rpc")
    ap.add_argument("--difficulty", default="3")
    ap.add_argument("--height", type=int, default=100)
    ap.add_argument("--template-hex", type=int, default=300)
    ap.add_argument("--bad-accept", action="store_true")
    ap.add_argument("--check-pow", action="store_true")
    args = ap.parse_args()
    node = Node(args)
    if node.check_pow:
        threading.Thread(target=check_loop, args=(node,), daemon=True).start()
    listener = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
    listener.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    listener.bind(("127.0.0.1", args.port))
    listener.listen(16)
    emit("PORT", listener.getsockname()[1])
    threading.Thread(target=accept_loop, args=(listener, node), daemon=True).start()
    for line in sys.stdin:      # the test holds stdin open; end of it ends the node
        line = line.strip()
        if line == "quit":
            break
        command(node, line)


if __name__ == "__main__":
    main()
