#!/usr/bin/env python3
"""XelisV3 in plain Python, for the fake XELIS node that checks found blocks.

Written from the algorithm alone and sharing nothing with the miner: BLAKE3
(the one-block compression of hoohash_check.py, with the chunk tree added
here for the 543,744-byte scratchpad), ChaCha8 in the IETF layout, one AES
encryption round built from the field arithmetic, and the scratchpad mix on
Python integers masked to 64 bits. Two points follow the network rather than
the textbook: the integer square root is the double-precision estimate with
one correction step (products wrapping at 2^64), and the 128-bit division
operations use the exact remainder and quotient.

One hash takes a few seconds. Run as a script it checks itself against a
known-answer file:
  xelisv3_check.py vectors.json [first count]  -> "OK <n>" or the first mismatch
"""
import json
import math
import os
import struct
import sys

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from hoohash_check import IV, CHUNK_START, CHUNK_END, ROOT, _compress, blake3  # noqa: E402

M64 = (1 << 64) - 1
M32 = 0xFFFFFFFF
PARENT = 4

SCRATCH_WORDS = 67968
HALF = SCRATCH_WORDS // 2          # 33,984 words: F and S
PART_BLOCKS = 2124                 # ChaCha blocks per quarter of the scratchpad


# ---- BLAKE3 over any length (chunk tree), 32-byte output ----

def _chunk_cv(chunk, counter, root):
    blocks = [chunk[i:i + 64] for i in range(0, len(chunk), 64)] or [b""]
    cv = IV[:]
    last = len(blocks) - 1
    for i, blk in enumerate(blocks):
        flags = (CHUNK_START if i == 0 else 0) | ((CHUNK_END | (ROOT if root else 0)) if i == last else 0)
        cv = _compress(cv, blk.ljust(64, b"\0"), len(blk), counter, flags)
    return cv


