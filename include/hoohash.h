// Hoohash v110, the Hoosat proof of work, in seven CPU builds that give the
// same bits. The rest of the program calls the four entry functions; they
// forward to the build that hoohash_dispatch_init bound for this CPU.
#pragma once
#include <cstdint>

struct hoohash_ctx {                 // one job stream; owned by one miner thread
    double matrix[64][64];           // from header_hash, made once per job
    uint64_t timestamp;              // hashed little-endian
    uint64_t nonce;                  // the nonce under test, hashed little-endian
    uint8_t target[32];              // the job's share target, for the miner; the hash never reads it
    uint8_t header_hash[32];         // first 32 bytes of the job's header: matrix seed and pre-hash input
};

using hoohash_matrix_fn = void (*)(const uint8_t seed[32], double matrix[64][64]);
using hoohash_heavy_fn = void (*)(const double matrix[64][64], const uint8_t hash[32], uint8_t out[32],
                                  uint64_t nonce);
using hoohash_pow_fn = void (*)(const hoohash_ctx *ctx, uint8_t out[32]);

struct hoohash_share {               // a nonce whose result is below the context's target
    uint64_t nonce;
    uint8_t hash[32];
};
// Hashes the count nonces first, first + step, first + 2 x step, ... of ctx
// (step at least 1, count x step below 2^64; ctx->nonce is not read) and
// writes those whose result is below ctx->target to shares (room for count),
// in nonce order; returns how many. Every nonce is hashed, in full or until
// its count of non-linear steps reaches the cap (all 0xFF, never a share).
// The share rule: the result read from byte 31 down against the target read
// from byte 0 up; only strictly below is a share.
bool hoohash_below_target(const uint8_t hash[32], const uint8_t target[32]);

// A call of this many nonces fills every lane of one walk; callers scan in
// such batches and test their restart flag between them.
constexpr unsigned hoohash_scan_batch = 256;
using hoohash_scan_nonces_fn = unsigned (*)(const hoohash_ctx *ctx, uint64_t first, uint64_t step, unsigned count,
                                            hoohash_share *shares);

// Entry functions. A nonce whose hash needs 176 or more non-linear steps
// gives 32 bytes of 0xFF, which meets no target.
void hoohash_generate_matrix(const uint8_t seed[32], double matrix[64][64]);
void hoohash_precompute_matrix(const uint8_t seed[32], double matrix[64][64]);   // same as generate
void hoohash_heavy_hash(const double matrix[64][64], const uint8_t hash[32], uint8_t out[32], uint64_t nonce);
void hoohash_pow_hash(const hoohash_ctx *ctx, uint8_t out[32]);
unsigned hoohash_scan_nonces(const hoohash_ctx *ctx, uint64_t first, uint64_t step, unsigned count,
                             hoohash_share *shares);

// CPU kinds: 0 generic, 1 skylake, 2 alderlake, 3 zen2, 4 zen3, 5 zen4, 6 zen5.
using hoohash_cpu_kind = int;
constexpr int hoohash_kind_count = 7;
hoohash_cpu_kind hoohash_detect_cpu_kind();          // from the CPU class (cpu_class.h)
const char *hoohash_cpu_kind_name(hoohash_cpu_kind kind);
// Logs "HooHash:  Detected %s" and binds the entry functions. Start-up calls it
// once a Hoohash user name is seen; the entry functions call it themselves on
// first use when start-up did not (runs once per process either way).
void hoohash_dispatch_init();

struct hoohash_build {               // one row per CPU kind, generic first
    const char *name;                // build suffix: "generic", "zen4", ...
    uint32_t needs;                  // CPU_* features its compiler flags allow
    hoohash_matrix_fn generate_matrix, precompute_matrix;
    hoohash_heavy_fn heavy_hash;
    hoohash_pow_fn pow_hash;
    hoohash_scan_nonces_fn scan_nonces;
};
extern const hoohash_build hoohash_builds[hoohash_kind_count];   // indexed by kind
const hoohash_build *hoohash_bound_build();          // nullptr until dispatch has run

#define HOOHASH_DECLARE_BUILD(suffix)                                                                  \
    void hoohash_generate_matrix_##suffix(const uint8_t seed[32], double matrix[64][64]);             \
    void hoohash_precompute_matrix_##suffix(const uint8_t seed[32], double matrix[64][64]);           \
    void hoohash_heavy_hash_##suffix(const double matrix[64][64], const uint8_t hash[32], uint8_t out[32], \
                                     uint64_t nonce);                                                  \
    void hoohash_pow_hash_##suffix(const hoohash_ctx *ctx, uint8_t out[32]);                          \
    unsigned hoohash_scan_nonces_##suffix(const hoohash_ctx *ctx, uint64_t first, uint64_t step,      \
                                          unsigned count, hoohash_share *shares);
HOOHASH_DECLARE_BUILD(generic)
HOOHASH_DECLARE_BUILD(skylake)
HOOHASH_DECLARE_BUILD(alderlake)
HOOHASH_DECLARE_BUILD(zen2)
HOOHASH_DECLARE_BUILD(zen3)
HOOHASH_DECLARE_BUILD(zen4)
HOOHASH_DECLARE_BUILD(zen5)
#undef HOOHASH_DECLARE_BUILD
