// Hoohash v110 core: compiled once per CPU build (BUILD_SUFFIX names the
// functions, HOOHASH_BUILD_<name> picks the primitives). Every build performs
// the same rounded double operations in the same order; builds differ only in
// the exact or identically rounded set-up steps at the top of this file.
// Compiled with -ffp-contract=off: the one fused multiply-add of the algorithm
// is written as fma(), every other operation is rounded on its own.
#include <immintrin.h>
#include <math.h>
#include <stdint.h>
#include <stdlib.h>
#include <string.h>

#include "blake3_plugin.h"
#include "build_suffix.h"
#include "hoohash.h"
#include "hoohash_sleef.h"

#if defined(HOOHASH_BUILD_zen4) || defined(HOOHASH_BUILD_zen5)
#define HOOHASH_AVX512 1
#endif
#if defined(HOOHASH_BUILD_alderlake) || defined(HOOHASH_AVX512)
#define HOOHASH_GFNI 1
#endif
#if defined(HOOHASH_BUILD_skylake)
#define HOOHASH_GEN_WIDTH 2
#elif defined(HOOHASH_BUILD_alderlake) || defined(HOOHASH_BUILD_zen3) || defined(HOOHASH_AVX512)
#define HOOHASH_GEN_WIDTH 4
#else
#define HOOHASH_GEN_WIDTH 1
#endif

