// Hoohash build choice: the CPU kind from the CPU class, and the
// entry functions that forward to the bound build. The entry pointers are
// bound once (std::call_once) and never change afterwards; miners read them
// with an acquire load, a plain load on x86-64.
#include <atomic>
#include <mutex>

#include "cpu_class.h"
#include "hoohash.h"
#include "log.h"
#include "platform.h"

namespace {
const char *const kind_names[hoohash_kind_count] = {
    "Generic x86-64-v3",
    "Intel Skylake-class (6th-11th gen)",
    "Intel Alder Lake+ (12th gen+)",
    "AMD Zen 2 (Ryzen 3000)",
    "AMD Zen 3 (Ryzen 5000)",
    "AMD Zen 4 (Ryzen 7000)",
    "AMD Zen 5 (Ryzen 9000)",
};

std::once_flag dispatch_once;
std::atomic<const hoohash_build *> bound_build;
// The entry pointers: null until dispatch, then fixed for the life of the process.
std::atomic<hoohash_matrix_fn> hoohash_generate_matrix_fn;
std::atomic<hoohash_matrix_fn> hoohash_precompute_matrix_fn;
std::atomic<hoohash_heavy_fn> hoohash_heavy_hash_fn;
std::atomic<hoohash_pow_fn> hoohash_pow_hash_fn;
std::atomic<hoohash_scan_nonces_fn> hoohash_scan_fn;

void bind_build()
{
    hoohash_cpu_kind kind = hoohash_detect_cpu_kind();
    log_message(LOG_INFO, "HooHash:  Detected %s", hoohash_cpu_kind_name(kind));
    if (kind < 1 || kind >= hoohash_kind_count)
        kind = 0;
    // The kind follows from the CPU model alone; a VM may hide what that model
    // has. Then the next older build of the same line that the CPU can run.
    int chosen = kind;
    while (chosen != 0 && !cpu_has(hoohash_builds[chosen].needs))
        chosen = chosen >= 4 ? chosen - 1 : 0;   // zen5, zen4, zen3, zen2, then generic
    const hoohash_build *b = &hoohash_builds[chosen];
    if (chosen != kind)
        log_message(LOG_WARNING, "HooHash: this CPU lacks instructions of the %s build; using the %s build",
                    hoohash_builds[kind].name, b->name);
    hoohash_generate_matrix_fn.store(b->generate_matrix, std::memory_order_release);
    hoohash_precompute_matrix_fn.store(b->precompute_matrix, std::memory_order_release);
    hoohash_heavy_hash_fn.store(b->heavy_hash, std::memory_order_release);
    hoohash_pow_hash_fn.store(b->pow_hash, std::memory_order_release);
    hoohash_scan_fn.store(b->scan_nonces, std::memory_order_release);
    bound_build.store(b, std::memory_order_release);
}

template <typename Fn> Fn bound(const std::atomic<Fn> &slot)
{
    Fn fn = slot.load(std::memory_order_acquire);
    if (__builtin_expect(fn == nullptr, 0)) {
        hoohash_dispatch_init();
        fn = slot.load(std::memory_order_acquire);
    }
    return fn;
}
}  // namespace

// Each build's flags, and so what it needs, are those of the CPU build of its
// name (cpu_class.h).
#define HOOHASH_ROW(b)                                                                                    \
    {#b, cpu_builds[cpu_build_##b].needs, hoohash_generate_matrix_##b, hoohash_precompute_matrix_##b,    \
     hoohash_heavy_hash_##b, hoohash_pow_hash_##b, hoohash_scan_nonces_##b}
const hoohash_build hoohash_builds[hoohash_kind_count] = {
    HOOHASH_ROW(generic), HOOHASH_ROW(skylake), HOOHASH_ROW(alderlake), HOOHASH_ROW(zen2),
    HOOHASH_ROW(zen3),    HOOHASH_ROW(zen4),    HOOHASH_ROW(zen5),
};
#undef HOOHASH_ROW

// Intel CPUs take the generic build; AMD CPUs before Zen 3 the Zen 2 build.
hoohash_cpu_kind hoohash_detect_cpu_kind()
{
    switch (cpu_classify()) {
    case cpu_class::amd_zen5: return 6;
    case cpu_class::amd_zen4: return 5;
    case cpu_class::amd_zen3: return 4;
    case cpu_class::amd_zen2:
    case cpu_class::amd_other: return 3;
    default: return 0;
    }
}

bool hoohash_below_target(const uint8_t hash[32], const uint8_t target[32])
{
    for (int k = 0; k < 32; k++) {
        uint8_t h = hash[31 - k], t = target[k];
        if (h != t)
            return h < t;
    }
    return false;
}

const char *hoohash_cpu_kind_name(hoohash_cpu_kind kind)
{
    return kind >= 1 && kind < hoohash_kind_count ? kind_names[kind] : kind_names[0];
}

void hoohash_dispatch_init() { std::call_once(dispatch_once, bind_build); }

const hoohash_build *hoohash_bound_build() { return bound_build.load(std::memory_order_acquire); }

void hoohash_generate_matrix(const uint8_t seed[32], double matrix[64][64])
{
    bound(hoohash_generate_matrix_fn)(seed, matrix);
}

void hoohash_precompute_matrix(const uint8_t seed[32], double matrix[64][64])
{
    bound(hoohash_precompute_matrix_fn)(seed, matrix);
}

void hoohash_heavy_hash(const double matrix[64][64], const uint8_t hash[32], uint8_t out[32], uint64_t nonce)
{
    bound(hoohash_heavy_hash_fn)(matrix, hash, out, nonce);
}

void hoohash_pow_hash(const hoohash_ctx *ctx, uint8_t out[32]) { bound(hoohash_pow_hash_fn)(ctx, out); }

unsigned hoohash_scan_nonces(const hoohash_ctx *ctx, uint64_t first, uint64_t step, unsigned count,
                             hoohash_share *shares)
{
    return bound(hoohash_scan_fn)(ctx, first, step, count, shares);
}
