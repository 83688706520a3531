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

