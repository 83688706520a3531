// Declarations of one XelisV3 build's entry points; xelisv3_core.cpp defines
// them once per build (suffix = build name), xelisv3_dispatch.cpp tables them.
#pragma once
#include <cstdint>

// Declared incomplete because the prototypes below only take them by pointer, so including this
// header never needs their full definitions.
struct work;
struct thread_stage;

// The extra level lets an argument that is itself a macro, such as BUILD_SUFFIX, expand to the
// build name before ## pastes it; pasting directly would produce names ending in the literal
// token.
#define XELISV3_DECLARE_BUILD(b) XELISV3_DECLARE_BUILD_(b)
// Operand order differs between the division helpers: umod128 takes the low word first, udiv128
// the high word first, and udivmod128 passes the 128-bit dividend as n[0] low, n[1] high.
#define XELISV3_DECLARE_BUILD_(b)                                                                              \
    int xelisv3_scan_nonces_##b(int thr_id, work *w, uint32_t max_nonce, uint64_t *hashes_done,             \
                                thread_stage *st);                                                         \
    void xelisv3_hash_##b(const uint8_t *in, uint8_t *out, uint8_t *scratch);                              \
    void xelisv3_hash_lanes_##b(const uint8_t *in, uint8_t *out, uint8_t *scratch);                        \
    void xelisv3_fill_scratchpad_##b(const uint8_t *in, uint8_t *scratch);                                  \
    void xelisv3_mix_scratchpad_##b(uint8_t *scratch);                                                      \
    uint64_t xelisv3_umod128_##b(uint64_t lo, uint64_t hi, uint64_t d);                                     \
    uint64_t xelisv3_udiv128_##b(uint64_t hi, uint64_t lo, uint64_t d);                                     \
    uint64_t xelisv3_udivmod128_##b(uint64_t n[2], uint64_t dlo, uint64_t dhi);                             \
    uint64_t xelisv3_isqrt_##b(uint64_t n);                                                                 \
    uint64_t xelisv3_mix_op_##b(unsigned op, uint64_t A, uint64_t B, uint64_t M, uint64_t E, uint64_t i,   \
                                uint64_t p, uint64_t m2);                                                   \
    void xelisv3_chacha_block_##b(const uint8_t *key, const uint8_t *nonce, uint32_t counter, int rounds,  \
                                  uint8_t *out);

// X is applied to each of the nine build names in this order; for example, passing
// XELISV3_DECLARE_BUILD declares every build's entry points.
#define XELISV3_FOR_EACH_BUILD(X) \
    X(generic) X(haswell) X(skylake) X(skylake_avx512) X(alderlake) X(zen2) X(zen3) X(zen4) X(zen5)
