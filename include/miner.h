// Miner threads, their statistics and the sensors thread.
#pragma once
#include <atomic>
#include <cstdint>
#include <mutex>

struct alignas(64) miner_stats {
    std::atomic<double> rolling_hashrate;   // H/s over the last rolling interval (the report writes it)
    std::atomic<uint64_t> hash_count;       // hashes since start (atomic increments by the miner)
};
extern miner_stats *thread_stats;    // n records, allocated by main
extern double *thread_hashrates;     // n doubles (XelisV3 scan rates), under thread_hashrates_lock
extern std::mutex thread_hashrates_lock;

// Dynamic thread scaling (XELIS mode).
extern int thread_slots_total;
extern bool scaling_enabled;
extern std::atomic<uint8_t> *active_thread_flags;
extern std::atomic<int> active_thread_count;

void *miner_thread(void *arg);
void *sensors_thread(void *arg);

// Placement (CPU choice, binding, priority) of miner thread i.
#include <vector>
int placement_cpu_non_numa(int x, int cpus, int slots_total);
int placement_cpu_numa(int x, int cpus, int slots_total, const std::vector<std::vector<int>> &node_cpus);
int placement_nice_value(int priority, bool benchmark);
void miner_bind_thread(int i);
void miner_set_priority(int i);

struct work;
// Share-to-target ratio of a hash that met its target. Both are eight 32-bit
// words, word 0 least significant. 0.0 with --hide-diff or a zero hash.
double hash_target_ratio(const uint32_t *hash, const uint32_t *target);
// shareratio = hash_target_ratio(hash, w->target), sharediff = shareratio x
// targetdiff (with --show-diff); nothing for a null pointer.
void work_set_target_ratio(work *w, const uint32_t *hash);

// Rolling hash-rate report: acts at most once every 30 seconds.
void update_rolling_hashrate(int thread_count);

// Hoohash per-job context from a work copy (matrix built), and the share test
// on a 32-byte result against the big-endian target.
struct hoohash_ctx;
void hoohash_ctx_fill(hoohash_ctx *ctx, const work *w);
bool hoohash_share_found(const uint8_t out[32], const uint8_t target[32]);