namespace {  // internal linkage: the linker can never swap in another build's copy
constexpr int matrix_dim = 64;
constexpr int count_cap = 176;            // non-linear steps after which the hash is all 0xFF
constexpr double uint32_max = 4294967295.0;
constexpr double element_scale = 1000000.0;
constexpr double weight_scale = 0.0001;
constexpr double carry_scale = 0.0009765625;   // 2^-10

struct xoshiro256 { uint64_t s0, s1, s2, s3; };

inline uint64_t rotl64(uint64_t x, int r) { return (x << r) | (x >> (64 - r)); }

inline void xoshiro_advance(xoshiro256 &s)
{
    uint64_t t = s.s1 << 17;
    s.s2 ^= s.s0;
    s.s3 ^= s.s1;
    s.s1 ^= s.s2;
    s.s0 ^= s.s3;
    s.s2 ^= t;
    s.s3 = rotl64(s.s3, 45);
}

[[maybe_unused]] inline uint32_t xoshiro_next32(xoshiro256 &s)
{
    uint32_t x = static_cast<uint32_t>(rotl64(s.s0 + s.s3, 23) + s.s0);
    xoshiro_advance(s);
    return x;
}

// HOOHASH_GEN_WIDTH matrix elements: (x / 4294967295.0) * 1000000.0, each
// operation rounded alone, so every vector width gives the scalar bits.
#if defined(HOOHASH_AVX512)
inline void generate_elements(xoshiro256 &s, double *out)
{
    alignas(32) uint64_t s0[4], s3[4];
    for (int i = 0; i < 4; i++) {
        s0[i] = s.s0, s3[i] = s.s3;
        xoshiro_advance(s);
    }
    __m256i a = _mm256_load_si256(reinterpret_cast<const __m256i *>(s0));
    __m256i b = _mm256_load_si256(reinterpret_cast<const __m256i *>(s3));
    __m256i r = _mm256_add_epi64(_mm256_rol_epi64(_mm256_add_epi64(a, b), 23), a);
    __m256d x = _mm256_cvtepu32_pd(_mm256_maskz_cvtepi64_epi32(0xf, r));
    __m256d e = _mm256_mul_pd(_mm256_div_pd(x, _mm256_set1_pd(uint32_max)), _mm256_set1_pd(element_scale));
    _mm256_storeu_pd(out, e);
}
#elif HOOHASH_GEN_WIDTH == 4
inline void generate_elements(xoshiro256 &s, double *out)
{
    // No unsigned conversion in AVX2: flip the sign bit, convert signed, add 2^31 back (exact).
    int x0 = static_cast<int>(xoshiro_next32(s) ^ 0x80000000u);
    int x1 = static_cast<int>(xoshiro_next32(s) ^ 0x80000000u);
    int x2 = static_cast<int>(xoshiro_next32(s) ^ 0x80000000u);
    int x3 = static_cast<int>(xoshiro_next32(s) ^ 0x80000000u);
    __m128i x = _mm_set_epi32(x3, x2, x1, x0);   // lanes filled from registers, not memory
    __m256d d = _mm256_add_pd(_mm256_cvtepi32_pd(x), _mm256_set1_pd(2147483648.0));
    __m256d e = _mm256_mul_pd(_mm256_div_pd(d, _mm256_set1_pd(uint32_max)), _mm256_set1_pd(element_scale));
    _mm256_storeu_pd(out, e);
}
#elif HOOHASH_GEN_WIDTH == 2
inline void generate_elements(xoshiro256 &s, double *out)
{
    double x0 = static_cast<double>(xoshiro_next32(s));
    double x1 = static_cast<double>(xoshiro_next32(s));
    __m128d e = _mm_mul_pd(_mm_div_pd(_mm_set_pd(x1, x0), _mm_set1_pd(uint32_max)), _mm_set1_pd(element_scale));
    _mm_storeu_pd(out, e);
}
#else
inline void generate_elements(xoshiro256 &s, double *out)
{
    *out = (static_cast<double>(xoshiro_next32(s)) / uint32_max) * element_scale;
}
#endif

// The masked-zero forms of the AVX-512 conversions below (all lanes on) keep
// gcc 12 from warning about the undefined source of the unmasked ones.

// Nibbles of h, high one first: v[2j] = h[j] >> 4, v[2j+1] = h[j] & 15.
inline void split_nibbles(const uint8_t h[32], uint8_t v[64])
{
    __m256i bytes = _mm256_loadu_si256(reinterpret_cast<const __m256i *>(h));
    __m256i low_mask = _mm256_set1_epi8(0x0f);
#if defined(HOOHASH_GFNI)
    // Affine map that moves bits 4-7 to bits 0-3 of every byte.
    __m256i high = _mm256_gf2p8affine_epi64_epi8(bytes, _mm256_set1_epi64x(0x1020408000000000ll), 0);
#else
    __m256i high = _mm256_and_si256(_mm256_srli_epi16(bytes, 4), low_mask);
#endif
    __m256i low = _mm256_and_si256(bytes, low_mask);
    __m256i mix_lo = _mm256_unpacklo_epi8(high, low);   // h[0..7], h[16..23]
    __m256i mix_hi = _mm256_unpackhi_epi8(high, low);   // h[8..15], h[24..31]
    _mm256_storeu_si256(reinterpret_cast<__m256i *>(v), _mm256_permute2x128_si256(mix_lo, mix_hi, 0x20));
    _mm256_storeu_si256(reinterpret_cast<__m256i *>(v + 32), _mm256_permute2x128_si256(mix_lo, mix_hi, 0x31));
}

// w[k] = (double) v[k] x 0.0001: an exact conversion and one rounded product.
inline void make_weights(const uint8_t v[64], double w[64])
{
#if defined(HOOHASH_AVX512)
    __m512d scale = _mm512_set1_pd(weight_scale);
    for (int k = 0; k < matrix_dim; k += 8) {
        __m256i n = _mm256_cvtepu8_epi32(_mm_loadl_epi64(reinterpret_cast<const __m128i *>(v + k)));
        _mm512_storeu_pd(w + k, _mm512_mul_pd(_mm512_maskz_cvtepi32_pd(0xff, n), scale));
    }
#else
    __m256d scale = _mm256_set1_pd(weight_scale);
    for (int k = 0; k < matrix_dim; k += 4) {
        int32_t four;
        memcpy(&four, v + k, 4);
        __m128i n = _mm_cvtepu8_epi32(_mm_cvtsi32_si128(four));
        _mm256_storeu_pd(w + k, _mm256_mul_pd(_mm256_cvtepi32_pd(n), scale));
    }
#endif
}

// b[j] = ((T(r[2j]) + T(r[2j+1])) mod 256) XOR h[j], T truncating to an
// unsigned integer. Only the low byte of each T matters.
inline void pack_rows(const double r[64], const uint8_t h[32], uint8_t b[32])
{
    alignas(64) uint8_t t[64];
#if defined(HOOHASH_AVX512)
    for (int i = 0; i < matrix_dim; i += 8) {
        __m512i n = _mm512_cvttpd_epu64(_mm512_loadu_pd(r + i));
        _mm_storel_epi64(reinterpret_cast<__m128i *>(t + i), _mm512_maskz_cvtepi64_epi8(0xff, n));
    }
#else
    for (int i = 0; i < matrix_dim; i++)
        t[i] = static_cast<uint8_t>(static_cast<uint64_t>(r[i]));
#endif
    for (int j = 0; j < 32; j++)
        b[j] = static_cast<uint8_t>((t[2 * j] + t[2 * j + 1]) ^ h[j]);
}

// The processor's single-precision reciprocal square root estimate, unrefined.
inline double rsqrt_estimate(float x)
{
    return static_cast<double>(_mm_cvtss_f32(_mm_rsqrt_ss(_mm_set_ss(x))));
}

// One non-linear step: the term added to the row sum.
__attribute__((noinline)) double nonlinear_term(double m, double a, double vk, double n)
{
    double p = ((m * a) * vk) + n;
    double r = 0.25 * (0.000001 * p);
    double f = floor(r);
    double s = r - f;
    double u = 1.0 + s;
    double q;
    if (s < 0.25)
        q = p + u;
    else if (s < 0.5)
        q = p - u;
    else if (s < 0.75)
        q = p * u;
    else
        q = p / u;
    double v = (static_cast<int64_t>(f) & 1) ? 0.5 : 0.0;
    double t = fma(s, 0.5, v);
    double val;
    if (t < 0.33) {
        Sleef_double2 sc = Sleef_sincosd1_u35(q);
        val = exp(sc.x + sc.y);
    } else if (t < 0.66) {
        double sine = Sleef_sind1_u35(q);
        val = sine * sine;
    } else {
        val = rsqrt_estimate(fabsf(static_cast<float>(q)) + 1.0f);
    }
    return 1234.0 * (val * vk);
}

inline void blake3_32(const uint8_t *in, size_t len, uint8_t out[32])
{
    blake3_hasher_state h;
    blake3_plugin_hasher_init(&h);
    blake3_plugin_hasher_update(&h, in, len);
    blake3_plugin_hasher_finalize(&h, out, 32);
}

// ---- Many nonces at once -------------------------------------------------
// A scan walks the matrix for many nonces side by side, one lane each, all
// lanes at the same element: the linear steps are vector steps over all
// lanes (the element broadcast, each lane's weight), and the lanes that a
// column sends through the non-linear step are gathered into vectors of
// eight for the arithmetic, with their SLEEF and exp calls one after the
// other but independent of each other, so they overlap in the processor.
// With enough lanes nearly every column has some non-linear steps to do, and
// the work of one column no longer waits on the long chain of another.
// Every lane performs exactly the rounded operations of the one-nonce heavy
// hash, in the same order.
constexpr int scan_lanes_n = hoohash_scan_batch;   // nonces of one walk: enough that most columns have non-linear steps
constexpr int lane_words = scan_lanes_n / 64;
static_assert(scan_lanes_n % 64 == 0);
constexpr double nonlinear_below = 0.02;   // c <= this (and a non-zero nibble): non-linear step
constexpr unsigned few_lanes = 32;         // below this many nonces a scan hashes them one by one

// Eight lanes to a vector: one __m512d, or two __m256d (lanes 0-3, 4-7).
using lane_mask = unsigned;   // bit i: lane i of a vector

#if defined(HOOHASH_AVX512)
struct dvec { __m512d v; };
inline dvec dload(const double *p) { return {_mm512_load_pd(p)}; }
inline void dstore(double *p, dvec a) { _mm512_store_pd(p, a.v); }
inline dvec dset1(double x) { return {_mm512_set1_pd(x)}; }
inline dvec operator+(dvec a, dvec b) { return {_mm512_add_pd(a.v, b.v)}; }
inline dvec operator-(dvec a, dvec b) { return {_mm512_sub_pd(a.v, b.v)}; }
inline dvec operator*(dvec a, dvec b) { return {_mm512_mul_pd(a.v, b.v)}; }
inline dvec operator/(dvec a, dvec b) { return {_mm512_div_pd(a.v, b.v)}; }
inline dvec dfma(dvec a, dvec b, dvec c) { return {_mm512_fmadd_pd(a.v, b.v, c.v)}; }
inline dvec dfloor(dvec a) { return {_mm512_maskz_roundscale_pd(0xff, a.v, _MM_FROUND_TO_NEG_INF | _MM_FROUND_NO_EXC)}; }
inline lane_mask dle(dvec a, dvec b) { return _mm512_cmp_pd_mask(a.v, b.v, _CMP_LE_OQ); }
inline lane_mask dlt(dvec a, dvec b) { return _mm512_cmp_pd_mask(a.v, b.v, _CMP_LT_OQ); }
inline dvec dblend(lane_mask m, dvec a, dvec b) { return {_mm512_mask_blend_pd(static_cast<__mmask8>(m), a.v, b.v)}; }
// Odd integral part: f is integral, 0 <= f < 2^63.
inline lane_mask dodd(dvec f)
{
    __m512i n = _mm512_maskz_cvttpd_epi64(0xff, f.v);
    return _mm512_test_epi64_mask(n, _mm512_set1_epi64(1));
}
// RSQRTPS on |(float) q| + 1.0f, widened: the per-element estimate of RSQRTSS.
inline dvec rsqrt_estimates(dvec q)
{
    __m256 f = _mm512_maskz_cvtpd_ps(0xff, q.v);
    f = _mm256_add_ps(_mm256_andnot_ps(_mm256_set1_ps(-0.0f), f), _mm256_set1_ps(1.0f));
    return {_mm512_maskz_cvtps_pd(0xff, _mm256_rsqrt_ps(f))};
}
#else
// Two AVX2 halves, lanes 0-3 and 4-7; masks go through a table of lane selectors.
struct dvec { __m256d lo, hi; };
alignas(32) constexpr int64_t lane_select[16][4] = {
    {0, 0, 0, 0},   {-1, 0, 0, 0},   {0, -1, 0, 0},   {-1, -1, 0, 0},   {0, 0, -1, 0},   {-1, 0, -1, 0},
    {0, -1, -1, 0}, {-1, -1, -1, 0}, {0, 0, 0, -1},   {-1, 0, 0, -1},   {0, -1, 0, -1},  {-1, -1, 0, -1},
    {0, 0, -1, -1}, {-1, 0, -1, -1}, {0, -1, -1, -1}, {-1, -1, -1, -1}};
inline __m256i sel(lane_mask m) { return _mm256_load_si256(reinterpret_cast<const __m256i *>(lane_select[m & 15])); }
inline __m256d seld(lane_mask m) { return _mm256_castsi256_pd(sel(m)); }
inline lane_mask mbits(__m256d lo, __m256d hi)
{
    return static_cast<lane_mask>(_mm256_movemask_pd(lo)) | static_cast<lane_mask>(_mm256_movemask_pd(hi)) << 4;
}
inline dvec dload(const double *p) { return {_mm256_load_pd(p), _mm256_load_pd(p + 4)}; }
inline void dstore(double *p, dvec a) { _mm256_store_pd(p, a.lo), _mm256_store_pd(p + 4, a.hi); }
inline dvec dset1(double x) { return {_mm256_set1_pd(x), _mm256_set1_pd(x)}; }
inline dvec operator+(dvec a, dvec b) { return {_mm256_add_pd(a.lo, b.lo), _mm256_add_pd(a.hi, b.hi)}; }
inline dvec operator-(dvec a, dvec b) { return {_mm256_sub_pd(a.lo, b.lo), _mm256_sub_pd(a.hi, b.hi)}; }
inline dvec operator*(dvec a, dvec b) { return {_mm256_mul_pd(a.lo, b.lo), _mm256_mul_pd(a.hi, b.hi)}; }
inline dvec operator/(dvec a, dvec b) { return {_mm256_div_pd(a.lo, b.lo), _mm256_div_pd(a.hi, b.hi)}; }
inline dvec dfma(dvec a, dvec b, dvec c)
{
    return {_mm256_fmadd_pd(a.lo, b.lo, c.lo), _mm256_fmadd_pd(a.hi, b.hi, c.hi)};
}
inline dvec dfloor(dvec a) { return {_mm256_floor_pd(a.lo), _mm256_floor_pd(a.hi)}; }
inline lane_mask dle(dvec a, dvec b)
{
    return mbits(_mm256_cmp_pd(a.lo, b.lo, _CMP_LE_OQ), _mm256_cmp_pd(a.hi, b.hi, _CMP_LE_OQ));
}
inline lane_mask dlt(dvec a, dvec b)
{
    return mbits(_mm256_cmp_pd(a.lo, b.lo, _CMP_LT_OQ), _mm256_cmp_pd(a.hi, b.hi, _CMP_LT_OQ));
}
inline dvec dblend(lane_mask m, dvec a, dvec b)
{
    return {_mm256_blendv_pd(a.lo, b.lo, seld(m)), _mm256_blendv_pd(a.hi, b.hi, seld(m >> 4))};
}
// Odd integral part: f is integral, 0 <= f < 2^52, so f + 2^52 has f's low bits.
inline lane_mask dodd(dvec f)
{
    __m256d big = _mm256_set1_pd(4503599627370496.0);
    __m256i one = _mm256_set1_epi64x(1);
    __m256i lo = _mm256_and_si256(_mm256_castpd_si256(_mm256_add_pd(f.lo, big)), one);
    __m256i hi = _mm256_and_si256(_mm256_castpd_si256(_mm256_add_pd(f.hi, big)), one);
    return mbits(_mm256_castsi256_pd(_mm256_cmpeq_epi64(lo, one)), _mm256_castsi256_pd(_mm256_cmpeq_epi64(hi, one)));
}
inline __m256d rsqrt4(__m256d q)
{
    __m128 f = _mm256_cvtpd_ps(q);
    f = _mm_add_ps(_mm_andnot_ps(_mm_set1_ps(-0.0f), f), _mm_set1_ps(1.0f));
    return _mm256_cvtps_pd(_mm_rsqrt_ps(f));
}
inline dvec rsqrt_estimates(dvec q) { return {rsqrt4(q.lo), rsqrt4(q.hi)}; }
#endif

constexpr uint32_t blake3_iv[8] = {0x6a09e667, 0xbb67ae85, 0x3c6ef372, 0xa54ff53a,
                                   0x510e527f, 0x9b05688c, 0x1f83d9ab, 0x5be0cd19};

// The 80-byte pre-hash input is two BLAKE3 blocks: header hash, timestamp and
// 24 zero bytes, then 8 zero bytes and the nonce. Only the second depends on
// the nonce, so the chaining value after the first is made once per scan.
void prehash_first_block(const blake3_plugin_api *b3, const hoohash_ctx *ctx, uint32_t cv[8])
{
    uint8_t block[64] = {};
    memcpy(block, ctx->header_hash, 32);
    memcpy(block + 32, &ctx->timestamp, 8);
    memcpy(cv, blake3_iv, sizeof blake3_iv);
    b3->compress_in_place(cv, block, 64, 0, BLAKE3_FLAG_CHUNK_START);
}

void prehash_last_block(const blake3_plugin_api *b3, const uint32_t first_cv[8], uint64_t nonce, uint8_t h[32])
{
    uint8_t block[64] = {};
    memcpy(block + 8, &nonce, 8);
    uint32_t cv[8];
    memcpy(cv, first_cv, sizeof cv);
    b3->compress_in_place(cv, block, 16, 0, BLAKE3_FLAG_CHUNK_END | BLAKE3_FLAG_ROOT);
    memcpy(h, cv, 32);   // the root output's first 32 bytes, little-endian words
}

// BLAKE3 of the 32 packed bytes: one block that is the whole input.
void final_hash(const blake3_plugin_api *b3, const uint8_t packed[32], uint8_t out[32])
{
    uint8_t block[64] = {};
    memcpy(block, packed, 32);
    uint32_t cv[8];
    memcpy(cv, blake3_iv, sizeof cv);
    b3->compress_in_place(cv, block, 32, 0, BLAKE3_FLAG_CHUNK_START | BLAKE3_FLAG_CHUNK_END | BLAKE3_FLAG_ROOT);
    memcpy(out, cv, 32);
}

struct lane_set {   // one bit per lane of a scan
    uint64_t w[lane_words];
};

struct scan_state {
    alignas(64) double weight[64][scan_lanes_n];   // w[k] of every lane, by column
    alignas(64) double rows[64][scan_lanes_n];     // row sums; row 63 doubles as the running sum
    alignas(64) double nonlinear[scan_lanes_n];    // this column's non-linear terms
    alignas(64) double m[scan_lanes_n], n[scan_lanes_n];
    lane_set nonzero[65];                          // lanes whose nibble k is not 0; [64] = [0]
    uint8_t nibble[scan_lanes_n][64];
    uint8_t h[scan_lanes_n][32];                   // pre-hashes
    int count[scan_lanes_n];
    int pending[scan_lanes_n];                     // lanes of this column's non-linear steps
};

// Too large for a miner's stack: one per thread, made at its first scan and
// freed when the thread ends.
struct scan_state_owner {
    scan_state *s = nullptr;
    ~scan_state_owner() { free(s); }
};

// The set-up steps of the heavy hash for the nonce of lane j, but the
// weights: lay_out_columns makes them for all lanes at once.
void start_lane(scan_state &s, const blake3_plugin_api *b3, const uint32_t first_cv[8], int j, uint64_t nonce)
{
    prehash_last_block(b3, first_cv, nonce, s.h[j]);
    split_nibbles(s.h[j], s.nibble[j]);
    uint32_t x = 0;
    for (int q = 0; q < 8; q++) {
        uint32_t word;
        memcpy(&word, s.h[j] + 4 * q, 4);
        x ^= word;
    }
    s.m[j] = static_cast<double>(__builtin_bswap32(x));
    s.n[j] = static_cast<double>(nonce & 0xff);
    s.count[j] = 0;
}

// w[k] = (double) v[k] x 0.0001 of every lane, by column, and the lanes
// with a non-zero nibble per column. Unused lanes have zero nibbles.
void lay_out_columns(scan_state &s)
{
    for (int k = 0; k < matrix_dim; k++)
        for (int q = 0; q < lane_words; q++) {
            uint64_t nonzero = 0;
            for (int b = 0; b < 64; b++) {
                uint8_t v = s.nibble[64 * q + b][k];
                s.weight[k][64 * q + b] = static_cast<double>(v) * weight_scale;
                nonzero |= static_cast<uint64_t>(v != 0) << b;
            }
            s.nonzero[k].w[q] = nonzero;
        }
    s.nonzero[64] = s.nonzero[0];
}

// The non-linear terms of up to eight lanes (lane[0..used)) at column k
// with element a_k, into s.nonlinear; as nonlinear_term, with the three-way
// choices made by selection.
void nonlinear_eight(scan_state &s, const int *lane, int used, double a_k, int k)
{
    alignas(64) double vk[8] = {}, mm[8] = {}, nn[8] = {}, qs[8], val[8];
    for (int i = 0; i < used; i++) {
        vk[i] = static_cast<double>(s.nibble[lane[i]][k]);
        mm[i] = s.m[lane[i]];
        nn[i] = s.n[lane[i]];
    }
    const lane_mask on = (1u << used) - 1;
    const dvec v = dload(vk);
    dvec p = ((dload(mm) * dset1(a_k)) * v) + dload(nn);
    dvec r = dset1(0.25) * (dset1(0.000001) * p);
    dvec f = dfloor(r);
    dvec sf = r - f;
    dvec u = dset1(1.0) + sf;
    dvec q = p / u;
    q = dblend(dlt(sf, dset1(0.75)), q, p * u);
    q = dblend(dlt(sf, dset1(0.5)), q, p - u);
    q = dblend(dlt(sf, dset1(0.25)), q, p + u);
    dvec t = dfma(sf, dset1(0.5), dblend(dodd(f), dset1(0.0), dset1(0.5)));
    lane_mask with_exp = dlt(t, dset1(0.33)) & on;
    lane_mask with_sine = dlt(t, dset1(0.66)) & on & ~with_exp;
    dstore(qs, q);
    dstore(val, rsqrt_estimates(q));
    for (lane_mask b = with_exp; b; b &= b - 1) {
        int i = __builtin_ctz(b);
        Sleef_double2 sc = Sleef_sincosd1_u35(qs[i]);
        val[i] = exp(sc.x + sc.y);
    }
    for (lane_mask b = with_sine; b; b &= b - 1) {
        int i = __builtin_ctz(b);
        double sine = Sleef_sind1_u35(qs[i]);
        val[i] = sine * sine;
    }
    alignas(64) double term[8];
    dstore(term, dset1(1234.0) * (dload(val) * v));
    for (int i = 0; i < used; i++)
        s.nonlinear[lane[i]] = term[i];
}

// The matrix walk of the live lanes; returns the lanes still live (not
// capped) at the end.
lane_set heavy_hash_lanes(const double matrix[64][64], scan_state &s, lane_set live)
{
    const dvec carry = dset1(carry_scale), below = dset1(nonlinear_below);
    lane_set want;   // lanes whose step at this column is non-linear
    for (int q = 0; q < lane_words; q++)
        want.w[q] = s.nonzero[0].w[q] & live.w[q];   // c starts at 0.0
    double *sum = s.rows[63];   // the running sums; row 63's are stored last
    for (int i = 0; i < matrix_dim; i++) {
        const double *a = matrix[i];
        for (int j = 0; j < scan_lanes_n; j += 8)
            dstore(sum + j, dset1(0.0));
        for (int k = 0; k < matrix_dim; k++) {
            // This column's non-linear steps; a lane whose count reaches the
            // cap leaves live, its result is all 0xFF whatever follows.
            int pending = 0;
            for (int q = 0; q < lane_words; q++)
                for (uint64_t b = want.w[q]; b; b &= b - 1) {
                    int j = q * 64 + __builtin_ctzll(b);
                    s.pending[pending++] = j;
                    if (++s.count[j] >= count_cap)
                        live.w[q] &= ~(uint64_t{1} << (j % 64));
                }
            for (int x = 0; x < pending; x += 8)
                nonlinear_eight(s, s.pending + x, pending - x < 8 ? pending - x : 8, a[k], k);
            const dvec a_k = dset1(a[k]);
            const double *w = s.weight[k];
            for (int q = 0; q < lane_words; q++) {
                uint64_t next = 0;
                for (int g = 0; g < 8; g++) {
                    const int j = q * 64 + g * 8;
                    dvec term = dblend(static_cast<lane_mask>(want.w[q] >> (g * 8)) & 0xff, a_k * dload(w + j),
                                       dload(s.nonlinear + j));
                    dvec x = dload(sum + j) + term;
                    dstore(sum + j, x);
                    dvec y = x * carry;
                    next |= static_cast<uint64_t>(dle(y - dfloor(y), below)) << (g * 8);
                }
                want.w[q] = next & s.nonzero[k + 1].w[q] & live.w[q];
            }
        }
        if (i < matrix_dim - 1)
            memcpy(s.rows[i], sum, sizeof s.rows[i]);
    }
    return live;
}
}  // namespace

