// Hoohash v110 core: compiled once per CPU build (BUILD_SUFFIX names the
// functions, HOOHASH_BUILD_<name> picks the primitives). Every build performs
// the same rounded double operations in the same order; builds differ only in
// the exact or identically rounded set-up steps at the top of this file.
// Compiled with -ffp-contract=off: the one fused multiply-add of the algorithm
// is written as fma(), every other operation is rounded on its own.
#include <immintrin.h>
#include <math.h>
#include <stdint.h>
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
