// XelisV3: the proof of work of the XELIS network, compiled once per CPU build
// (src/xelis/xelisv3_core.cpp), one build chosen per process from CPUID.
#pragma once
#include <atomic>
#include <cstddef>
#include <cstdint>

#include "cpu_class.h"   // xelisv3_build_name

struct work;
struct thread_stage;

constexpr size_t xelisv3_input_bytes = 112;
constexpr size_t xelisv3_hash_bytes = 32;
constexpr size_t xelisv3_scratch_bytes = 543744;     // 67,968 64-bit words
constexpr size_t xelisv3_scratch_words = xelisv3_scratch_bytes / 8;
// Hashes a scan computes together, each on its own pad, so that one pad's
// L2 load latency hides behind the others' work; the scan's scratch area
// holds this many pads one after the other.
constexpr int xelisv3_lanes = 2;

// The nonce scan a miner thread runs on one work record: hashes consecutive
// nonces from its start (xelisv3_start_nonce: where the thread stopped on
// the same work, else random), xelisv3_lanes at a time, until its restart flag
// or shutting_down is set, hands every hit to the work I/O queue in nonce
// order, and leaves in *hashes_done the number of hashes computed (also counted
// in thread_stats[thr_id].hash_count as each round ends). A round that a stop
// interrupts is dropped and not counted. max_nonce is not used. Always returns 0.
using xelisv3_scan_nonces_fn = int (*)(int thr_id, work *w, uint32_t max_nonce, uint64_t *hashes_done,
                                       thread_stage *st);

// One CPU build: its names, the CPU features its compiler flags use, and its
// entry points. Rows other than the chosen one are used by tests and benchmarks.
struct xelisv3_build {
    const char *name;            // "zen4": function suffix and BLAKE3 plug-in name
    const char *display_name;    // "AMD Zen 4 (Ryzen 7000)"
    uint32_t needs;              // CPU_* bits (platform.h)
    xelisv3_scan_nonces_fn scan;
    // Whole hash: 112 input bytes -> 32 hash bytes in network order; scratch is
    // 64-byte aligned and at least xelisv3_scratch_bytes long.
    void (*hash)(const uint8_t *in, uint8_t *out, uint8_t *scratch);
    // xelisv3_lanes hashes at once, as the scan computes them: inputs of 112
    // bytes one after the other in `in`, hashes of 32 in `out`, and one pad a
    // lane in scratch (xelisv3_lanes x xelisv3_scratch_bytes).
    void (*hash_lanes)(const uint8_t *in, uint8_t *out, uint8_t *scratch);
    void (*fill)(const uint8_t *in, uint8_t *scratch);
    void (*mix)(uint8_t *scratch);
    // Exact 128-bit helpers. umod128: (hi:lo) mod d; udiv128: low 64 bits of
    // (hi:lo) / d; udivmod128: n = {lo, hi} becomes n mod (dhi:dlo), returns
    // the low 64 bits of the quotient (0 and n unchanged for a zero divisor).
    uint64_t (*umod128)(uint64_t lo, uint64_t hi, uint64_t d);
    uint64_t (*udiv128)(uint64_t hi, uint64_t lo, uint64_t d);
    uint64_t (*udivmod128)(uint64_t n[2], uint64_t dlo, uint64_t dhi);
    uint64_t (*isqrt)(uint64_t n);
    // One of the 16 mix operations on its operands (m2: the position after the step).
    uint64_t (*mix_op)(unsigned op, uint64_t A, uint64_t B, uint64_t M, uint64_t E, uint64_t i, uint64_t p,
                       uint64_t m2);
    // One ChaCha block in the IETF layout with 8 or 20 rounds.
    void (*chacha_block)(const uint8_t *key, const uint8_t *nonce, uint32_t counter, int rounds,
                         uint8_t *out);
};
constexpr int xelisv3_build_count = 9;
extern const xelisv3_build xelisv3_builds[xelisv3_build_count];

// The choice, made once by xelisv3_dispatch_init (start-up, --xel, or the first
// miner that finds no scan). Written inside a once-only call, then read only.
extern std::atomic<xelisv3_scan_nonces_fn> xelisv3_scan_fn;   // nullptr until chosen
extern std::atomic<bool> xelisv3_build_selected;
void xelisv3_dispatch_init();
// The build the CPU rule picks for this CPU (through the platform CPUID seam),
// after falling back from builds whose instructions the CPU does not offer.
const xelisv3_build *xelisv3_choose_build();

// The start-nonce generator, nonce_rng_next: shell.h.
// A scan's start: low 32 bits of the next draw plus thr_id x 10,000,000 (mod 2^32),
// or, when the calling thread armed it, the nonce it armed.
uint32_t xelisv3_start_nonce(int thr_id);
// The calling miner thread's next scan starts at nonce (resume set: it has
// hashed the same work up to there), or at a fresh draw. Read once, by the scan.
void xelisv3_set_start(bool resume, uint32_t nonce);
// The start nonce of the calling thread's last scan.
uint32_t xelisv3_last_start();
// A hash that met the target: log it, record the ratios and the nonce in w and
// queue a copy for the work I/O thread. rev_hash: the hash bytes reversed.
void xelisv3_report_find(int thr_id, work *w, uint32_t nonce, const uint32_t rev_hash[8]);