void BUILD_FN(hoohash_generate_matrix)(const uint8_t seed[32], double matrix[64][64])
{
    xoshiro256 s;
    memcpy(&s.s0, seed, 8);
    memcpy(&s.s1, seed + 8, 8);
    memcpy(&s.s2, seed + 16, 8);
    memcpy(&s.s3, seed + 24, 8);
    double *out = &matrix[0][0];
    for (int i = 0; i < matrix_dim * matrix_dim; i += HOOHASH_GEN_WIDTH)
        generate_elements(s, out + i);
}

void BUILD_FN(hoohash_precompute_matrix)(const uint8_t seed[32], double matrix[64][64])
{
    BUILD_FN(hoohash_generate_matrix)(seed, matrix);
}

void BUILD_FN(hoohash_heavy_hash)(const double matrix[64][64], const uint8_t hash[32], uint8_t out[32],
                                  uint64_t nonce)
{
    alignas(32) uint8_t v[64];
    alignas(64) double w[64];
    alignas(64) double rows[64];
    split_nibbles(hash, v);
    make_weights(v, w);
    uint32_t x = 0;
    for (int g = 0; g < 8; g++) {
        uint32_t word;
        memcpy(&word, hash + 4 * g, 4);
        x ^= word;
    }
    const double m = static_cast<double>(__builtin_bswap32(x));
    const double n = static_cast<double>(nonce & 0xff);

    double c = 0.0;     // carried across elements and rows, never reset
    int count = 0;
    for (int i = 0; i < matrix_dim; i++) {
        const double *a = matrix[i];
        if (i + 1 < matrix_dim)
            _mm_prefetch(reinterpret_cast<const char *>(matrix[i + 1]), _MM_HINT_T0);
        double sum = 0.0;
        for (int k = 0; k < matrix_dim; k += 4) {
            alignas(32) double prod[4];   // a x w[k], rounded as a plain product
            _mm256_store_pd(prod, _mm256_mul_pd(_mm256_loadu_pd(a + k), _mm256_load_pd(w + k)));
            for (int u = 0; u < 4; u++) {
                if (c <= 0.02 && v[k + u] != 0) {
                    sum = sum + nonlinear_term(m, a[k + u], static_cast<double>(v[k + u]), n);
                    count++;
                } else {
                    sum = sum + prod[u];
                }
                double y = sum * carry_scale;
                c = y - floor(y);
            }
        }
        rows[i] = sum;
        if (count >= count_cap) {   // tested once per row: a row is always finished
            memset(out, 0xff, 32);
            return;
        }
    }
    uint8_t packed[32];
    pack_rows(rows, hash, packed);
    blake3_32(packed, sizeof packed, out);
}

