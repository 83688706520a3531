#!/usr/bin/env python3
"""Hoohash v110 in plain Python, for fake pools that check the shares they get.

Written from the algorithm alone: BLAKE3 (one chunk is enough here), the
xoshiro256++ matrix and the heavy hash. The three primitives whose bits the
algorithm takes from outside are used as they are defined: SLEEF's scalar
3.5-ULP sine and sine-cosine (its non-FMA build, through ctypes), the C
library's exp (Python's math.exp calls it) and the processor's RSQRTSS
estimate (four bytes of machine code in an executable page).

Run as a script it checks itself against a known-answer file:
  hoohash_check.py vectors.json   -> "OK <n>" or the first mismatch
"""
import ctypes
import json
import math
import mmap
import struct
import sys

MASK32 = 0xFFFFFFFF
MASK64 = 0xFFFFFFFFFFFFFFFF

# ---- BLAKE3, inputs of at most one chunk (1024 bytes), 32-byte output ----

IV = [0x6A09E667, 0xBB67AE85, 0x3C6EF372, 0xA54FF53A,
      0x510E527F, 0x9B05688C, 0x1F83D9AB, 0x5BE0CD19]
PERM = [2, 6, 3, 10, 7, 0, 4, 13, 1, 11, 12, 5, 9, 14, 15, 8]
CHUNK_START, CHUNK_END, ROOT = 1, 2, 8


def _rotr(x, n):
    return ((x >> n) | (x << (32 - n))) & MASK32


def _g(s, a, b, c, d, x, y):
    s[a] = (s[a] + s[b] + x) & MASK32
    s[d] = _rotr(s[d] ^ s[a], 16)
    s[c] = (s[c] + s[d]) & MASK32
    s[b] = _rotr(s[b] ^ s[c], 12)
    s[a] = (s[a] + s[b] + y) & MASK32
    s[d] = _rotr(s[d] ^ s[a], 8)
    s[c] = (s[c] + s[d]) & MASK32
    s[b] = _rotr(s[b] ^ s[c], 7)


def _compress(cv, block, block_len, counter, flags):
    m = list(struct.unpack("<16I", block))
    s = cv[:] + IV[:4] + [counter & MASK32, counter >> 32, block_len, flags]
    for r in range(7):
        _g(s, 0, 4, 8, 12, m[0], m[1])
        _g(s, 1, 5, 9, 13, m[2], m[3])
        _g(s, 2, 6, 10, 14, m[4], m[5])
        _g(s, 3, 7, 11, 15, m[6], m[7])
        _g(s, 0, 5, 10, 15, m[8], m[9])
        _g(s, 1, 6, 11, 12, m[10], m[11])
        _g(s, 2, 7, 8, 13, m[12], m[13])
        _g(s, 3, 4, 9, 14, m[14], m[15])
        if r < 6:
            m = [m[PERM[i]] for i in range(16)]
    return [s[i] ^ s[i + 8] for i in range(8)]


def blake3(data):
    assert len(data) <= 1024
    blocks = [data[i:i + 64] for i in range(0, len(data), 64)] or [b""]
    cv = IV[:]
    for i, blk in enumerate(blocks):
        flags = (CHUNK_START if i == 0 else 0)
        if i == len(blocks) - 1:
            flags |= CHUNK_END | ROOT
        cv = _compress(cv, blk.ljust(64, b"\0"), len(blk), 0, flags)
    return struct.pack("<8I", *cv)


# ---- the outside primitives ----

class _Double2(ctypes.Structure):
    _fields_ = [("x", ctypes.c_double), ("y", ctypes.c_double)]


_sleef = ctypes.CDLL("libsleef.so.3")
_sind = _sleef.Sleef_sind1_u35purec
_sind.restype = ctypes.c_double
_sind.argtypes = [ctypes.c_double]
_sincosd = _sleef.Sleef_sincosd1_u35purec
_sincosd.restype = _Double2
_sincosd.argtypes = [ctypes.c_double]

