// The process-wide state of shell.h: the stop flag, the current work and the
// restart flags through which producers of work and the miner threads meet.
#include "shell.h"

#include <unistd.h>
#include <x86intrin.h>
#include <chrono>
#include <ctime>
#include <condition_variable>

#include "network_ops.h"
#include "options.h"

std::atomic<bool> shutting_down{false};
const network_ops *net_ops;
restart_slot *restart_flags;
work shared_work;
std::mutex shared_work_lock;
int cpu_count = 1;
bool gpu_build;
bool network_testnet;
std::atomic<bool> devfee_stratum_ready{false};
std::atomic<time_t> shared_work_time{0};

namespace {
// Miners without work sleep on this until a producer raises the flags. The
// lock is held only around a wait and a notify; no other lock nests in it.
std::mutex restart_wait_lock;
std::condition_variable restart_wait_cv;
}  // namespace

void restart_all_miners()
{
    if (!restart_flags)
        return;
    for (int i = 0; i < opt_cpu_threads; i++)
        restart_flags[i].flag.store(1, std::memory_order_relaxed);
    // A waiter tests its flag under the lock, so this notify cannot fall
    // between its test and its sleep.
    std::lock_guard<std::mutex> g(restart_wait_lock);
    restart_wait_cv.notify_all();
}

void miner_wait_for_restart(int thr_id, int timeout_ms)
{
    if (!restart_flags)
        return;
    std::unique_lock<std::mutex> g(restart_wait_lock);
    restart_wait_cv.wait_for(g, std::chrono::milliseconds(timeout_ms), [thr_id] {
        return restart_flags[thr_id].flag.load(std::memory_order_relaxed) != 0 ||
               shutting_down.load(std::memory_order_relaxed);
    });
}

miner_stats *thread_stats;
std::atomic<uint64_t> nonce_rng_state;

uint64_t nonce_rng_next()
{
    uint64_t x = nonce_rng_state.load(std::memory_order_relaxed);
    if (x == 0) {
        volatile uint8_t on_stack[8] = {};
        x = (static_cast<uint64_t>(time(nullptr)) << 32) ^ static_cast<uint64_t>(static_cast<int64_t>(getpid())) ^
            reinterpret_cast<uintptr_t>(on_stack) ^ __rdtsc();
        if (x == 0)
            x = 1;
    }
    x ^= x >> 12;
    x ^= x << 25;
    x ^= x >> 27;
    nonce_rng_state.store(x, std::memory_order_relaxed);
    return x * 0x2545F4914F6CDD1Dull;
}
