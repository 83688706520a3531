// XelisV3, compiled once per CPU build (BUILD_SUFFIX names the build). Every
// build computes the same bits; builds differ only in what the compiler may
// emit and in the few primitives at the top, which test __AVX512F__,
// __AVX512VL__ and __AVX512VBMI__. One hash: the fill turns the 112-byte input
// into a 543,744-byte ChaCha8 keystream scratchpad, the mix rewrites it in two
// passes of data-dependent steps, and BLAKE3 of the whole pad is the hash. The
// scan computes xelisv3_lanes hashes at once, their mixes in lock step.
//
// Everything here has internal linkage or a build suffix, and only C and
// intrinsics code is inlined, so no code compiled for one CPU can be picked by
// the linker for another build.
#include <immintrin.h>
#include <pthread.h>
#include <x86intrin.h>

#include <cstdint>
#include <cstring>

#include "blake3_plugin.h"
#include "build_suffix.h"
#include "hex.h"
#include "miner.h"
#include "shell.h"
#include "thread_stage.h"
#include "work.h"
#include "xelis.h"
#include "xelisv3_builds.h"

XELISV3_DECLARE_BUILD(BUILD_SUFFIX)

namespace {
using u128 = unsigned __int128;

constexpr size_t scratch_words = xelisv3_scratch_words;    // 67,968
constexpr size_t half_words = scratch_words / 2;           // 33,984: F = first half, S = second
constexpr size_t part_bytes = xelisv3_scratch_bytes / 4;   // 135,936: one ChaCha8 keystream
constexpr uint32_t part_blocks = part_bytes / 64;          // 2,124
constexpr size_t nonce_offset_bytes = 40;

// ---- primitives: the only places where builds choose instructions ----

// ChaCha8 state words of the four pad parts (streams) side by side for
// several consecutive blocks at once: 128-bit chunk c of a register holds
// block j + c, and lane k of each chunk stream k. AVX-512 builds take four
// blocks a pass in 512-bit registers with the native rotation; the others two
// in 256-bit registers, rotating by byte shuffles (16, 8) or shift pairs.
#if defined(__AVX512F__)
// Zero-masking forms with a full mask throughout: gcc 12's plain forms read an
// undefined vector.
using chacha_vec = __m512i;
constexpr uint32_t chacha_pass_blocks = 4;
inline chacha_vec vadd(chacha_vec a, chacha_vec b) { return _mm512_add_epi32(a, b); }
inline chacha_vec vxor(chacha_vec a, chacha_vec b) { return _mm512_xor_si512(a, b); }
template <int r> inline chacha_vec vrotl(chacha_vec x) { return _mm512_maskz_rol_epi32(0xFFFF, x, r); }
inline chacha_vec vsplat(uint32_t v) { return _mm512_set1_epi32(static_cast<int>(v)); }
inline chacha_vec per_stream(const uint32_t v[4])
{
    return _mm512_maskz_broadcast_i32x4(0xFFFF, _mm_loadu_si128(reinterpret_cast<const __m128i *>(v)));
}
inline chacha_vec block_offsets() { return _mm512_set_epi32(3, 3, 3, 3, 2, 2, 2, 2, 1, 1, 1, 1, 0, 0, 0, 0); }
// t[k][g]: words 4g..4g+3 of stream k, chunk c for block j + c. Whole blocks
// come from one 4x4 transpose of 128-bit chunks per stream.
inline void store_stream_blocks(const chacha_vec t[4], uint8_t *out)
{
    chacha_vec a = _mm512_maskz_shuffle_i32x4(0xFFFF, t[0], t[1], 0x44);
    chacha_vec b = _mm512_maskz_shuffle_i32x4(0xFFFF, t[0], t[1], 0xEE);
    chacha_vec c = _mm512_maskz_shuffle_i32x4(0xFFFF, t[2], t[3], 0x44);
    chacha_vec d = _mm512_maskz_shuffle_i32x4(0xFFFF, t[2], t[3], 0xEE);
    _mm512_store_si512(out, _mm512_maskz_shuffle_i32x4(0xFFFF, a, c, 0x88));
    _mm512_store_si512(out + 64, _mm512_maskz_shuffle_i32x4(0xFFFF, a, c, 0xDD));
    _mm512_store_si512(out + 128, _mm512_maskz_shuffle_i32x4(0xFFFF, b, d, 0x88));
    _mm512_store_si512(out + 192, _mm512_maskz_shuffle_i32x4(0xFFFF, b, d, 0xDD));
}
inline chacha_vec unpacklo32(chacha_vec a, chacha_vec b) { return _mm512_maskz_unpacklo_epi32(0xFFFF, a, b); }
inline chacha_vec unpackhi32(chacha_vec a, chacha_vec b) { return _mm512_maskz_unpackhi_epi32(0xFFFF, a, b); }
inline chacha_vec unpacklo64(chacha_vec a, chacha_vec b) { return _mm512_maskz_unpacklo_epi64(0xFF, a, b); }
inline chacha_vec unpackhi64(chacha_vec a, chacha_vec b) { return _mm512_maskz_unpackhi_epi64(0xFF, a, b); }
#else
using chacha_vec = __m256i;
constexpr uint32_t chacha_pass_blocks = 2;
inline chacha_vec vadd(chacha_vec a, chacha_vec b) { return _mm256_add_epi32(a, b); }
inline chacha_vec vxor(chacha_vec a, chacha_vec b) { return _mm256_xor_si256(a, b); }
template <int r> inline chacha_vec vrotl(chacha_vec x)
{
    if constexpr (r == 16)
        return _mm256_shuffle_epi8(x, _mm256_set_epi8(13, 12, 15, 14, 9, 8, 11, 10, 5, 4, 7, 6, 1, 0, 3, 2, 13, 12,
                                                      15, 14, 9, 8, 11, 10, 5, 4, 7, 6, 1, 0, 3, 2));
    else if constexpr (r == 8)
        return _mm256_shuffle_epi8(x, _mm256_set_epi8(14, 13, 12, 15, 10, 9, 8, 11, 6, 5, 4, 7, 2, 1, 0, 3, 14, 13,
                                                      12, 15, 10, 9, 8, 11, 6, 5, 4, 7, 2, 1, 0, 3));
    else
        return _mm256_or_si256(_mm256_slli_epi32(x, r), _mm256_srli_epi32(x, 32 - r));
}
inline chacha_vec vsplat(uint32_t v) { return _mm256_set1_epi32(static_cast<int>(v)); }
inline chacha_vec per_stream(const uint32_t v[4])
{
    return _mm256_broadcastsi128_si256(_mm_loadu_si128(reinterpret_cast<const __m128i *>(v)));
}
inline chacha_vec block_offsets() { return _mm256_set_epi32(1, 1, 1, 1, 0, 0, 0, 0); }
// t[k][g]: words 4g..4g+3 of stream k, chunk c for block j + c.
inline void store_stream_blocks(const chacha_vec t[4], uint8_t *out)
{
    _mm256_store_si256(reinterpret_cast<__m256i *>(out), _mm256_permute2x128_si256(t[0], t[1], 0x20));
    _mm256_store_si256(reinterpret_cast<__m256i *>(out + 32), _mm256_permute2x128_si256(t[2], t[3], 0x20));
    _mm256_store_si256(reinterpret_cast<__m256i *>(out + 64), _mm256_permute2x128_si256(t[0], t[1], 0x31));
    _mm256_store_si256(reinterpret_cast<__m256i *>(out + 96), _mm256_permute2x128_si256(t[2], t[3], 0x31));
}
inline chacha_vec unpacklo32(chacha_vec a, chacha_vec b) { return _mm256_unpacklo_epi32(a, b); }
inline chacha_vec unpackhi32(chacha_vec a, chacha_vec b) { return _mm256_unpackhi_epi32(a, b); }
inline chacha_vec unpacklo64(chacha_vec a, chacha_vec b) { return _mm256_unpacklo_epi64(a, b); }
inline chacha_vec unpackhi64(chacha_vec a, chacha_vec b) { return _mm256_unpackhi_epi64(a, b); }
#endif

// 32 bytes end for end (new byte j = old byte 31 - j).
#if defined(__AVX512VBMI__) && defined(__AVX512VL__)
inline void reverse32(const uint8_t *in, uint8_t *out)
{
    const __m256i idx = _mm256_set_epi8(0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16, 17, 18, 19,
                                        20, 21, 22, 23, 24, 25, 26, 27, 28, 29, 30, 31);
    __m256i x = _mm256_loadu_si256(reinterpret_cast<const __m256i *>(in));
    // The zero-masking form: gcc 12's plain form reads an undefined vector.
    _mm256_storeu_si256(reinterpret_cast<__m256i *>(out), _mm256_maskz_permutexvar_epi8(~0u, idx, x));
}
#else
inline void reverse32(const uint8_t *in, uint8_t *out)
{
    const __m256i idx = _mm256_set_epi8(0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 0, 1, 2, 3, 4, 5,
                                        6, 7, 8, 9, 10, 11, 12, 13, 14, 15);
    __m256i x = _mm256_loadu_si256(reinterpret_cast<const __m256i *>(in));
    x = _mm256_permute4x64_epi64(_mm256_shuffle_epi8(x, idx), 0x4E);
    _mm256_storeu_si256(reinterpret_cast<__m256i *>(out), x);
}
#endif

inline uint64_t rol64(uint64_t x, uint64_t n)
{
    n &= 63;
    return (x << n) | (x >> ((64 - n) & 63));
}
inline uint64_t ror64(uint64_t x, uint64_t n)
{
    n &= 63;
    return (x >> n) | (x << ((64 - n) & 63));
}
inline uint64_t hi64(uint64_t a, uint64_t b) { return static_cast<uint64_t>((static_cast<u128>(a) * b) >> 64); }

// 128-by-64 division; the quotient must fit in 64 bits (hi < d).
inline uint64_t div_128_64(uint64_t hi, uint64_t lo, uint64_t d, uint64_t *rem)
{
    uint64_t q, r;
    __asm__("divq %4" : "=a"(q), "=d"(r) : "a"(lo), "d"(hi), "rm"(d) : "cc");
    *rem = r;
    return q;
}

// ---- BLAKE3 through the plug-in table; bound on first use ----

const blake3_plugin_api *blake3_table()
{
    pthread_once(&blake3_plugin_once, blake3_plugin_load);
    return blake3_plugin_table;
}

constexpr uint32_t blake3_iv[8] = {0x6A09E667, 0xBB67AE85, 0x3C6EF372, 0xA54FF53A,
                                   0x510E527F, 0x9B05688C, 0x1F83D9AB, 0x5BE0CD19};
constexpr uint8_t flag_chunk_start = 1, flag_chunk_end = 2, flag_root = 8;

// Standard BLAKE3-256 of one 64-byte message (first || second), one compression.
void blake3_one_block(const blake3_plugin_api *b3, const uint8_t *first32, const uint8_t *second,
                      size_t second_len, uint8_t *out32)
{
    uint8_t block[64] = {};
    memcpy(block, first32, 32);
    memcpy(block + 32, second, second_len);
    uint32_t cv[8];
    memcpy(cv, blake3_iv, sizeof cv);
    b3->compress_in_place(cv, block, 64, 0, flag_chunk_start | flag_chunk_end | flag_root);
    memcpy(out32, cv, 32);
}

// ---- ChaCha (IETF: 32-bit block counter, 96-bit nonce) ----

constexpr uint32_t chacha_const[4] = {0x61707865, 0x3320646E, 0x79622D32, 0x6B206574};

inline uint32_t rotl32(uint32_t x, int r) { return (x << r) | (x >> (32 - r)); }

#define CHACHA_QR(a, b, c, d)                                   \
    a += b, d ^= a, d = rotl32(d, 16), c += d, b ^= c, b = rotl32(b, 12), \
    a += b, d ^= a, d = rotl32(d, 8), c += d, b ^= c, b = rotl32(b, 7)

// One block in the row form; for the three nonce blocks and the tests.
void chacha_block_scalar(const uint8_t *key, const uint8_t *nonce, uint32_t counter, int double_rounds,
                         uint8_t *out)
{
    uint32_t s[16], x[16];
    memcpy(s, chacha_const, 16);
    memcpy(s + 4, key, 32);
    s[12] = counter;
    memcpy(s + 13, nonce, 12);
    memcpy(x, s, sizeof x);
    for (int r = 0; r < double_rounds; r++) {
        CHACHA_QR(x[0], x[4], x[8], x[12]);
        CHACHA_QR(x[1], x[5], x[9], x[13]);
        CHACHA_QR(x[2], x[6], x[10], x[14]);
        CHACHA_QR(x[3], x[7], x[11], x[15]);
        CHACHA_QR(x[0], x[5], x[10], x[15]);
        CHACHA_QR(x[1], x[6], x[11], x[12]);
        CHACHA_QR(x[2], x[7], x[8], x[13]);
        CHACHA_QR(x[3], x[4], x[9], x[14]);
    }
    for (int i = 0; i < 16; i++)
        x[i] += s[i];
    memcpy(out, x, 64);
}
#undef CHACHA_QR

[[gnu::always_inline]] inline void chacha_qr(chacha_vec &a, chacha_vec &b, chacha_vec &c, chacha_vec &d)
{
    a = vadd(a, b), d = vrotl<16>(vxor(d, a)), c = vadd(c, d), b = vrotl<12>(vxor(b, c));
    a = vadd(a, b), d = vrotl<8>(vxor(d, a)), c = vadd(c, d), b = vrotl<7>(vxor(b, c));
}

static_assert(part_blocks % chacha_pass_blocks == 0, "a part is a whole number of passes");

// Four ChaCha8 keystreams of part_blocks blocks each, the four pad parts,
// computed side by side: a pass yields blocks j .. j + chacha_pass_blocks - 1
// of every part, block j of part k stored to out + k * part_bytes + 64 j.
void chacha8_four_streams(const uint8_t keys[4][32], const uint8_t nonces[4][12], uint8_t *out)
{
    uint32_t kw[4][8], nw[4][3];
    memcpy(kw, keys, sizeof kw);
    memcpy(nw, nonces, sizeof nw);
    chacha_vec init[16];
    for (int w = 0; w < 4; w++)
        init[w] = vsplat(chacha_const[w]);
    for (int w = 0; w < 8; w++) {
        const uint32_t v[4] = {kw[0][w], kw[1][w], kw[2][w], kw[3][w]};
        init[4 + w] = per_stream(v);
    }
    init[12] = block_offsets();
    for (int w = 0; w < 3; w++) {
        const uint32_t v[4] = {nw[0][w], nw[1][w], nw[2][w], nw[3][w]};
        init[13 + w] = per_stream(v);
    }
    for (uint32_t j = 0; j < part_blocks; j += chacha_pass_blocks) {
        chacha_vec x[16];
        for (int w = 0; w < 16; w++)
            x[w] = init[w];
        for (int r = 0; r < 4; r++) {
            chacha_qr(x[0], x[4], x[8], x[12]);
            chacha_qr(x[1], x[5], x[9], x[13]);
            chacha_qr(x[2], x[6], x[10], x[14]);
            chacha_qr(x[3], x[7], x[11], x[15]);
            chacha_qr(x[0], x[5], x[10], x[15]);
            chacha_qr(x[1], x[6], x[11], x[12]);
            chacha_qr(x[2], x[7], x[8], x[13]);
            chacha_qr(x[3], x[4], x[9], x[14]);
        }
        chacha_vec t[4][4];   // [stream][word group]
        for (int g = 0; g < 4; g++) {   // 4x4 transpose in each chunk: words 4g..4g+3 of each stream
            chacha_vec a = vadd(x[4 * g], init[4 * g]), b = vadd(x[4 * g + 1], init[4 * g + 1]);
            chacha_vec c = vadd(x[4 * g + 2], init[4 * g + 2]), d = vadd(x[4 * g + 3], init[4 * g + 3]);
            chacha_vec t0 = unpacklo32(a, b), t1 = unpacklo32(c, d), t2 = unpackhi32(a, b), t3 = unpackhi32(c, d);
            t[0][g] = unpacklo64(t0, t1), t[1][g] = unpackhi64(t0, t1);
            t[2][g] = unpacklo64(t2, t3), t[3][g] = unpackhi64(t2, t3);
        }
        for (int k = 0; k < 4; k++)
            store_stream_blocks(t[k], out + k * part_bytes + static_cast<size_t>(j) * 64);
        init[12] = vadd(init[12], vsplat(chacha_pass_blocks));
    }
}

// ---- mix building blocks ----

// Index into one half: hi64(murmur-style mix of x times 33,984).
inline uint64_t half_index(uint64_t x)
{
    uint64_t y = (x ^ (x >> 33)) * 0xFF51AFD7ED558CCDull;
    return hi64(y, half_words);
}

inline uint64_t mix_b(uint64_t x)
{
    uint64_t y = (x ^ (x >> 55)) * 0xFF51AFD7ED558CCDull;
    return (y ^ (y >> 32)) * 0xC4CEB9FE1A85EC53ull;
}

// The network's root: the double estimate, then one correction step either
// way with the squares wrapping modulo 2^64. That wrap makes the result
// 2^32 for (2^32-1)^2 and 2^32+1 for 2^64-1, as the network computes it.
inline uint64_t isqrt_net(uint64_t n)
{
    uint64_t r = static_cast<uint64_t>(__builtin_sqrt(static_cast<double>(n)));
    if (r * r > n)
        return r - 1;
    if ((r + 1) * (r + 1) <= n)
        return r + 1;
    return r;
}

// hi is reduced whether or not it is below d: hi >= d is a coin toss in the
// mix, and the reduction's operands are known before the mix's second load
// arrives, so the extra division costs less than a mispredicted branch.
inline uint64_t umod128(uint64_t lo, uint64_t hi, uint64_t d)
{
    uint64_t rem;
    div_128_64(hi % d, lo, d, &rem);
    return rem;
}

inline uint64_t udiv128(uint64_t hi, uint64_t lo, uint64_t d)
{
    uint64_t rem;
    return div_128_64(hi % d, lo, d, &rem);
}

// Exact n / d and n mod d for a divisor with a non-zero high word (the
// quotient then fits in 64 bits). With dhi >= 2^32 the estimate nhi / dhi is
// at most one too large (the gap nhi/dhi - nhi/(dhi+1) is below 1), so one
// correction makes it exact; smaller high words take the full division.
[[gnu::noinline]] uint64_t divmod_wide_slow(u128 n, u128 d, u128 *rem)
{
    uint64_t q = static_cast<uint64_t>(n / d);
    *rem = n - static_cast<u128>(q) * d;
    return q;
}

inline uint64_t divmod_wide(uint64_t nhi, uint64_t nlo, uint64_t dhi, uint64_t dlo, u128 *rem)
{
    u128 n = (static_cast<u128>(nhi) << 64) | nlo, d = (static_cast<u128>(dhi) << 64) | dlo;
    if (dhi < (1ull << 32)) [[unlikely]]
        return divmod_wide_slow(n, d, rem);
    uint64_t q = nhi / dhi;
    // q * d as 192 bits: q * dhi <= nhi fits in 64 bits, the carry of q * dlo may not.
    u128 low = static_cast<u128>(q) * dlo;
    u128 high = static_cast<u128>(q) * dhi + static_cast<uint64_t>(low >> 64);
    u128 prod = (high << 64) | static_cast<uint64_t>(low);
    if ((high >> 64) != 0 || prod > n) {
        q--;
        prod -= d;
    }
    *rem = n - prod;
    return q;
}

inline uint64_t udivmod128(uint64_t n[2], uint64_t dlo, uint64_t dhi)
{
    if (dhi == 0) {
        if (dlo == 0)
            return 0;
        uint64_t q = udiv128(n[1], n[0], dlo);
        n[0] = umod128(n[0], n[1], dlo);
        n[1] = 0;
        return q;
    }
    u128 rem;
    uint64_t q = divmod_wide(n[1], n[0], dhi, dlo, &rem);
    n[0] = static_cast<uint64_t>(rem);
    n[1] = static_cast<uint64_t>(rem >> 64);
    return q;
}

// (a ^ f) mod e by right-to-left square-and-multiply, each product reduced
// exactly in 128 bits. f = 0 gives 1; e = 0 (about 2^-64 per pass, where the
// power has no value) gives 0.
inline uint64_t pow_mod(uint64_t a, uint64_t f, uint64_t e)
{
    if (f == 0)
        return 1;
    if (e == 0)
        return 0;
    uint64_t base = a % e, result = 1;
    for (; f; f >>= 1) {
        if (f & 1) {
            u128 p = static_cast<u128>(result) * base;
            result = umod128(static_cast<uint64_t>(p), static_cast<uint64_t>(p >> 64), e);
        }
        u128 s = static_cast<u128>(base) * base;
        base = umod128(static_cast<uint64_t>(s), static_cast<uint64_t>(s >> 64), e);
    }
    return result;
}

inline uint64_t aes_seed(uint64_t u, uint64_t v)
{
    const __m128i key = _mm_setr_epi8('x', 'e', 'l', 'i', 's', 'h', 'a', 's', 'h', '-', 'p', 'o', 'w', '-', 'v', '3');
    __m128i x = _mm_aesenc_si128(_mm_set_epi64x(static_cast<long long>(u), static_cast<long long>(v)), key);
    return ~(static_cast<uint64_t>(_mm_cvtsi128_si64(x)) ^ static_cast<uint64_t>(_mm_extract_epi64(x, 1)));
}

// Operations 11 and 13 compare divisor and dividend, a coin toss per step.
// The division is done either way (harmless when its result is not taken)
// and the comparison only selects, so the only branches left are the ones on
// a zero high word of the divisor, which almost never happens.

// Operation 11: low word of (B:M) mod (k:A|2), exact; M when the divisor is larger.
inline uint64_t op_wide_mod(uint64_t A, uint64_t B, uint64_t M, uint64_t k)
{
    uint64_t dlo = A | 2;
    bool divisor_larger = (k > B) | ((k == B) & (dlo > M));
    uint64_t rem;
    if (k == 0) [[unlikely]] {
        rem = umod128(M, B, dlo);
    } else {
        u128 wide_rem;
        divmod_wide(B, M, k, dlo, &wide_rem);
        rem = static_cast<uint64_t>(wide_rem);
    }
    return divisor_larger ? M : rem;
}

// Operation 13: low word of (k:B) / (A:M|8), exact; A ^ B when not larger.
inline uint64_t op_wide_div(uint64_t A, uint64_t B, uint64_t M, uint64_t k)
{
    uint64_t dlo = M | 8;
    bool dividend_not_larger = (k < A) | ((k == A) & (B <= dlo));
    uint64_t q;
    if (A == 0) [[unlikely]] {
        q = udiv128(k, B, dlo);
    } else {
        u128 rem;
        q = divmod_wide(k, B, A, dlo, &rem);
    }
    return dividend_not_larger ? A ^ B : q;
}

[[gnu::always_inline]] inline uint64_t mix_op(unsigned op, uint64_t A, uint64_t B, uint64_t M, uint64_t E,
                                              uint64_t i, uint64_t p, uint64_t m2)
{
    switch (op & 15) {
    case 0: {
        uint64_t z = mix_b(M ^ E ^ i ^ p);
        return umod128(isqrt_net(B + i), A + p, (z ^ (z >> 15)) | 1);
    }
    case 1: return rol64((M + p) % isqrt_net(B | 2), (p + i) & 63) * isqrt_net(A + i);
    case 2: return (isqrt_net(A + p) * isqrt_net(M + i)) ^ (B + p + i);
    case 3: return (B + A) * M;
    case 4: return (B - M) * A;
    case 5: return B - A + M;
    case 6: return A - B + M;
    case 7: return M * B + A;
    case 8: return M * A + B;
    case 9: return M * A * B;
    case 10: return umod128(B, A, M | 1);
    case 11: return op_wide_mod(A, B, M, rol64(E, m2 & 63));
    case 12: return udiv128(M, A, B | 4);
    case 13: return op_wide_div(A, B, M, rol64(E, m2 & 63));
    case 14: return B * M + hi64(A, M);
    default: return hi64(B, M) + A * B + ror64(E, m2 & 63) * M;
    }
}

void final_hash(const uint8_t *scratch, uint8_t *out)
{
    const blake3_plugin_api *b3 = blake3_table();
    blake3_hasher_state h;
    b3->hasher_init(&h);
    b3->hasher_update(&h, scratch, xelisv3_scratch_bytes);
    b3->hasher_finalize(&h, out, xelisv3_hash_bytes);
}
}  // namespace

