// Process-wide state through which producers of work and the miner threads
// meet (src/base/shell.cpp). The orderly stop that ends them all is app.h,
// the sleep that wakes when it begins timing.h.
// Threads, lock order and what guards each shared field: concurrency.h.
#pragma once
#include <atomic>
#include <cstdint>
#include <ctime>
#include <mutex>
#include "work.h"

// Set once by the orderly stop; every long-running loop polls it (relaxed).
extern std::atomic<bool> shutting_down;

// One 128-byte slot per miner: 1 asks the thread to drop its current work.
// Producers set it, the miner clears it; relaxed loads in the hash loops.
struct alignas(128) restart_slot { std::atomic<uint8_t> flag; };
extern restart_slot *restart_flags;
void restart_all_miners();                  // raise every miner's flag, wake the waiting ones
// A miner with nothing to hash: sleeps until its flag is raised (new work),
// shutting_down is set or timeout_ms pass; at once when the flag is set.
void miner_wait_for_restart(int thr_id, int timeout_ms);
// How long an idle miner sleeps at most before it looks at its slot again.
constexpr int miner_idle_wait_ms = 1000;

// The current work; guarded by shared_work_lock, copied whole under it.
extern work shared_work;
extern std::mutex shared_work_lock;
// When shared_work was last replaced (0: cleared). Stored with shared_work,
// under shared_work_lock; read without it (miners' time budget): relaxed.
extern std::atomic<time_t> shared_work_time;

extern int cpu_count;                       // configured processors, at least 1
extern bool gpu_build;                      // command name begins with "mervane"
extern bool network_testnet;
extern std::atomic<bool> devfee_stratum_ready;

// Per-miner statistics, n records allocated by main before the miners start:
// each miner adds to its own hash_count, the rolling report writes the rates;
// the share lines and the API read them.
struct alignas(64) miner_stats {
    std::atomic<double> rolling_hashrate;   // H/s over the last rolling interval (the report writes it)
    std::atomic<uint64_t> hash_count;       // hashes since start (atomic increments by the miner)
};
extern miner_stats *thread_stats;

// xorshift64* generator shared by the XelisV3 start nonces and the Hoohash
// start nonces of build_work_from_job. Seeded on first use; updated as one
// relaxed 64-bit value, so simultaneous draws may repeat (threads still differ
// by their offsets).
extern std::atomic<uint64_t> nonce_rng_state;
uint64_t nonce_rng_next();
