// Dynamic thread scaling (XELIS mode): which miner slots may mine, and the
// step that adds or removes one slot at each rolling-report tick.
#pragma once
#include <atomic>
#include <cstdint>
#include <mutex>

// Set up by start-up before the miners start; each flag byte (1: the slot may
// mine) and the count change only under scaling_lock, with atomic exchanges
// and increments; the miners read their flag without the lock.
extern int thread_slots_total;
extern bool scaling_enabled;
extern std::atomic<uint8_t> *active_thread_flags;
extern std::atomic<int> active_thread_count;
extern std::mutex scaling_lock;
bool is_thread_active(int id);      // true with scaling off; an id out of range is logged, false
void activate_thread(int id);
void deactivate_thread(int id);
// Brings the active count to target: idle slots from the lowest up, active
// ones from the highest down, never a slot below cpu_count.
void apply_thread_target(int target);
// The cache "xel_scale.cfg" beside the executable (/proc/self/exe through
// platform_path). A symlink, a file of another user or one that does not parse
// is ignored with a warning; a save goes through a new file renamed into place.
bool load_scale_cache(int *threads, double *ma);
bool save_scale_cache(int threads, double ma);

// Dynamic thread scaling step, run by the rolling report in XELIS mode while
// scaling_enabled, with the tick's total rate in H/s.
void dynamic_scaling_step(double total_hs);
// The same at an explicit monotonic time in seconds (tests feed rates and times).
void dynamic_scaling_step_at(double total_hs, long now);
struct scaling_status {
    bool started;
    double best_ma;
    int best_thread_count;
    bool trial_pending;
    int trial_ticks;
    int consecutive_regressions;
    bool scaling_done;
    bool cache_saved;
    double ma;                          // the moving average of the last tick
};
scaling_status scaling_status_now();
void scaling_reset();                   // step state and cache path back to "not run" (tests)
