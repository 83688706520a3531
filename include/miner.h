// Miner threads, their statistics and the sensors thread.
#pragma once
#include <atomic>
#include <cstdint>

struct alignas(64) miner_stats {
    std::atomic<uint64_t> hashes;    // hashes done since start
};
extern miner_stats *thread_stats;    // n records, allocated by main
extern double *thread_hashrates;     // n doubles, allocated by main

// Dynamic thread scaling (XELIS mode).
extern int thread_slots_total;
extern bool scaling_enabled;
extern std::atomic<uint8_t> *active_thread_flags;
extern std::atomic<int> active_thread_count;

void *miner_thread(void *arg);
void *sensors_thread(void *arg);