// ---- the build's entry points ----

void BUILD_FN(xelisv3_fill_scratchpad)(const uint8_t *in, uint8_t *scratch)
{
    const blake3_plugin_api *b3 = blake3_table();
    // h0: standard BLAKE3 of the 112 input bytes (two blocks of one chunk).
    uint32_t cv[8];
    memcpy(cv, blake3_iv, sizeof cv);
    b3->compress_in_place(cv, in, 64, 0, flag_chunk_start);
    uint8_t block[64] = {}, h0[64];
    memcpy(block, in + 64, 48);
    b3->compress_xof(cv, block, 48, 0, flag_chunk_end | flag_root, h0);

    uint8_t keys[4][32], nonces[4][12];
    blake3_one_block(b3, h0, in, 32, keys[0]);
    blake3_one_block(b3, keys[0], in + 32, 32, keys[1]);
    blake3_one_block(b3, keys[1], in + 64, 32, keys[2]);
    blake3_one_block(b3, keys[2], in + 96, 16, keys[3]);   // the message ends in 16 zero bytes

    // Each part's nonce is the last 12 bytes of the part before it.
    memcpy(nonces[0], h0, 12);
    for (int k = 0; k < 3; k++) {
        uint8_t last[64];
        chacha_block_scalar(keys[k], nonces[k], part_blocks - 1, 4, last);
        memcpy(nonces[k + 1], last + 52, 12);
    }
    chacha8_four_streams(keys, nonces, scratch);
}

