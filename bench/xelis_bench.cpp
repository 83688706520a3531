// XelisV3 speed: hashes per second of every build this CPU runs, as the scan
// computes them (xelisv3_lanes at once), on one thread and on one thread per
// CPU; one hash at a time for comparison; the three stages of one hash; and
// the wide division of the mix, its exact-estimate fast path against the full
// 128-bit division.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <cstring>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "platform.h"
#include "thread_stage.h"
#include "xelis.h"

namespace {
using u128 = unsigned __int128;

struct stage_holder {
    thread_stage *st = thread_stage_heap_alloc();
    ~stage_holder() { thread_stage_heap_free(st); }
};

// The scan's unit of work: xelisv3_lanes consecutive nonces at once. With
// several benchmark threads each has its own scratch area; items/s is the sum.
void scan_rate(benchmark::State &state, const xelisv3_build *b)
{
    stage_holder s;
    uint8_t in[xelisv3_lanes * 112] = {}, out[xelisv3_lanes * 32];
    uint32_t nonce = static_cast<uint32_t>(state.thread_index()) << 24;
    for (auto _ : state) {
        for (int l = 0; l < xelisv3_lanes; l++, nonce++)
            memcpy(in + 112 * l + 40, &nonce, 4);
        b->hash_lanes(in, out, s.st->scratchpad);
        benchmark::DoNotOptimize(out);
    }
    state.SetItemsProcessed(state.iterations() * xelisv3_lanes);   // items/s = hashes/s
}

void hash_rate(benchmark::State &state, const xelisv3_build *b)
{
    stage_holder s;
    uint8_t in[112] = {}, out[32];
    uint32_t nonce = 0;
    for (auto _ : state) {
        memcpy(in + 40, &nonce, 4);
        nonce++;
        b->hash(in, out, s.st->scratchpad);
        benchmark::DoNotOptimize(out);
    }
    state.SetItemsProcessed(state.iterations());   // items/s = hashes/s
}

// The three stages of one hash alone, for the build this CPU would be given.
void stages(benchmark::State &state, int stage)
{
    const xelisv3_build *b = xelisv3_choose_build();
    stage_holder s;
    uint8_t in[112] = {}, out[32];
    b->hash(in, out, s.st->scratchpad);   // bind BLAKE3, warm the pad
    for (auto _ : state) {
        if (stage == 0)
            b->fill(in, s.st->scratchpad);
        else if (stage == 1)
            b->mix(s.st->scratchpad);   // keeps mixing its own output: same work per call
        else
            b->hash(in, out, s.st->scratchpad);
        benchmark::ClobberMemory();
    }
    state.SetLabel(b->name);
}

struct wide_operands {
    std::vector<uint64_t> nhi, nlo, dhi, dlo;
};

// Divisors whose high word is at least 2^32 (fast path) or below it (full division).
wide_operands make_operands(bool small_high)
{
    std::mt19937_64 rng(3);
    wide_operands o;
    for (int i = 0; i < 4096; i++) {
        uint64_t dh = small_high ? 1 + rng() % 0xFFFFFFFF : rng() | (1ull << 32);
        o.dhi.push_back(dh);
        o.dlo.push_back(rng());
        o.nhi.push_back(dh + rng() % (~0ull - dh));
        o.nlo.push_back(rng());
    }
    return o;
}

void wide_division_helper(benchmark::State &state)
{
    const xelisv3_build *b = xelisv3_choose_build();
    wide_operands o = make_operands(state.range(0) != 0);
    size_t i = 0;
    for (auto _ : state) {
        uint64_t n[2] = {o.nlo[i], o.nhi[i]};
        benchmark::DoNotOptimize(b->udivmod128(n, o.dlo[i], o.dhi[i]));
        i = (i + 1) & 4095;
    }
    state.SetLabel(state.range(0) ? "high word < 2^32: full division" : "high word >= 2^32: estimate + one correction");
}

void wide_division_full(benchmark::State &state)
{
    wide_operands o = make_operands(state.range(0) != 0);
    size_t i = 0;
    for (auto _ : state) {
        u128 n = (u128(o.nhi[i]) << 64) | o.nlo[i], d = (u128(o.dhi[i]) << 64) | o.dlo[i];
        benchmark::DoNotOptimize(static_cast<uint64_t>(n / d));
        benchmark::DoNotOptimize(static_cast<uint64_t>(n % d));
        i = (i + 1) & 4095;
    }
    state.SetLabel("unsigned __int128 / and %");
}

int register_all()
{
    const int cpus = static_cast<int>(std::max(1u, std::thread::hardware_concurrency()));
    for (const xelisv3_build &b : xelisv3_builds) {
        if (!cpu_has(b.needs))
            continue;
        auto *bm = benchmark::RegisterBenchmark((std::string("xelisv3_hash/") + b.name).c_str(), scan_rate, &b)
                       ->Unit(benchmark::kMicrosecond)
                       ->UseRealTime()
                       ->Threads(1);
        if (cpus > 1)
            bm->Threads(cpus);
        benchmark::RegisterBenchmark((std::string("xelisv3_hash_one/") + b.name).c_str(), hash_rate, &b)
            ->Unit(benchmark::kMicrosecond);
    }
    const char *stage_names[] = {"fill", "mix", "hash"};
    for (int s = 0; s < 3; s++)
        benchmark::RegisterBenchmark((std::string("xelisv3_stage/") + stage_names[s]).c_str(), stages, s)
            ->Unit(benchmark::kMicrosecond);
    benchmark::RegisterBenchmark("xelisv3_wide_division/helper", wide_division_helper)->Arg(0)->Arg(1);
    benchmark::RegisterBenchmark("xelisv3_wide_division/int128", wide_division_full)->Arg(0)->Arg(1);
    return 0;
}
const int registered = register_all();
}  // namespace
