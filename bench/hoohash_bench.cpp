// Hoohash v110 speed per build this CPU can run: single-thread hashes per
// second of hoohash_pow_hash (items/s), and the per-job matrix generation.
#include <benchmark/benchmark.h>

#include <cstring>
#include <memory>
#include <random>
#include <string>

#include "hoohash.h"
#include "platform.h"

namespace {
std::unique_ptr<hoohash_ctx> job_ctx(const hoohash_build &b)
{
    auto ctx = std::make_unique<hoohash_ctx>();
    std::mt19937_64 rng(7);
    for (auto &byte : ctx->header_hash)
        byte = static_cast<uint8_t>(rng());
    ctx->timestamp = 1700000000000ull;
    b.generate_matrix(ctx->header_hash, ctx->matrix);
    return ctx;
}

void pow_hash(benchmark::State &state, const hoohash_build *b)
{
    auto ctx = job_ctx(*b);
    uint8_t out[32];
    b->pow_hash(ctx.get(), out);   // binds the BLAKE3 plug-in outside the timing
    uint64_t nonce = 0;
    for (auto _ : state) {
        ctx->nonce = nonce++;
        b->pow_hash(ctx.get(), out);
        benchmark::DoNotOptimize(out);
    }
    state.SetItemsProcessed(static_cast<int64_t>(state.iterations()));
}

void generate_matrix(benchmark::State &state, const hoohash_build *b)
{
    auto ctx = job_ctx(*b);
    for (auto _ : state) {
        ctx->header_hash[0]++;
        b->generate_matrix(ctx->header_hash, ctx->matrix);
        benchmark::ClobberMemory();
    }
}

const bool registered = [] {
    for (const hoohash_build &b : hoohash_builds) {
        if (!cpu_has(b.needs))
            continue;
        benchmark::RegisterBenchmark((std::string("hoohash_pow_hash/") + b.name).c_str(), pow_hash, &b);
        benchmark::RegisterBenchmark((std::string("hoohash_generate_matrix/") + b.name).c_str(), generate_matrix,
                                     &b)
            ->Unit(benchmark::kMicrosecond);
    }
    return true;
}();
}  // namespace
