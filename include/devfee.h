// Dev-fee mining.
#pragma once
#include <atomic>

extern char devfee_user[256];
void build_devfee_user();
void *devfee_stratum_thread_hoo(void *arg);
void *devfee_stratum_thread_xel(void *arg);
bool start_devfee_scheduler();

#include <cstdint>
#include <mutex>
#include "work.h"
struct thread_info;

// A dev-fee window or switch is active: shares and rebuilds go to devfee_ctx.
extern std::atomic<bool> devfee_active;
extern std::mutex devfee_window_lock;
extern bool devfee_window_active;             // XELIS window in force; under devfee_window_lock

// Dev-fee accounting: user-side share results, counted by share_result (every
// Hoohash result, each accepted XELIS share); atomic increments, read anywhere.
extern std::atomic<uint64_t> devfee_user_shares;

// Hoohash nonce split: the two job copies, each under its own lock (user first,
// never both at once), and the process-wide attempt counts.
extern work nonce_user_job;
extern std::mutex nonce_user_job_lock;
extern work nonce_devfee_job;
extern bool nonce_devfee_job_valid;
// Raised under nonce_devfee_job_lock whenever the dev-fee job or its valid
// flag changes: a miner takes the new dev-fee job at its next cycle, without
// a restart.
extern std::atomic<uint64_t> nonce_devfee_job_gen;
extern std::mutex nonce_devfee_job_lock;
extern std::atomic<uint64_t> nonce_user_count;
extern std::atomic<uint64_t> nonce_devfee_count;

bool nonce_split_devfee_on(bool currently_on);     // the 1.504 % / 1.488 % hysteresis
void nonce_split_use_job(const work *w);          // seeds the user job when none is there (benchmark)

// Where one miner thread stands in the nonce split of its user job, kept by
// the thread across its passes. A pass on the same user job goes on from
// here, so a restart never hashes a nonce twice; a pass on another job
// starts its cycles afresh. Starts zeroed.
#include "miner.h"
struct split_cursor {
    bool valid;
    job_key job;           // the user job
    uint64_t base;         // first nonce of the cycle in hand
    bool begun;            // the cycle's split is fixed
    bool with_fee;         // it has a dev-fee part
    bool fee_first;        // it hashes its dev-fee part first
    uint64_t user_next;    // its first user nonce not hashed yet
    uint64_t fee_next;     // its first dev-fee nonce not hashed yet
};
// One pass: both jobs copied, cycles hashed from *at until the restart flag.
void nonce_split_pass(int thr_id, thread_info *mythr, split_cursor *at);

// Share accounting of the dev fee: user and dev-fee share results counted by
// share_result, and time credits of the switch-mode period limit. Plain
// counters, read by the switch decision.
extern std::atomic<uint64_t> devfee_shares;
extern uint64_t devfee_time_credits;
// Switch mode: the start of the current period (seconds, 0 = never), set when
// a period starts and kept after it ends; the 30-minute limit reads it.
#include <ctime>
extern std::atomic<time_t> devfee_switch_time;
// Caller holds shared_work_lock: shared_work becomes a copy of devfee_ctx->work.
void load_devfee_work();
// Takes shared_work_lock itself: shared_work zeroed with type DEVFEE, no
// published work, every miner restarted; they idle until a dev-fee job comes.
void idle_shared_work();
// The dev-fee connection closed: dev-fee work of it in shared_work can no
// longer be submitted, so while a period or window is in force the miners
// idle until the next connection's job. Takes shared_work_lock itself.
void devfee_forget_connection_work();
// The 30-minute limit of a switch-mode period, one pass of the dev-fee stratum
// thread at time now: a time credit and a switch check; true when it acted.
bool devfee_period_limit_step(time_t now);
void devfee_switch_set_clock(time_t (*clock)());   // tests; nullptr: time()
// A fail-over moved the user's pool while --same-stratum is set: the dev-fee
// stratum thread follows it.
extern std::atomic<bool> devfee_follow_flip;
// Switch-mode decision after each Hoohash share result or sent share.
void devfee_switch_check();

