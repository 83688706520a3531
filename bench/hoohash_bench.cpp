// Hoohash v110 speed per build this CPU can run, in hashes per second
// (items/s, counting every nonce hashed): the one-nonce hoohash_pow_hash, the
// many-nonce hoohash_scan_nonces that the miners use, on one thread and on
// one thread per CPU (each thread its own nonces, as the miners run), and the
// per-job matrix generation.
#include <benchmark/benchmark.h>

#include <cstring>
#include <memory>
#include <random>
#include <string>
#include <thread>

#include "hoohash.h"
#include "platform.h"

namespace {
constexpr unsigned scan_batch = hoohash_scan_batch;   // nonces per call, as the miners ask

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

// Each benchmark thread scans its own nonces (stride of the thread count),
// like the switch-mode miners; the target is unreachable, as in --benchmark.
void scan_nonces(benchmark::State &state, const hoohash_build *b)
{
    auto ctx = job_ctx(*b);
    hoohash_share shares[scan_batch];
    const uint64_t step = static_cast<uint64_t>(state.threads());
    uint64_t nonce = static_cast<uint64_t>(state.thread_index());
    b->scan_nonces(ctx.get(), nonce, step, 1, shares);
    for (auto _ : state) {
        benchmark::DoNotOptimize(b->scan_nonces(ctx.get(), nonce, step, scan_batch, shares));
        nonce += step * scan_batch;
    }
    state.SetItemsProcessed(static_cast<int64_t>(state.iterations()) * scan_batch);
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
    const int cpus = static_cast<int>(std::thread::hardware_concurrency());
    for (const hoohash_build &b : hoohash_builds) {
        if (!cpu_has(b.needs))
            continue;
        benchmark::RegisterBenchmark((std::string("hoohash_pow_hash/") + b.name).c_str(), pow_hash, &b);
        auto *scan = benchmark::RegisterBenchmark((std::string("hoohash_scan_nonces/") + b.name).c_str(),
                                                  scan_nonces, &b);
        scan->Threads(1)->UseRealTime();
        if (cpus > 1)
            scan->Threads(cpus);
        benchmark::RegisterBenchmark((std::string("hoohash_generate_matrix/") + b.name).c_str(), generate_matrix,
                                     &b)
            ->Unit(benchmark::kMicrosecond);
    }
    return true;
}();
}  // namespace
