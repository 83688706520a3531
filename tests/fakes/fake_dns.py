#!/usr/bin/env python3
"""A DNS server on 127.0.0.1 UDP for tests.

Binds port 0 and prints "PORT <n>"; prints "QUERY <hex>" for every datagram.
The answer depends on the first label of the queried name:
  a        one A record 10.1.2.3
  cname    a CNAME record, then an A record 10.4.5.6
  badlen   an A record with 5 data bytes, nothing else
  noans    no answer records
  short    an 11-byte reply
  trunc    one answer whose record header is cut off
  lying    an answer count of 50 with one real A record cut short
  wrongid  a reply with another id (and later none)
  other    answers with a different question
  anything else: A 10.9.9.9
"""
import socket
import struct
import sys


def parse_qname(msg):
    labels, pos = [], 12
    while pos < len(msg) and msg[pos] != 0:
        n = msg[pos]
        labels.append(msg[pos + 1:pos + 1 + n].decode("ascii", "replace"))
        pos += 1 + n
    return labels, pos + 1 + 4


def rr(rtype, data):
    return b"\xc0\x0c" + struct.pack(">HHIH", rtype, 1, 60, len(data)) + data


def answer(msg):
    qid = msg[:2]
    labels, qend = parse_qname(msg)
    question = msg[12:qend]
    first = labels[0] if labels else ""

    def reply(records, count=None, qid=qid, question=question):
        n = len(records) if count is None else count
        return qid + struct.pack(">HHHHH", 0x8180, 1, n, 0, 0) + question + b"".join(records)

    if first == "a":
        return reply([rr(1, bytes([10, 1, 2, 3]))])
    if first == "cname":
        target = b"\x01a\x04test\x00"
        return reply([rr(5, target), rr(1, bytes([10, 4, 5, 6]))])
    if first == "badlen":
        return reply([rr(1, bytes([10, 0, 0, 1, 9]))])
    if first == "noans":
        return reply([])
    if first == "short":
        return reply([])[:11]
    if first == "trunc":
        return reply([b"\xc0\x0c\x00\x01"], count=1)
    if first == "lying":
        return reply([rr(1, bytes([10, 0, 0, 2]))[:-2]], count=50)
    if first == "wrongid":
        return reply([rr(1, bytes([10, 6, 6, 6]))], qid=bytes([qid[0] ^ 0xFF, qid[1]]))
    if first == "other":
        return reply([rr(1, bytes([10, 7, 7, 7]))], question=b"\x05other\x03net\x00\x00\x01\x00\x01")
    return reply([rr(1, bytes([10, 9, 9, 9]))])


def main():
    sock = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    sock.bind(("127.0.0.1", 0))
    sys.stdout.write("PORT %d\n" % sock.getsockname()[1])
    sys.stdout.flush()
    sock.settimeout(60)
    while True:
        try:
            msg, peer = sock.recvfrom(65536)
        except socket.timeout:
            break
        sys.stdout.write("QUERY " + msg.hex() + "\n")
        sys.stdout.flush()
        if len(msg) >= 12:
            sock.sendto(answer(msg), peer)


if __name__ == "__main__":
    main()