namespace {
constexpr int lanes = xelisv3_lanes;
// The plain layout shares its 2 MiB block with the 256-byte header.
static_assert(lanes * xelisv3_scratch_bytes <= thread_stage_scratch_bytes - thread_stage_header_bytes,
              "every lane's pad must fit in the thread's scratch area");

// Several independent pads mixed in lock step. A step waits on two dependent
// loads from L2 chosen by its own running value, and nothing else can be
// fetched early, so one pad leaves the core idle most of the time; the lanes'
// loads overlap instead. Position m, step i and pass p are the same in every
// lane; only the pads and their running values differ.
template <int n>
struct mix_state {
    uint64_t *w[n];
    uint64_t a[n], f[n];   // pass inputs; a^f mod E of the pass's last E feeds the next pass
    uint64_t m;            // position, shared: it depends on the step count only
};

template <int n>
inline void mix_begin(mix_state<n> &s, uint8_t *const pads[n])
{
    s.m = 0;
    for (int l = 0; l < n; l++) {
        s.w[l] = reinterpret_cast<uint64_t *>(pads[l]);
        s.a[l] = s.w[l][scratch_words - 1];
        s.f[l] = s.w[l][half_words - 1] >> 32;
    }
}

// The rest of a step once its operation gave t: the next running value and
// the two writes to the lane's pad.
[[gnu::always_inline]] inline void mix_step_tail(uint64_t *w, uint64_t &E, uint64_t t, uint64_t i, uint64_t p,
                                                 uint64_t m2)
{
    uint64_t *F = w, *S = w + half_words;
    uint64_t E1 = E ^ t;
    uint64_t i1 = half_index(E1);
    E = rol64(E1, m2);
    // Bit 58 picks the half by offset, not by branch: it is a coin toss per
    // step, and a mispredicted branch would also discard the other lanes' work.
    uint64_t W = F[i1 + (-((mix_b(t) >> 58) & 1) & half_words)];
    uint64_t i3 = half_index(W ^ 0x9E3779B97F4A7C15ull);
    uint64_t V = W ^ E;
    uint64_t i4 = half_index(E ^ 0x2D48BBF84E31916Cull ^ i3);
    uint64_t old = F[i3];
    F[i3] = V;
    S[i4] ^= ror64(V, p + i) ^ old;
}

template <int n>
[[gnu::noinline]] void mix_pass(mix_state<n> &s, uint64_t p)
{
    // Locals, not the record's fields: the pad stores are uint64_t too, and
    // the compiler would have to reload fields after every one of them.
    uint64_t *w[n], E[n];
    for (int l = 0; l < n; l++) {
        w[l] = s.w[l];
        uint64_t *F = w[l], *S = w[l] + half_words;
        uint64_t u = F[half_index(s.a[l])];
        E[l] = aes_seed(u, S[half_index(u ^ s.f[l])]);
        __builtin_prefetch(&F[half_index(E[l])]);
    }
    uint64_t m = s.m;
    for (uint64_t i = 0; i < half_words; i++) {
        uint64_t m2 = m + 1 == scratch_words ? 0 : m + 1;
        uint64_t A[n], B[n], M[n], t[n];
        // All lanes' loads first, then the data-dependent operations, so that
        // a mispredicted operation of one lane never holds back another's loads.
        // The operation stays one 16-way jump per lane: picking the nine
        // multiply-add operations by selects and jumping only for the dividing
        // ones, one jump on both lanes' choices, or lanes staggered by half a
        // step all measured slower or no faster on Zen 5.
#pragma GCC unroll 4
        for (int l = 0; l < n; l++) {
            A[l] = w[l][half_index(E[l])];
            B[l] = w[l][half_words + half_index(~ror64(E[l], m) ^ A[l])];
            M[l] = w[l][m];
        }
#pragma GCC unroll 4
        for (int l = 0; l < n; l++)
            t[l] = mix_op(static_cast<unsigned>(rol64(E[l], M[l])), A[l], B[l], M[l], E[l], i, p, m2);
#pragma GCC unroll 4
        for (int l = 0; l < n; l++)
            mix_step_tail(w[l], E[l], t[l], i, p, m2);
        m = m2;
    }
    s.m = m;
    for (int l = 0; l < n; l++) {
        uint64_t r = pow_mod(s.a[l], s.f[l], E[l]);
        s.f[l] = isqrt_net(E[l]) * (m + 1) * isqrt_net(r);
        s.a[l] = r;
    }
}

// Each lane's pad as the mix left it, hashed into lane l of out (32 bytes a lane).
template <int n>
void final_hashes(uint8_t *const pads[n], uint8_t *out)
{
    for (int l = 0; l < n; l++)
        final_hash(pads[l], out + 32 * l);
}
}  // namespace