void BUILD_FN(hoohash_pow_hash)(const hoohash_ctx *ctx, uint8_t out[32])
{
    static const uint8_t zeros[32] = {};
    uint8_t timestamp[8], nonce[8], h[32], result[32];
    memcpy(timestamp, &ctx->timestamp, 8);   // x86-64: little-endian already
    memcpy(nonce, &ctx->nonce, 8);
    blake3_hasher_state hs;
    blake3_plugin_hasher_init(&hs);
    blake3_plugin_hasher_update(&hs, ctx->header_hash, 32);
    blake3_plugin_hasher_update(&hs, timestamp, 8);
    blake3_plugin_hasher_update(&hs, zeros, 32);
    blake3_plugin_hasher_update(&hs, nonce, 8);
    blake3_plugin_hasher_finalize(&hs, h, 32);
    BUILD_FN(hoohash_heavy_hash)(ctx->matrix, h, result, ctx->nonce);
    memcpy(out, result, 32);
}

unsigned BUILD_FN(hoohash_scan_nonces)(const hoohash_ctx *ctx, uint64_t first, uint64_t step, unsigned count,
                                       hoohash_share *shares)
{
    const blake3_plugin_api *b3 = blake3_plugin();
    uint32_t first_cv[8];
    prehash_first_block(b3, ctx, first_cv);
    static thread_local scan_state_owner state;
    if (!state.s) {
        state.s = static_cast<scan_state *>(aligned_alloc(alignof(scan_state), sizeof(scan_state)));
        if (!state.s)
            abort();   // a few hundred KiB once per thread; nothing sensible is left to do without them
    }
    scan_state &s = *state.s;
    unsigned found = 0;
    if (count < few_lanes) {   // a walk of few lanes costs more than hashing them one by one
        for (unsigned i = 0; i < count; i++) {
            uint64_t nonce = first + i * step;
            uint8_t h[32], out[32];
            prehash_last_block(b3, first_cv, nonce, h);
            BUILD_FN(hoohash_heavy_hash)(ctx->matrix, h, out, nonce);
            if (hoohash_below_target(out, ctx->target)) {
                shares[found].nonce = nonce;
                memcpy(shares[found].hash, out, 32);
                found++;
            }
        }
        return found;
    }
    for (unsigned done = 0; done < count; done += scan_lanes_n) {
        const int used = count - done < unsigned{scan_lanes_n} ? static_cast<int>(count - done) : scan_lanes_n;
        lane_set live{};
        for (int j = 0; j < used; j++) {
            start_lane(s, b3, first_cv, j, first + (done + static_cast<unsigned>(j)) * step);
            live.w[j / 64] |= uint64_t{1} << (j % 64);
        }
        memset(s.nibble + used, 0, sizeof s.nibble[0] * static_cast<size_t>(scan_lanes_n - used));
        lay_out_columns(s);
        live = heavy_hash_lanes(ctx->matrix, s, live);
        for (int j = 0; j < used; j++) {   // in nonce order; a capped lane is never a share
            if (!(live.w[j / 64] >> (j % 64) & 1))
                continue;
            alignas(64) double r[64];
            for (int i = 0; i < matrix_dim; i++)
                r[i] = s.rows[i][j];
            uint8_t packed[32], out[32];
            pack_rows(r, s.h[j], packed);
            final_hash(b3, packed, out);
            if (hoohash_below_target(out, ctx->target)) {
                shares[found].nonce = first + (done + static_cast<unsigned>(j)) * step;
                memcpy(shares[found].hash, out, 32);
                found++;
            }
        }
    }
    return found;
}