def _subtree_cv(data, first_chunk, root):
    chunks = max(1, (len(data) + 1023) // 1024)
    if chunks == 1:
        return _chunk_cv(data, first_chunk, root)
    left_chunks = 1 << ((chunks - 1).bit_length() - 1)     # largest power of two below the count
    split = left_chunks * 1024
    left = _subtree_cv(data[:split], first_chunk, False)
    right = _subtree_cv(data[split:], first_chunk + left_chunks, False)
    return _compress(IV[:], struct.pack("<16I", *(left + right)), 64, 0, PARENT | (ROOT if root else 0))


def blake3_any(data):
    return struct.pack("<8I", *_subtree_cv(bytes(data), 0, True))


# ---- ChaCha8, IETF layout ----

def chacha8_blocks(key, nonce, count):
    """Keystream blocks 0 .. count-1 of (key, nonce) as bytes."""
    k = struct.unpack("<8I", key)
    n = struct.unpack("<3I", nonce)
    init = [0x61707865, 0x3320646E, 0x79622D32, 0x6B206574] + list(k) + [0] + list(n)
    out = bytearray()
    pack = struct.Struct("<16I").pack
    for ctr in range(count):
        x0, x1, x2, x3, x4, x5, x6, x7, x8, x9, x10, x11, _, x13, x14, x15 = init
        x12 = ctr
        for _ in range(4):
            # columns
            x0 = (x0 + x4) & M32; x12 ^= x0; x12 = ((x12 << 16) | (x12 >> 16)) & M32
            x8 = (x8 + x12) & M32; x4 ^= x8; x4 = ((x4 << 12) | (x4 >> 20)) & M32
            x0 = (x0 + x4) & M32; x12 ^= x0; x12 = ((x12 << 8) | (x12 >> 24)) & M32
            x8 = (x8 + x12) & M32; x4 ^= x8; x4 = ((x4 << 7) | (x4 >> 25)) & M32
            x1 = (x1 + x5) & M32; x13 ^= x1; x13 = ((x13 << 16) | (x13 >> 16)) & M32
            x9 = (x9 + x13) & M32; x5 ^= x9; x5 = ((x5 << 12) | (x5 >> 20)) & M32
            x1 = (x1 + x5) & M32; x13 ^= x1; x13 = ((x13 << 8) | (x13 >> 24)) & M32
            x9 = (x9 + x13) & M32; x5 ^= x9; x5 = ((x5 << 7) | (x5 >> 25)) & M32
            x2 = (x2 + x6) & M32; x14 ^= x2; x14 = ((x14 << 16) | (x14 >> 16)) & M32
            x10 = (x10 + x14) & M32; x6 ^= x10; x6 = ((x6 << 12) | (x6 >> 20)) & M32
            x2 = (x2 + x6) & M32; x14 ^= x2; x14 = ((x14 << 8) | (x14 >> 24)) & M32
            x10 = (x10 + x14) & M32; x6 ^= x10; x6 = ((x6 << 7) | (x6 >> 25)) & M32
            x3 = (x3 + x7) & M32; x15 ^= x3; x15 = ((x15 << 16) | (x15 >> 16)) & M32
            x11 = (x11 + x15) & M32; x7 ^= x11; x7 = ((x7 << 12) | (x7 >> 20)) & M32
            x3 = (x3 + x7) & M32; x15 ^= x3; x15 = ((x15 << 8) | (x15 >> 24)) & M32
            x11 = (x11 + x15) & M32; x7 ^= x11; x7 = ((x7 << 7) | (x7 >> 25)) & M32
            # diagonals
            x0 = (x0 + x5) & M32; x15 ^= x0; x15 = ((x15 << 16) | (x15 >> 16)) & M32
            x10 = (x10 + x15) & M32; x5 ^= x10; x5 = ((x5 << 12) | (x5 >> 20)) & M32
            x0 = (x0 + x5) & M32; x15 ^= x0; x15 = ((x15 << 8) | (x15 >> 24)) & M32
            x10 = (x10 + x15) & M32; x5 ^= x10; x5 = ((x5 << 7) | (x5 >> 25)) & M32
            x1 = (x1 + x6) & M32; x12 ^= x1; x12 = ((x12 << 16) | (x12 >> 16)) & M32
            x11 = (x11 + x12) & M32; x6 ^= x11; x6 = ((x6 << 12) | (x6 >> 20)) & M32
            x1 = (x1 + x6) & M32; x12 ^= x1; x12 = ((x12 << 8) | (x12 >> 24)) & M32
            x11 = (x11 + x12) & M32; x6 ^= x11; x6 = ((x6 << 7) | (x6 >> 25)) & M32
            x2 = (x2 + x7) & M32; x13 ^= x2; x13 = ((x13 << 16) | (x13 >> 16)) & M32
            x8 = (x8 + x13) & M32; x7 ^= x8; x7 = ((x7 << 12) | (x7 >> 20)) & M32
            x2 = (x2 + x7) & M32; x13 ^= x2; x13 = ((x13 << 8) | (x13 >> 24)) & M32
            x8 = (x8 + x13) & M32; x7 ^= x8; x7 = ((x7 << 7) | (x7 >> 25)) & M32
            x3 = (x3 + x4) & M32; x14 ^= x3; x14 = ((x14 << 16) | (x14 >> 16)) & M32
            x9 = (x9 + x14) & M32; x4 ^= x9; x4 = ((x4 << 12) | (x4 >> 20)) & M32
            x3 = (x3 + x4) & M32; x14 ^= x3; x14 = ((x14 << 8) | (x14 >> 24)) & M32
            x9 = (x9 + x14) & M32; x4 ^= x9; x4 = ((x4 << 7) | (x4 >> 25)) & M32
        s = init
        out += pack((x0 + s[0]) & M32, (x1 + s[1]) & M32, (x2 + s[2]) & M32, (x3 + s[3]) & M32,
                    (x4 + s[4]) & M32, (x5 + s[5]) & M32, (x6 + s[6]) & M32, (x7 + s[7]) & M32,
                    (x8 + s[8]) & M32, (x9 + s[9]) & M32, (x10 + s[10]) & M32, (x11 + s[11]) & M32,
                    (x12 + ctr) & M32, (x13 + s[13]) & M32, (x14 + s[14]) & M32, (x15 + s[15]) & M32)
    return bytes(out)


# ---- one AES encryption round (SubBytes, ShiftRows, MixColumns, AddRoundKey) ----

def _gmul(a, b):
    r = 0
    while b:
        if b & 1:
            r ^= a
        a = ((a << 1) ^ (0x11B if a & 0x80 else 0)) & 0xFF
        b >>= 1
    return r


def _make_sbox():
    inv = [0] * 256
    for a in range(1, 256):
        for b in range(1, 256):
            if _gmul(a, b) == 1:
                inv[a] = b
                break
    box = []
    for a in range(256):
        x = inv[a]
        y = x
        for shift in range(1, 5):
            y ^= ((x << shift) | (x >> (8 - shift))) & 0xFF
        box.append(y ^ 0x63)
    return box


SBOX = _make_sbox()
ROUND_KEY = b"xelishash-pow-v3"


def aes_round(state):
    """AESENC: the state and the round key are 16 bytes, byte 4c + r at row r, column c."""
    s = [SBOX[b] for b in state]
    s = [s[r + 4 * ((c + r) % 4)] for c in range(4) for r in range(4)]
    out = bytearray(16)
    for c in range(4):
        a0, a1, a2, a3 = s[4 * c:4 * c + 4]
        out[4 * c + 0] = _gmul(a0, 2) ^ _gmul(a1, 3) ^ a2 ^ a3
        out[4 * c + 1] = a0 ^ _gmul(a1, 2) ^ _gmul(a2, 3) ^ a3
        out[4 * c + 2] = a0 ^ a1 ^ _gmul(a2, 2) ^ _gmul(a3, 3)
        out[4 * c + 3] = _gmul(a0, 3) ^ a1 ^ a2 ^ _gmul(a3, 2)
    return bytes(o ^ k for o, k in zip(out, ROUND_KEY))


# ---- the 64-bit building blocks ----

def rol(x, n):
    n &= 63
    return ((x << n) | (x >> (64 - n))) & M64 if n else x


def ror(x, n):
    n &= 63
    return ((x >> n) | (x << (64 - n))) & M64 if n else x


def idx(x):
    y = ((x ^ (x >> 33)) * 0xFF51AFD7ED558CCD) & M64
    return (y * HALF) >> 64


def mixb(x):
    y = ((x ^ (x >> 55)) * 0xFF51AFD7ED558CCD) & M64
    return ((y ^ (y >> 32)) * 0xC4CEB9FE1A85EC53) & M64


def isqrt(n):
    """The network's root: the double estimate, truncated, then one step of correction
    with the squares taken modulo 2^64 (so values near 2^64 do not give the textbook root)."""
    r = int(math.sqrt(float(n)))
    if (r * r) & M64 > n:
        return r - 1
    if ((r + 1) * (r + 1)) & M64 <= n:
        return r + 1
    return r


def operation(op, A, B, M, E, i, p, m2):
    if op == 0:
        z = mixb(M ^ E ^ i ^ p)
        d = (z ^ (z >> 15)) | 1
        return ((((A + p) & M64) << 64) | isqrt((B + i) & M64)) % d
    if op == 1:
        return (rol(((M + p) & M64) % isqrt(B | 2), (p + i) & 63) * isqrt((A + i) & M64)) & M64
    if op == 2:
        return (isqrt((A + p) & M64) * isqrt((M + i) & M64)) & M64 ^ ((B + p + i) & M64)
    if op == 3:
        return ((B + A) * M) & M64
    if op == 4:
        return ((B - M) * A) & M64
    if op == 5:
        return (B - A + M) & M64
    if op == 6:
        return (A - B + M) & M64
    if op == 7:
        return (M * B + A) & M64
    if op == 8:
        return (M * A + B) & M64
    if op == 9:
        return (M * A * B) & M64
    if op == 10:
        return ((A << 64) | B) % (M | 1)
    if op == 11:
        k = rol(E, m2)
        return (((B << 64) | M) % ((k << 64) | (A | 2))) & M64
    if op == 12:
        return (((M << 64) | A) // (B | 4)) & M64
    if op == 13:
        k = rol(E, m2)
        n, d = (k << 64) | B, (A << 64) | (M | 8)
        return A ^ B if n <= d else (n // d) & M64
    if op == 14:
        return (B * M + ((A * M) >> 64)) & M64
    return (((B * M) >> 64) + A * B + ror(E, m2) * M) & M64


# ---- the three stages ----

def fill(inp):
    h0 = blake3(inp)
    keys = []
    k = h0
    for q in range(4):
        k = blake3(k + inp[32 * q:32 * q + 32].ljust(32, b"\0"))
        keys.append(k)
    nonce = h0[:12]
    parts = []
    for q in range(4):
        part = chacha8_blocks(keys[q], nonce, PART_BLOCKS)
        parts.append(part)
        nonce = part[-12:]
    return list(struct.unpack("<%dQ" % SCRATCH_WORDS, b"".join(parts)))


def mix(w):
    m = 0
    a, f = w[SCRATCH_WORDS - 1], w[HALF - 1] >> 32
    for p in range(2):
        u = w[idx(a)]
        v = w[HALF + idx(u ^ f)]
        x = aes_round(struct.pack("<QQ", v, u))
        lo, hi = struct.unpack("<QQ", x)
        E = ~(lo ^ hi) & M64
        for i in range(HALF):
            A = w[idx(E)]
            B = w[HALF + idx(~(ror(E, m) ^ A) & M64)]
            M = w[m]
            m2 = m + 1 if m + 1 < SCRATCH_WORDS else 0
            m = m2
            t = operation(rol(E, M & 63) & 15, A, B, M, E, i, p, m2)
            E1 = E ^ t
            i1 = idx(E1)
            E = rol(E1, m2)
            W = w[HALF + i1] if (mixb(t) >> 58) & 1 else w[i1]
            i3 = idx(W ^ 0x9E3779B97F4A7C15)
            V = W ^ E
            i4 = idx(E ^ 0x2D48BBF84E31916C ^ i3)
            old = w[i3]
            w[i3] = V
            w[HALF + i4] ^= ror(V, (p + i) & 63) ^ old
        # values for the next pass (those after pass 1 are not used)
        if f == 0:
            r = 1
        elif E == 0:
            r = 0            # a^f mod 0 is left open; any value serves
        else:
            r = pow(a % E, f, E)
        f = (isqrt(E) * (m + 1) * isqrt(r)) & M64
        a = r
    return w


def xelisv3(inp):
    """112 input bytes -> the 32 hash bytes in output order."""
    assert len(inp) == 112
    w = mix(fill(bytes(inp)))
    return blake3_any(struct.pack("<%dQ" % SCRATCH_WORDS, *w))


def meets_difficulty(hash_bytes, difficulty):
    """The hash read as a big-endian number must not exceed (2^256 - 1) / difficulty."""
    return int.from_bytes(hash_bytes, "big") <= ((1 << 256) - 1) // difficulty


def main():
    with open(sys.argv[1]) as f:
        vectors = json.load(f)["vectors"]
    first = int(sys.argv[2]) if len(sys.argv) > 2 else 0
    count = int(sys.argv[3]) if len(sys.argv) > 3 else len(vectors)
    chosen = vectors[first:first + count]
    for n, vec in enumerate(chosen):
        got = xelisv3(bytes.fromhex(vec["input"])).hex()
        if got != vec["hash"]:
            print("MISMATCH %d %s %s" % (first + n, got, vec["hash"]))
            return 1
    print("OK %d" % len(chosen))
    return 0


if __name__ == "__main__":
    sys.exit(main())
