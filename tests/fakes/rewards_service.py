#!/usr/bin/env python3
"""Fake rewards service for tests: plain HTTP/1.1 on 127.0.0.1 (or ::1 with --ipv6).

Written on its own from HTTP/1.1; it shares no code with the miner. Every
request is answered with the reply currently set, then the connection closes.
It prints "PORT <n>" once listening and "GET <target> UA <user agent>" for
each request, and takes commands on stdin (one a line, each answered with
"ACK <command>"):

  reply STATUS HEX      later requests get STATUS with the body HEX (hex bytes,
                        "-" for an empty body); a 3xx status carries a Location
  huge MIB              later requests get 200 and MIB mebibytes of body
  quit
"""
import argparse
import socket
import sys
import threading

out_lock = threading.Lock()
state = {"status": 200, "body": b"[]", "huge": 0}
state_lock = threading.Lock()


def emit(*parts):
    with out_lock:
        sys.stdout.write(" ".join(str(p) for p in parts) + "\n")
        sys.stdout.flush()


def read_request(conn):
    data = b""
    while b"\r\n\r\n" not in data:
        chunk = conn.recv(4096)
        if not chunk:
            return None
        data += chunk
        if len(data) > 65536:
            return None
    head = data.split(b"\r\n\r\n", 1)[0].decode("latin-1").split("\r\n")
    parts = head[0].split(" ")
    agent = ""
    for h in head[1:]:
        name, _, value = h.partition(":")
        if name.strip().lower() == "user-agent":
            agent = value.strip()
    return parts[0], parts[1] if len(parts) > 1 else "", agent


def serve(conn):
    try:
        req = read_request(conn)
        if req is None:
            return
        method, target, agent = req
        emit(method, target, "UA", agent)
        with state_lock:
            status, body, huge = state["status"], state["body"], state["huge"]
        headers = "HTTP/1.1 %d Status\r\nContent-Type: application/json\r\nConnection: close\r\n" % status
        if 300 <= status < 400:
            headers += "Location: /elsewhere\r\n"
        if huge:
            headers += "Content-Length: %d\r\n\r\n" % (huge << 20)
            conn.sendall(headers.encode())
            block = b"[" * (1 << 20)
            for _ in range(huge):
                conn.sendall(block)
        else:
            headers += "Content-Length: %d\r\n\r\n" % len(body)
            conn.sendall(headers.encode() + body)
    except OSError:
        pass     # the client may hang up mid-body; that is what some tests want
    finally:
        conn.close()


def accept_loop(listener):
    while True:
        conn, _ = listener.accept()
        threading.Thread(target=serve, args=(conn,), daemon=True).start()


def command(line):
    words = line.split(" ")
    if words[0] == "reply" and len(words) == 3:
        with state_lock:
            state["status"] = int(words[1])
            state["body"] = b"" if words[2] == "-" else bytes.fromhex(words[2])
            state["huge"] = 0
    elif words[0] == "huge" and len(words) == 2:
        with state_lock:
            state["huge"] = int(words[1])
    emit("ACK", line)


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--ipv6", action="store_true")
    args = ap.parse_args()
    family, host = (socket.AF_INET6, "::1") if args.ipv6 else (socket.AF_INET, "127.0.0.1")
    listener = socket.socket(family, socket.SOCK_STREAM)
    listener.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    try:
        listener.bind((host, 0))
    except OSError as e:
        emit("NOBIND", e)
        return
    listener.listen(16)
    emit("PORT", listener.getsockname()[1])
    threading.Thread(target=accept_loop, args=(listener,), daemon=True).start()
    for line in sys.stdin:
        line = line.strip()
        if line == "quit":
            break
        command(line)


if __name__ == "__main__":
    main()