void BUILD_FN(xelisv3_mix_scratchpad)(uint8_t *scratch)
{
    mix_state<1> s;
    uint8_t *const pads[1] = {scratch};
    mix_begin<1>(s, pads);
    mix_pass<1>(s, 0);
    mix_pass<1>(s, 1);
}

void BUILD_FN(xelisv3_hash)(const uint8_t *in, uint8_t *out, uint8_t *scratch)
{
    BUILD_FN(xelisv3_fill_scratchpad)(in, scratch);
    BUILD_FN(xelisv3_mix_scratchpad)(scratch);
    final_hash(scratch, out);
}

void BUILD_FN(xelisv3_hash_lanes)(const uint8_t *in, uint8_t *out, uint8_t *scratch)
{
    uint8_t *pads[lanes];
    for (int l = 0; l < lanes; l++) {
        pads[l] = scratch + l * xelisv3_scratch_bytes;
        BUILD_FN(xelisv3_fill_scratchpad)(in + l * xelisv3_input_bytes, pads[l]);
    }
    mix_state<lanes> s;
    mix_begin<lanes>(s, pads);
    mix_pass<lanes>(s, 0);
    mix_pass<lanes>(s, 1);
    final_hashes<lanes>(pads, out);
}

namespace {
bool stop_requested(const std::atomic<uint8_t> &restart)
{
    return restart.load(std::memory_order_relaxed) || shutting_down.load(std::memory_order_relaxed);
}

// One round: the lanes hash nonces nonce, nonce + 1, ... together. False when
// a stop came between the two mix passes: the half-mixed pads are dropped and
// count as nothing.
bool hash_round(thread_stage *st, uint8_t *const in[lanes], uint32_t nonce, const std::atomic<uint8_t> &restart,
                uint8_t *out)
{
    uint8_t *pads[lanes];
    for (int l = 0; l < lanes; l++) {
        uint32_t lane_nonce = nonce + static_cast<uint32_t>(l);
        memcpy(in[l] + nonce_offset_bytes, &lane_nonce, 4);   // little-endian; bytes 44-47 kept
        pads[l] = st->scratchpad + l * xelisv3_scratch_bytes;
        BUILD_FN(xelisv3_fill_scratchpad)(in[l], pads[l]);
    }
    mix_state<lanes> s;
    mix_begin<lanes>(s, pads);
    mix_pass<lanes>(s, 0);
    if (stop_requested(restart))
        return false;
    mix_pass<lanes>(s, 1);
    final_hashes<lanes>(pads, out);
    return true;
}
}  // namespace

