/* One BLAKE3 plug-in (lib/ulmo_b3_<build>.so): the official BLAKE3 C code
 * compiled with one CPU build's flags, plus this file, which stands in for
 * BLAKE3's run-time dispatcher. The SIMD variant is fixed when the plug-in is
 * built (AVX-512 where the build has AVX-512F and VL, else AVX2 and SSE4.1),
 * so a plug-in keeps no writable state and is safe on any number of threads.
 * A plug-in refuses (returns NULL) on a CPU that lacks what it was built for,
 * and the loader then falls back to the generic one. */
#include <cpuid.h>
#include <stdint.h>

#include "blake3.h"
#include "blake3_impl.h"
#include "blake3_plugin.h"

#if defined(__AVX512F__) && defined(__AVX512VL__)
#define ULMO_B3_AVX512 1
#else
#define ULMO_B3_AVX512 0
#endif

_Static_assert(sizeof(blake3_hasher) <= sizeof(blake3_hasher_state), "hasher must fit the caller's 1,912 bytes");
_Static_assert(_Alignof(blake3_hasher) <= 8, "callers align the hasher to 8 bytes only");
_Static_assert(sizeof(blake3_plugin_api) == 11 * 8, "eleven 8-byte slots");

void blake3_compress_in_place(uint32_t cv[8], const uint8_t block[BLAKE3_BLOCK_LEN], uint8_t block_len,
                              uint64_t counter, uint8_t flags)
{
#if ULMO_B3_AVX512
    blake3_compress_in_place_avx512(cv, block, block_len, counter, flags);
#else
    blake3_compress_in_place_sse41(cv, block, block_len, counter, flags);
#endif
}

void blake3_compress_xof(const uint32_t cv[8], const uint8_t block[BLAKE3_BLOCK_LEN], uint8_t block_len,
                         uint64_t counter, uint8_t flags, uint8_t out[64])
{
#if ULMO_B3_AVX512
    blake3_compress_xof_avx512(cv, block, block_len, counter, flags, out);
#else
    blake3_compress_xof_sse41(cv, block, block_len, counter, flags, out);
#endif
}

void blake3_hash_many(const uint8_t *const *inputs, size_t num_inputs, size_t blocks, const uint32_t key[8],
                      uint64_t counter, bool increment_counter, uint8_t flags, uint8_t flags_start,
                      uint8_t flags_end, uint8_t *out)
{
#if ULMO_B3_AVX512
    blake3_hash_many_avx512(inputs, num_inputs, blocks, key, counter, increment_counter, flags, flags_start,
                            flags_end, out);
#else
    blake3_hash_many_avx2(inputs, num_inputs, blocks, key, counter, increment_counter, flags, flags_start,
                          flags_end, out);
#endif
}

size_t blake3_simd_degree(void) { return ULMO_B3_AVX512 ? 16 : 8; }

/* The table's hasher type is opaque; these forward to the BLAKE3 functions
 * (each compiles to a single jump). */
static void p_init(blake3_hasher_state *h) { blake3_hasher_init((blake3_hasher *)h); }
static void p_init_keyed(blake3_hasher_state *h, const uint8_t key[32])
{
    blake3_hasher_init_keyed((blake3_hasher *)h, key);
}
static void p_init_derive_key(blake3_hasher_state *h, const char *context)
{
    blake3_hasher_init_derive_key((blake3_hasher *)h, context);
}
static void p_init_derive_key_raw(blake3_hasher_state *h, const void *context, size_t context_len)
{
    blake3_hasher_init_derive_key_raw((blake3_hasher *)h, context, context_len);
}
static void p_update(blake3_hasher_state *h, const void *data, size_t len)
{
    blake3_hasher_update((blake3_hasher *)h, data, len);
}
static void p_finalize(const blake3_hasher_state *h, uint8_t *out, size_t out_len)
{
    blake3_hasher_finalize((const blake3_hasher *)h, out, out_len);
}
static void p_finalize_seek(const blake3_hasher_state *h, uint64_t seek, uint8_t *out, size_t out_len)
{
    blake3_hasher_finalize_seek((const blake3_hasher *)h, seek, out, out_len);
}
static void p_reset(blake3_hasher_state *h) { blake3_hasher_reset((blake3_hasher *)h); }

static const blake3_plugin_api ulmo_api = {
    blake3_version,        p_init,       p_init_keyed,    p_init_derive_key,        p_init_derive_key_raw, p_update,
    p_finalize,            p_finalize_seek, p_reset,      blake3_compress_in_place, blake3_compress_xof,
};

/* Kept to plain x86-64 code: it runs before anything is known about the CPU. */
__attribute__((target("arch=x86-64"), noinline)) static int cpu_can_run_this_build(void)
{
    unsigned a, b, c, d;
    if (!__get_cpuid_count(1, 0, &a, &b, &c, &d))
        return 0;
    const unsigned sse41 = 1u << 19, osxsave = 1u << 27;
    if ((c & (sse41 | osxsave)) != (sse41 | osxsave))
        return 0;
    unsigned xcr0_lo, xcr0_hi;
    __asm__ volatile("xgetbv" : "=a"(xcr0_lo), "=d"(xcr0_hi) : "c"(0));
    if ((xcr0_lo & 0x6) != 0x6)
        return 0;
    if (!__get_cpuid_count(7, 0, &a, &b, &c, &d))
        return 0;
    const unsigned avx2 = 1u << 5, bmi2 = 1u << 8;
    if ((b & (avx2 | bmi2)) != (avx2 | bmi2))
        return 0;
#if ULMO_B3_AVX512
    const unsigned avx512f_vl = (1u << 16) | (1u << 31);
    if ((b & avx512f_vl) != avx512f_vl || (xcr0_lo & 0xe0) != 0xe0)
        return 0;
#endif
    return 1;
}

__attribute__((visibility("default"), target("arch=x86-64"))) const blake3_plugin_api *ulmo_blake3_api_v1(void)
{
    return cpu_can_run_this_build() ? &ulmo_api : NULL;
}