// Hoosat dev-fee user and pool selection (devfee_pool.cpp).
#include <string>
#include <vector>
// "url" split at "://" and the next ':' into host (256 bytes) and port (strtol
// of at most 7 characters up to '/'); 0, or -1 with port untouched.
int split_url_host_port(const char *url, char host[256], int *port);
// The candidate list download keeps at most this much: more is not a list.
constexpr size_t devfee_list_max_bytes = 1 << 20;
// The candidate lines of a downloaded list: blanks before a line, empty
// lines and "#" comments dropped.
std::vector<std::string> devfee_parse_candidates(const std::string &body);
// Milliseconds of one TCP connect to host:port (IPv4 only); -1 when it fails
// or takes longer than limit_ms (and never longer than 5 s).
int devfee_measure_latency(const char *host, int port, int limit_ms = 5000);
// The dev-fee pool URL to use, or empty when the list gave no good candidate
// (the caller then uses devfee_fallback_pool_url). Borrows devfee_ctx. Tries
// at most the list's first 16 candidates, 3 s each, and takes at most 20 s in
// all (less when devfee_ctx->deadline_ms comes sooner).
std::string select_devfee_pool();
// The list URL and the fall-back pool URL: the build settings, unless a test
// replaced them.
std::string devfee_list_url();
std::string devfee_fallback_pool_url();
// Tests: endpoints on 127.0.0.1 and the CA file that signs the list server's
// certificate; empty or nullptr restores the built-in values.
void devfee_set_endpoints(const char *list_url, const char *pool_url, const char *ca_file);

// Hoohash dev-fee stratum thread (devfee_hoo.cpp). devfee_switch_time: start
// of the current switch-mode period (seconds, 0 = never), set by the switch
// decision, read by the thread's 30-minute limit. devfee_last_job_id: the
// dev-fee job last put into shared_work in switch mode (this thread only).
#include <ctime>
extern std::atomic<time_t> devfee_switch_time;
extern char devfee_last_job_id[64];

// ---- XELIS dev fee: hourly windows on the built-in XELIS dev-fee pool ----
#include <ctime>
#include <string>

constexpr double devfee_xel_fee_percent = 1.25;   // as announced: one 41-49 s window per hour

// The XELIS dev-fee pool: the built-in one ("stratum+tcps://" host ":" port,
// build settings) unless a test named another; and the dev-fee
// user "xel:" + wallet + ".DevFee".
std::string devfee_xel_pool_url();
std::string devfee_xel_user();
// Tests: points the dev-fee pool at a local fake; nullptr restores the built-in one.
void devfee_xel_set_pool_url(const char *url);
// Seconds between keep-alive lines on the dev-fee connection (120; tests shorten it).
extern std::atomic<int> devfee_keepalive_seconds;
// Caller holds shared_work_lock: rebuilds devfee_ctx->work from the pool's
// current job and, when that gave a job, makes shared_work a dev-fee copy of
// it (type DEVFEE, shared_work_time = now). False: no job to mine.
bool devfee_xel_load_job_locked(time_t now);

// Window scheduler (devfee_window.cpp). A window is placed by the wall clock
// (somewhere in a local hour) and timed on the monotonic clock, so a clock
// change never stretches, repeats or stops the windows.
struct devfee_clock {
    int64_t wall;   // seconds since the epoch
    int64_t mono;   // seconds on CLOCK_BOOTTIME (monotonic, counts a suspend)
};
devfee_clock devfee_clock_now();
void devfee_window_set_clock(devfee_clock (*clock)());   // tests; nullptr: the real clocks

// The next or current window; written and read by the scheduler thread only.
extern int64_t devfee_window_start, devfee_window_end;             // wall clock
extern int64_t devfee_window_mono_start, devfee_window_mono_end;   // the same instants, monotonic
extern bool devfee_solo_test;                                      // DEVFEE_SOLO_TEST=1: a window 90 s on
extern std::atomic<bool> devfee_scheduler_started;

// True when a DEVFEE_SOLO_TEST value asks for test timing (read as strtol does).
bool devfee_solo_test_requested(const char *value);
void devfee_window_seed(uint32_t seed);   // the calling thread's random state (tests)
// Draws devfee_window_start / end from the wall time now: later in this hour
// when the drawn start is still ahead, else in the next hour.
void schedule_devfee_window(int64_t now);
void devfee_window_draw(const devfee_clock &now);        // the first window
void devfee_window_draw_next(const devfee_clock &now);   // after a window was taken, skipped or missed

enum class devfee_window_step { wait, enter, leave, missed };
devfee_window_step devfee_window_due(bool in_window, const devfee_clock &now);
// One poll of the scheduler: enters, keeps or leaves the window.
void devfee_scheduler_poll(const devfee_clock &now);
void *devfee_scheduler_thread(void *arg);
void devfee_scheduler_stop();   // tests: ends the scheduler thread and waits for it
