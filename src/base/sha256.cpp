// SHA-256 (FIPS 180-4): one compression function and the double hash that
// checks Base58Check address checksums.
#include "sha256.h"

#include <cstring>

namespace {
// One constant is added in each of the 64 rounds of sha256_compress_block, indexed by round
// number.
constexpr uint32_t sha256_k[64] = {
    0x428a2f98, 0x71374491, 0xb5c0fbcf, 0xe9b5dba5, 0x3956c25b, 0x59f111f1, 0x923f82a4, 0xab1c5ed5,
    0xd807aa98, 0x12835b01, 0x243185be, 0x550c7dc3, 0x72be5d74, 0x80deb1fe, 0x9bdc06a7, 0xc19bf174,
    0xe49b69c1, 0xefbe4786, 0x0fc19dc6, 0x240ca1cc, 0x2de92c6f, 0x4a7484aa, 0x5cb0a9dc, 0x76f988da,
    0x983e5152, 0xa831c66d, 0xb00327c8, 0xbf597fc7, 0xc6e00bf3, 0xd5a79147, 0x06ca6351, 0x14292967,
    0x27b70a85, 0x2e1b2138, 0x4d2c6dfc, 0x53380d13, 0x650a7354, 0x766a0abb, 0x81c2c92e, 0x92722c85,
    0xa2bfe8a1, 0xa81a664b, 0xc24b8b70, 0xc76c51a3, 0xd192e819, 0xd6990624, 0xf40e3585, 0x106aa070,
    0x19a4c116, 0x1e376c08, 0x2748774c, 0x34b0bcb5, 0x391c0cb3, 0x4ed8aa4a, 0x5b9cca4f, 0x682e6ff3,
    0x748f82ee, 0x78a5636f, 0x84c87814, 0x8cc70208, 0x90befffa, 0xa4506ceb, 0xbef9a3f7, 0xc67178f2,
};
// Starting state for every hash, including the outer hash of sha256_double.
constexpr uint32_t sha256_h0[8] = {0x6a09e667, 0xbb67ae85, 0x3c6ef372, 0xa54ff53a,
                                   0x510e527f, 0x9b05688c, 0x1f83d9ab, 0x5be0cd19};

// Callers pass n between 2 and 25, so neither shift reaches 32.
constexpr uint32_t rotr(uint32_t x, int n) { return (x >> n) | (x << (32 - n)); }

uint32_t load_be32(const uint8_t *p)
{
    return (uint32_t(p[0]) << 24) | (uint32_t(p[1]) << 16) | (uint32_t(p[2]) << 8) | p[3];
}

void store_be32(uint8_t *p, uint32_t v)
{
    p[0] = uint8_t(v >> 24), p[1] = uint8_t(v >> 16), p[2] = uint8_t(v >> 8), p[3] = uint8_t(v);
}

// The compiler unrolls the fixed-count round loop; the constants stay in code.
void sha256_compress_block(uint32_t state[8], const uint32_t block[16])
{
    uint32_t w[64];
    // The block already holds host-order words decoded from big-endian bytes; they become the
    // first 16 schedule words unchanged.
    memcpy(w, block, 64);
#pragma GCC unroll 64
    for (int i = 16; i < 64; i++) {
        uint32_t s0 = rotr(w[i - 15], 7) ^ rotr(w[i - 15], 18) ^ (w[i - 15] >> 3);
        uint32_t s1 = rotr(w[i - 2], 17) ^ rotr(w[i - 2], 19) ^ (w[i - 2] >> 10);
        // Each later schedule word mixes four earlier ones, so words must be filled in increasing
        // order.
        w[i] = w[i - 16] + s0 + w[i - 7] + s1;
    }
    uint32_t a = state[0], b = state[1], c = state[2], d = state[3];
    uint32_t e = state[4], f = state[5], g = state[6], h = state[7];
#pragma GCC unroll 64
    for (int i = 0; i < 64; i++) {
        uint32_t t1 = h + (rotr(e, 6) ^ rotr(e, 11) ^ rotr(e, 25)) + ((e & f) ^ (~e & g)) + sha256_k[i] + w[i];
        uint32_t t2 = (rotr(a, 2) ^ rotr(a, 13) ^ rotr(a, 22)) + ((a & b) ^ (a & c) ^ (b & c));
        // The eight working variables shift down one place each round, with new values entering at
        // a and e.
        h = g, g = f, f = e, e = d + t1, d = c, c = b, b = a, a = t1 + t2;
    }
    // The result of this block is added into the running state rather than replacing it.
    state[0] += a, state[1] += b, state[2] += c, state[3] += d;
    state[4] += e, state[5] += f, state[6] += g, state[7] += h;
}

void compress_bytes(uint32_t state[8], const uint8_t *bytes)
{
    uint32_t block[16];
    for (int i = 0; i < 16; i++)
        block[i] = load_be32(bytes + 4 * i);
    sha256_compress_block(state, block);
}

void sha256_state(const void *data, size_t len, uint32_t state[8])
{
    memcpy(state, sha256_h0, sizeof sha256_h0);
    const uint8_t *p = static_cast<const uint8_t *>(data);
    size_t left = len;
    // Whole 64-byte blocks are compressed straight from the input; only the remainder, fewer than
    // 64 bytes, is copied into tail.
    for (; left >= 64; left -= 64, p += 64)
        compress_bytes(state, p);
    uint8_t tail[128] = {};
    memcpy(tail, p, left);
    tail[left] = 0x80;
    // Padding needs the 0x80 byte plus 8 length bytes. For example, 55 leftover bytes give 64,
    // which fits one block, while 56 give 65, which needs two.
    size_t tail_len = left + 1 + 8 <= 64 ? 64 : 128;
    uint64_t bits = uint64_t(len) * 8;   // the full 64-bit length field
    for (int i = 0; i < 8; i++)
        tail[tail_len - 1 - i] = uint8_t(bits >> (8 * i));
    compress_bytes(state, tail);
    if (tail_len == 128)
        compress_bytes(state, tail + 64);
}
}  // namespace

void sha256(const void *data, size_t len, uint8_t out[32])
{
    uint32_t state[8];
    sha256_state(data, len, state);
    for (int i = 0; i < 8; i++)
        store_be32(out + 4 * i, state[i]);
}

void sha256_double(const void *data, size_t len, uint8_t out[32])
{
    uint32_t first[8];
    sha256_state(data, len, first);
    // The 32-byte first digest fits one block. Words 0-7 are its state words, which skips the byte
    // round-trip; word 8 starts the padding with 0x80 in its top byte, and word 15 holds the
    // length of 256 bits.
    uint32_t block[16] = {};
    memcpy(block, first, sizeof first);
    block[8] = 0x80000000u;
    block[15] = 256;
    uint32_t state[8];
    memcpy(state, sha256_h0, sizeof sha256_h0);
    sha256_compress_block(state, block);
    for (int i = 0; i < 8; i++)
        store_be32(out + 4 * i, state[i]);
}
