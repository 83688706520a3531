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

/* Every instruction set the build's flags (cmake/cpu_builds.cmake) let the
 * compiler emit, taken from the compiler's own macros so that the check
 * follows the flags: the compiler may put any of it anywhere in the plug-in.
 * The system instructions the flags also allow (RDRND, CLWB, ...) appear only
 * where code names them, which this code never does. */
enum { W_LEAF1_ECX, W_LEAF7_EBX, W_LEAF7_ECX, W_LEAF7_1_EAX, W_EXT1_ECX };
static const struct { unsigned char word, bit; } build_needs[] = {
    {W_LEAF1_ECX, 19}, {W_LEAF1_ECX, 27}, {W_LEAF1_ECX, 28}, {W_LEAF7_EBX, 5},   /* SSE4.1, OSXSAVE, AVX, AVX2 */
#ifdef __SSE4_2__
    {W_LEAF1_ECX, 20},
#endif
#ifdef __POPCNT__
    {W_LEAF1_ECX, 23},
#endif
#ifdef __MOVBE__
    {W_LEAF1_ECX, 22},
#endif
#ifdef __AES__
    {W_LEAF1_ECX, 25},
#endif
#ifdef __PCLMUL__
    {W_LEAF1_ECX, 1},
#endif
#ifdef __FMA__
    {W_LEAF1_ECX, 12},
#endif
#ifdef __F16C__
    {W_LEAF1_ECX, 29},
#endif
#ifdef __BMI__
    {W_LEAF7_EBX, 3},
#endif
#ifdef __BMI2__
    {W_LEAF7_EBX, 8},
#endif
#ifdef __ADX__
    {W_LEAF7_EBX, 19},
#endif
#ifdef __SHA__
    {W_LEAF7_EBX, 29},
#endif
#ifdef __AVX512F__
    {W_LEAF7_EBX, 16},
#endif
#ifdef __AVX512DQ__
    {W_LEAF7_EBX, 17},
#endif
#ifdef __AVX512IFMA__
    {W_LEAF7_EBX, 21},
#endif
#ifdef __AVX512CD__
    {W_LEAF7_EBX, 28},
#endif
#ifdef __AVX512BW__
    {W_LEAF7_EBX, 30},
#endif
#ifdef __AVX512VL__
    {W_LEAF7_EBX, 31},
#endif
#ifdef __AVX512VBMI__
    {W_LEAF7_ECX, 1},
#endif
#ifdef __AVX512VBMI2__
    {W_LEAF7_ECX, 6},
#endif
#ifdef __GFNI__
    {W_LEAF7_ECX, 8},
#endif
#ifdef __VAES__
    {W_LEAF7_ECX, 9},
#endif
#ifdef __VPCLMULQDQ__
    {W_LEAF7_ECX, 10},
#endif
#ifdef __AVXVNNI__
    {W_LEAF7_1_EAX, 4},
#endif
#ifdef __LZCNT__
    {W_EXT1_ECX, 5},
#endif
};
#ifdef __AVX512F__
#define XCR0_NEEDS 0xe6u   /* YMM, and the opmask and ZMM state of AVX-512 */
#else
#define XCR0_NEEDS 0x6u    /* XMM and YMM state */
#endif

/* Kept to plain x86-64 code: it runs before anything is known about the CPU. */
__attribute__((visibility("default"), target("arch=x86-64"), noinline)) int
ulmo_blake3_cpu_fits(const blake3_plugin_cpu *cpu)
{
    const uint32_t words[] = {cpu->leaf1_ecx, cpu->leaf7_ebx, cpu->leaf7_ecx, cpu->leaf7_1_eax, cpu->ext1_ecx};
    if ((cpu->xcr0 & XCR0_NEEDS) != XCR0_NEEDS)
        return 0;
    for (size_t i = 0; i < sizeof build_needs / sizeof build_needs[0]; i++)
        if (!(words[build_needs[i].word] & (1u << build_needs[i].bit)))
            return 0;
    return 1;
}

/* The real CPU's words; leaves the CPU does not have read as zero. */
__attribute__((target("arch=x86-64"), noinline)) static void read_cpu(blake3_plugin_cpu *cpu)
{
    unsigned a = 0, b = 0, c = 0, d = 0;
    *cpu = (blake3_plugin_cpu){0, 0, 0, 0, 0, 0};
    if (__get_cpuid_count(1, 0, &a, &b, &c, &d))
        cpu->leaf1_ecx = c;
    if (__get_cpuid_count(7, 0, &a, &b, &c, &d)) {
        cpu->leaf7_ebx = b;
        cpu->leaf7_ecx = c;
        if (__get_cpuid_count(7, 1, &a, &b, &c, &d))
            cpu->leaf7_1_eax = a;
    }
    if (__get_cpuid_count(0x80000001u, 0, &a, &b, &c, &d))
        cpu->ext1_ecx = c;
    if (cpu->leaf1_ecx & (1u << 27)) {
        unsigned lo, hi;
        __asm__ volatile("xgetbv" : "=a"(lo), "=d"(hi) : "c"(0));
        cpu->xcr0 = ((uint64_t)hi << 32) | lo;
    }
}

__attribute__((visibility("default"), target("arch=x86-64"))) const blake3_plugin_api *ulmo_blake3_api_v1(void)
{
    blake3_plugin_cpu cpu;
    read_cpu(&cpu);
    return ulmo_blake3_cpu_fits(&cpu) ? &ulmo_api : NULL;
}