// Nonces go to the lanes in order (lane l of a round hashes nonce + l), and
// hits are reported in that order, so a scan finds the same shares in the same
// order as one hash at a time would.
int BUILD_FN(xelisv3_scan_nonces)(int thr_id, work *w, uint32_t, uint64_t *hashes_done, thread_stage *st)
{
    uint32_t nonce = xelisv3_start_nonce(thr_id);
    // Lane 0 hashes from the stage's input; the other lanes from copies that
    // differ from it only in the nonce.
    alignas(64) uint8_t lane_inputs[lanes][xelisv3_input_bytes];
    uint8_t *in[lanes];
    for (int l = 0; l < lanes; l++) {
        in[l] = l == 0 ? st->hash_input : lane_inputs[l];
        memcpy(in[l], w->miner_work, xelisv3_input_bytes);
    }
    std::atomic<uint8_t> &restart = restart_flags[thr_id].flag;
    std::atomic<uint64_t> &hash_count = thread_stats[thr_id].hash_count;
    uint64_t done = 0;
    alignas(32) uint8_t hashes[lanes][32];
    while (!stop_requested(restart) && hash_round(st, in, nonce, restart, hashes[0])) {
        hash_count.fetch_add(lanes, std::memory_order_relaxed);
        done += lanes;
        for (int l = 0; l < lanes; l++) {
            alignas(32) uint8_t rev[32];
            reverse32(hashes[l], rev);   // the target test reads the hash as a big-endian number
            uint32_t rev_words[8];
            memcpy(rev_words, rev, sizeof rev_words);
            if (hash_meets_target(rev_words, w->target)) [[unlikely]]
                xelisv3_report_find(thr_id, w, nonce + static_cast<uint32_t>(l), rev_words);
        }
        nonce += lanes;
    }
    *hashes_done = done;
    return 0;
}

uint64_t BUILD_FN(xelisv3_umod128)(uint64_t lo, uint64_t hi, uint64_t d) { return umod128(lo, hi, d); }
uint64_t BUILD_FN(xelisv3_udiv128)(uint64_t hi, uint64_t lo, uint64_t d) { return udiv128(hi, lo, d); }
uint64_t BUILD_FN(xelisv3_udivmod128)(uint64_t n[2], uint64_t dlo, uint64_t dhi) { return udivmod128(n, dlo, dhi); }
uint64_t BUILD_FN(xelisv3_isqrt)(uint64_t n) { return isqrt_net(n); }

uint64_t BUILD_FN(xelisv3_mix_op)(unsigned op, uint64_t A, uint64_t B, uint64_t M, uint64_t E, uint64_t i,
                                  uint64_t p, uint64_t m2)
{
    return mix_op(op, A, B, M, E, i, p, m2);
}

void BUILD_FN(xelisv3_chacha_block)(const uint8_t *key, const uint8_t *nonce, uint32_t counter, int rounds,
                                    uint8_t *out)
{
    chacha_block_scalar(key, nonce, counter, rounds / 2, out);
}