# rsqrtss xmm0, xmm0 ; ret  (the float argument and result travel in xmm0)
_code = mmap.mmap(-1, mmap.PAGESIZE, prot=mmap.PROT_READ | mmap.PROT_WRITE | mmap.PROT_EXEC)
_code.write(b"\xf3\x0f\x52\xc0\xc3")
_rsqrtss = ctypes.CFUNCTYPE(ctypes.c_float, ctypes.c_float)(
    ctypes.addressof(ctypes.c_char.from_buffer(_code)))


def _to_f32(x):
    return struct.unpack("<f", struct.pack("<f", x))[0]


# ---- Hoohash v110 ----

def _rotl64(x, n):
    return ((x << n) | (x >> (64 - n))) & MASK64


def generate_matrix(seed):
    s0, s1, s2, s3 = struct.unpack("<4Q", seed)
    out = []
    for _ in range(4096):
        x = ((_rotl64((s0 + s3) & MASK64, 23) + s0) & MASK64) & MASK32
        t = (s1 << 17) & MASK64
        s2 ^= s0
        s3 ^= s1
        s1 ^= s2
        s0 ^= s3
        s2 ^= t
        s3 = _rotl64(s3, 45)
        out.append((float(x) / 4294967295.0) * 1000000.0)
    return out


def heavy_hash(matrix, h, nonce):
    v = []
    for byte in h:
        v.append(byte >> 4)
        v.append(byte & 0x0F)
    w = [float(x) * 0.0001 for x in v]
    x = 0
    for (g,) in struct.iter_unpack("<I", h):
        x ^= g
    m_val = float(struct.unpack(">I", struct.pack("<I", x))[0])
    n_val = float(nonce & 0xFF)
    c = 0.0
    count = 0
    sums = []
    for i in range(64):
        row = matrix[i * 64:(i + 1) * 64]
        s = 0.0
        for k in range(64):
            a = row[k]
            vk = v[k]
            if c <= 0.02 and vk != 0:
                p = ((m_val * a) * float(vk)) + n_val
                r = 0.25 * (0.000001 * p)
                f = math.floor(r)
                sfrac = r - float(f)
                u = 1.0 + sfrac
                if sfrac < 0.25:
                    q = p + u
                elif sfrac < 0.5:
                    q = p - u
                elif sfrac < 0.75:
                    q = p * u
                else:
                    q = p / u
                t = sfrac * 0.5 + (0.5 if f % 2 == 1 else 0.0)
                if t < 0.33:
                    sc = _sincosd(q)
                    val = math.exp(sc.x + sc.y)
                elif t < 0.66:
                    sq = _sind(q)
                    val = sq * sq
                else:
                    val = float(_rsqrtss(_to_f32(abs(_to_f32(q)) + 1.0)))
                s = s + (1234.0 * (val * float(vk)))
                count += 1
            else:
                s = s + (a * w[k])
            y = s * 0.0009765625
            c = y - math.floor(y)
        sums.append(s)
        if count >= 176:
            return b"\xff" * 32
    packed = bytes((((int(sums[2 * j]) + int(sums[2 * j + 1])) & 0xFF) ^ h[j]) for j in range(32))
    return blake3(packed)


def pow_hash(header_hash, timestamp, nonce, matrix=None):
    if matrix is None:
        matrix = generate_matrix(header_hash)
    pre = blake3(header_hash + struct.pack("<Q", timestamp) + b"\0" * 32 + struct.pack("<Q", nonce))
    return heavy_hash(matrix, pre, nonce)


def meets_target(result, target_be):
    """The result read from its last byte down against the big-endian target: strictly below."""
    return result[::-1] < target_be


def main():
    with open(sys.argv[1]) as f:
        vectors = json.load(f)["vectors"]
    for n, vec in enumerate(vectors):
        got = pow_hash(bytes.fromhex(vec["header_hash"]), vec["timestamp"], vec["nonce"]).hex()
        if got != vec["hash"]:
            print("MISMATCH %d %s %s" % (n, got, vec["hash"]))
            return 1
    print("OK %d" % len(vectors))
    return 0


if __name__ == "__main__":
    sys.exit(main())
