// Miner threads, their statistics and the sensors thread.
#pragma once
#include <atomic>
#include <cstdint>
#include <mutex>
#include <string>

struct alignas(64) miner_stats {
    std::atomic<double> rolling_hashrate;   // H/s over the last rolling interval (the report writes it)
    std::atomic<uint64_t> hash_count;       // hashes since start (atomic increments by the miner)
};
extern miner_stats *thread_stats;    // n records, allocated by main
extern double *thread_hashrates;     // n doubles (XelisV3 scan rates), under thread_hashrates_lock
extern std::mutex thread_hashrates_lock;

// Dynamic thread scaling (XELIS mode). Set up by start-up before the miners
// start; each flag byte (1: the slot may mine) and the count change only
// under scaling_lock, with atomic exchanges and increments; the miners read
// their flag without the lock.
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

void *miner_thread(void *arg);
void *sensors_thread(void *arg) noexcept;

// Placement (CPU choice, binding, priority) of miner thread i.
#include <vector>
int placement_cpu_non_numa(int x, int cpus, int slots_total);
int placement_cpu_numa(int x, int cpus, int slots_total, const std::vector<std::vector<int>> &node_cpus);
// GPU build: the CPU of control thread i of n, on the last ceil(n / 8) CPUs
// (at most all of them), reserved for feeding the GPUs.
int placement_cpu_gpu(int i, int n, int cpus);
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

// Rolling hash-rate report. Called by the user stratum thread, the work I/O
// thread and miner thread 0; acts at most once every 30 seconds (a caller that
// meets another one inside the report returns at once): rates, scaling step,
// status line, rewards query.
void update_rolling_hashrate(int thread_count);

// Resume points. A miner restarted on a job it has already hashed (handed
// back after a reconnect or at the end of a dev-fee period, or woken by the
// time-limit clock) goes on where it stopped, so no nonce of a job is hashed
// twice. A job is named by the connection it came on and everything that
// decides its hashes: the Hoohash job id, header, target and start nonce;
// the XELIS job id, miner work and target; and its side. A new session's
// work always counts as new.
#include "work.h"
struct job_key {
    char hoo_job_id[sizeof work{}.hoo_job_id];
    uint8_t hoo_header[sizeof work{}.hoo_header];
    size_t hoo_header_len;
    uint8_t hoo_target[32];
    uint64_t hoo_start_nonce;
    bool has_job_id;
    std::string job_id;
    uint8_t miner_work[miner_work_bytes];
    uint32_t target[8];
    int type;
    uint64_t session;
};
void job_key_set(job_key *k, const work &w);
bool job_key_matches(const job_key &k, const work &w);

// The last jobs one miner thread hashed, each with the first nonce it has
// not hashed yet. Private to its thread; a few slots, so that a job handed
// back after a dev-fee period still finds its place.
struct resume_table {
    static constexpr int slot_count = 4;
    struct slot {
        job_key key;
        uint64_t next;        // the first nonce not hashed yet
        uint64_t last_use;    // 0: empty
    } slots[slot_count];
    uint64_t uses;
};
// The resume point of w's job. A job not in the table takes the slot used
// longest ago, with its resume point set to fresh; *found tells which.
uint64_t &resume_point(resume_table *t, const work &w, uint64_t fresh, bool *found = nullptr);

// Switch mode, one pass on w: thread thr_id hashes w's start nonce + thr_id,
// stepping by opt_cpu_threads, from its resume point on w's job, until its
// restart flag is raised; a share goes to the work I/O thread.
struct thread_info;
void hoohash_switch_pass(int thr_id, thread_info *mythr, work *w, resume_table *resume);

// Hoohash per-job context from a work copy (matrix built), and the share test
// on a 32-byte result against the big-endian target.
struct hoohash_ctx;
void hoohash_ctx_fill(hoohash_ctx *ctx, const work *w);
bool hoohash_share_found(const uint8_t out[32], const uint8_t target[32]);
// --time-limit of limit_s seconds, counted from first_work_time (seconds on the
// steady clock): has it been reached at now?
bool time_limit_reached(double first_work_time, int limit_s, double now);
// The same with an explicit time of day in seconds; true when it ticked.
bool update_rolling_hashrate_at(double now, int thread_count);
void rolling_report_reset();                     // back to "no call yet" (tests)
// The status line's text for a total rate and the three sensor readings.
std::string rolling_status_line(double total_hs, double cpu_mhz, double temp_c, double power_w);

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

// Rewards query to the --rpc-url service (opt_rpc_url) for user_wallet and
// user_worker; logs its summary or its error. Runs in the caller's thread.
void rewards_query();
void rewards_reset();                            // forget every counted block
// Block hashes remembered at most (the oldest are forgotten first): many times
// the 400 blocks one query asks for, so a block a reply can still name is
// never counted twice.
constexpr size_t rewards_seen_max = 4096;
size_t rewards_seen_count();
// "%llds", "%lldm" or "%lldh" for an age in milliseconds (negative: 0).
std::string rewards_age_text(long long age_ms);
// Where the own resolver would send the query: host and port of the URL, and
// whether the host is a name to resolve (false for IP literals and for URLs
// that give no usable host).
struct rewards_target { std::string host; int port; bool needs_dns; };
rewards_target rewards_resolve_target(const char *url);

// Sensor readings for the status line: -1 when unknown; the sensors thread
// writes the three together under sensors_lock, the report copies them under it.
extern std::mutex sensors_lock;
extern double sensor_temp_c;     // degrees Celsius
extern double sensor_cpu_mhz;    // MHz
extern double sensor_power_w;    // watts

// One sensors pass's readers (through platform_path). The load estimate keeps
// the /proc/stat sums of the previous pass.
struct cpu_load_sample { long long total, busy; bool valid; };
double sensors_read_temperature();
double sensors_read_cpu_mhz();
double sensors_read_power(cpu_load_sample *prev);
double sensors_estimate_power(cpu_load_sample *prev);
void sensors_pass(cpu_load_sample *prev);       // reads all three and publishes them
double sensors_powercap_watts(unsigned long long e1, unsigned long long e2, double seconds);
double sensors_msr_watts(unsigned unit_exponent, uint64_t e1, uint64_t e2, double seconds);
// The clock (monotonic seconds) and the wait between two counter samples;
// nullptr restores the real ones. Tests step a fake counter in the wait.
using sensors_clock_fn = double (*)();
using sensors_wait_fn = void (*)(int ms);
void sensors_set_sampling(sensors_clock_fn clock, sensors_wait_fn wait);
