// Miner threads. Each thread places itself, takes its scratch memory, then
// loops until shutting_down: waits while its slot is inactive, takes work the
// way the mode asks, and hashes until its restart flag is raised. A miner
// never talks to a pool: a found share is a copy of the work handed to the
// work I/O thread. Locks are held only for a copy, never while hashing.
#include <atomic>
#include <chrono>
#include <cmath>
#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <pthread.h>
#include <sys/time.h>
#include <thread>
#include <unistd.h>

#include "app_hooks.h"
#include "hashrate.h"
#include "hoohash_scan.h"
#include "job_resume.h"
#include "log.h"
#include "miner.h"
#include "miner_pass.h"
#include "net_hooks.h"
#include "network_ops.h"
#include "options.h"
#include "placement.h"
#include "scaling.h"
#include "shell.h"
#include "stratum_ctx.h"
#include "thread_info.h"
#include "thread_stage.h"
#include "thread_stage_mem.h"
#include "timing.h"
#include "workio.h"
#include "xelis.h"
#include "xelis_node.h"

bool time_limit_reached(double first_work_time, int limit_s, double now)
{
    return now - first_work_time >= limit_s;
}

namespace {

bool restart_requested(int thr_id)
{
    return restart_flags[thr_id].flag.load(std::memory_order_relaxed) != 0;
}

void clear_restart(int thr_id)
{
    restart_flags[thr_id].flag.store(0, std::memory_order_relaxed);
}

// --benchmark: a fixed synthetic job with an unreachable target; nothing is
// submitted. A clock raises every restart flag once a second so that each
// miner re-checks the time limit without any test in the hash loops.
work benchmark_work;
std::once_flag benchmark_once;
double benchmark_start;   // mono_seconds() of thread 0's first pass

void build_benchmark_work()
{
    work &w = benchmark_work;
    for (int i = 0; i < 40; i++)
        w.hoo_header[i] = static_cast<uint8_t>(0x5a ^ (i * 37));
    w.hoo_header_len = 40;
    snprintf(w.hoo_job_id, sizeof w.hoo_job_id, "benchmark");
    w.hoo_start_nonce = 0x1000;
    for (size_t i = 0; i < miner_work_bytes; i++)
        w.miner_work[i] = static_cast<uint8_t>(i * 13 + 7);
    memset(w.miner_work + 40, 0, 8);
    w.miner_work_len = miner_work_bytes;
    w.nonce_offset = miner_work_nonce_offset;
    w.data[0] = 1;
    // hoo_target and target stay zero: no hash is below zero.
    std::thread([] {
        while (sleep_unless_stopping(1))
            restart_all_miners();
    }).detach();
}

uint64_t total_hash_count()
{
    uint64_t sum = 0;
    for (int i = 0; i < opt_cpu_threads; i++)
        sum += thread_stats[i].hash_count.load(std::memory_order_relaxed);
    return sum;
}

// The clock and thread 0's pass may both find the limit reached: one reports,
// and the stop's second caller waits for the first.
std::atomic<bool> time_limit_reported{false};

[[noreturn]] void report_time_limit()
{
    if (time_limit_reported.exchange(true))
        cleanup_and_exit(0);
    if (opt_benchmark) {
        double secs = mono_seconds() - benchmark_start;
        double rate = secs > 0 ? static_cast<double>(total_hash_count()) / secs : 0;
        char text[32];
        format_hashrate(rate, text);
        log_message(LOG_NOTICE, "Benchmark: %s", text);
        fprintf(stderr, "%llu\n", static_cast<unsigned long long>(rate));
        fflush(stderr);
    } else {
        log_message(LOG_NOTICE, "Mining timeout of %ds reached, exiting...", opt_time_limit);
    }
    cleanup_and_exit(0);
}

// --time-limit: when the limit falls due the clock stops the process itself,
// whatever the miners are doing: hashing a job that does not change, or
// waiting for work from a pool or node that has gone away.
void start_time_limit_clock(double first_work_time)
{
    std::thread([first_work_time] {
        double due = first_work_time + opt_time_limit;
        std::this_thread::sleep_for(std::chrono::duration<double>(due - mono_seconds()));
        if (!shutting_down.load(std::memory_order_relaxed))
            report_time_limit();
    }).detach();
}

// GPU build: the sibling hashes on its GPUs, which this program does not
// drive, so its control thread's scan hashes nothing. It waits up to 100 ms
// (less when its work is replaced) before the pass ends, so that the pass
// loop does not keep a CPU and shared_work_lock busy for nothing.
int gpu_scan_nonces_stub(int thr_id, work *, uint32_t, uint64_t *hashes_done, thread_stage *)
{
    *hashes_done = 0;
    sleep_unless_stopping_ms(100, 10, [thr_id] { return restart_requested(thr_id); });
    return 0;
}

}  // namespace

// Returns false when the thread must end (not a XelisV3 run). Waits for a
// restart while the work holds no XELIS job.
bool miner_hash_xelis(miner_state &ms, uint32_t max_nonce)
{
    if (ms.wk.miner_work_len != miner_work_bytes) {   // no job yet, or idled for a dev-fee job
        miner_wait_for_restart(ms.thr_id, miner_idle_wait_ms);
        return true;
    }
    if (opt_algo != ALGO_XELISV3)
        return false;
    xelisv3_scan_nonces_fn scan = xelisv3_scan_fn.load(std::memory_order_acquire);
    if (!scan) {
        xelisv3_dispatch_init();
        scan = xelisv3_scan_fn.load(std::memory_order_acquire);
    }
    // The scan draws a random start unless told where this thread stopped
    // on the same work; it hashes consecutive 32-bit nonces from there.
    bool found;
    uint64_t &next = resume_point(&ms.resume, ms.wk, 0, &found);
    xelisv3_set_start(found, static_cast<uint32_t>(next));
    double t0 = mono_seconds();
    uint64_t done = 0;
    scan(ms.thr_id, &ms.wk, max_nonce, &done, ms.stage);
    next = static_cast<uint32_t>(xelisv3_last_start() + done);
    double secs = mono_seconds() - t0;
    if (secs <= 0)
        return true;
    double rate = static_cast<double>(done) / secs;
    std::lock_guard<std::mutex> guard(thread_hashrates_lock);
    double &slot = thread_hashrates[ms.thr_id];
    slot = slot == 0.0 ? rate : 0.95 * slot + 0.05 * rate;
    return true;
}

namespace {

// Inactive slot (dynamic scaling): false when the thread must end.
bool wait_while_inactive(int thr_id)
{
    while (!is_thread_active(thr_id))
        if (!sleep_unless_stopping(1))
            return false;
    return true;
}

// The restart flag is cleared under the lock before the copy: a producer
// writes shared_work under the lock and raises the flags after it, so a flag
// raised for work this copy does not hold stays raised. Cleared after the copy,
// it could be lost, leaving the miner on the cleared work of a lost connection.
void copy_shared_work(miner_state &ms, int type)
{
    {
        std::lock_guard<std::mutex> guard(shared_work_lock);
        clear_restart(ms.thr_id);
        ms.wk = shared_work;
    }
    if (type >= 0)
        ms.wk.type = type;
}

// Work with a stratum connection: copy shared_work when asked or when the
// job changed, spread the start nonces, rebuild when the range is used up.
// The comparisons take shared_work_lock too: once a pass, never per nonce.
uint32_t take_stratum_work(miner_state &ms)
{
    const int n = opt_cpu_threads;
    bool copied = false;
    {
        std::lock_guard<std::mutex> guard(shared_work_lock);
        bool changed = memcmp(ms.wk.data, shared_work.data, 76) != 0 || (ms.wk.job_id.empty() && !shared_work.job_id.empty());
        if (restart_requested(ms.thr_id) || changed) {
            clear_restart(ms.thr_id);   // before the copy, as in copy_shared_work
            ms.wk = shared_work;
            copied = true;
        }
    }
    if (copied) {
        uint32_t d = ms.wk.data[19];
        uint32_t per = ms.end_nonce > d ? (ms.end_nonce - d) / static_cast<uint32_t>(n) : 0;
        if (per < 1)
            per = 1;
        uint32_t start = d + per * static_cast<uint32_t>(ms.thr_id);
        if (per >= 2)
            start += static_cast<uint32_t>(rand()) % per;
        ms.wk.data[19] = start;
    }
    uint32_t start = ms.wk.data[19];
    if (start >= ms.end_nonce) {
        std::lock_guard<std::mutex> guard(shared_work_lock);
        if (memcmp(ms.wk.data, shared_work.data, 76) == 0)
            build_work_from_job(stratum_of_side(net_hook.fee_mining() ? DEVFEE : USER), &shared_work);
    }
    return start;
}

}  // namespace

// XELIS solo: false ends the pass (nothing to hash yet).
bool miner_take_solo_work(miner_state &ms)
{
    const int n = opt_cpu_threads;
    if (net_hook.fee_mining()) {
        if (!stratum_has_job(stratum_of_side(DEVFEE))) {
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
            log_message(LOG_WARNING, "NO ACTIVE DF JOB");
            return false;
        }
        copy_shared_work(ms, DEVFEE);
        return true;
    }
    // The flag is cleared before the work is read: work published after it
    // raises the flag again and ends the wait or the scan, where clearing
    // after the copy would lose it.
    clear_restart(ms.thr_id);
    if (!xelis_ws_work_ready()) {
        if (ms.thr_id == 0)
            log_message(LOG_INFO, "XELIS WS: Waiting for work from node...");
        miner_wait_for_restart(ms.thr_id, miner_idle_wait_ms);
        return false;
    }
    if (!xelis_ws_get_work(&ms.wk)) {
        log_message(LOG_INFO, "XELIS WS: Waiting for getwork from node...");
        miner_wait_for_restart(ms.thr_id, miner_idle_wait_ms);
        return false;
    }
    ms.wk.type = USER;
    uint32_t per = n >= 0x10000000 ? 1 : 0xfffffffu / static_cast<uint32_t>(n);
    ms.wk.data[19] = per * static_cast<uint32_t>(ms.thr_id) + (per >= 2 ? static_cast<uint32_t>(rand()) % per : 0);
    // Solo mode has no stratum thread: the report rides on thread 0's passes
    // (every new block restarts them).
    if (ms.thr_id == 0)
        update_rolling_hashrate(n);
    return true;
}

namespace {

// Without a stratum connection (solo, or --no-stratum): take what the node
// client or the dev-fee window published.
void take_published_work(miner_state &ms)
{
    if (net_hook.fee_mining()) {
        // Nothing is taken, and the raised flag stays up: a pause keeps the
        // passes from looping.
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        return;
    }
    bool copied = false;
    {
        std::lock_guard<std::mutex> guard(published_work_lock);
        if (published_work_ready.load(std::memory_order_relaxed)) {
            std::lock_guard<std::mutex> work_guard(shared_work_lock);
            ms.wk = shared_work;
            ms.wk.type = USER;
            copied = true;
        }
    }
    if (copied) {
        clear_restart(ms.thr_id);
        if (ms.thr_id == 0)
            update_rolling_hashrate(opt_cpu_threads);
    } else {
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
}

}  // namespace

bool miner_take_pool_work(miner_state &ms)
{
    if (have_stratum)
        take_stratum_work(ms);
    else
        take_published_work(ms);
    return true;
}

void miner_gpu_pass(miner_state &ms, uint32_t max_nonce)
{
    uint64_t done = 0;
    gpu_scan_nonces_stub(ms.thr_id, &ms.wk, max_nonce, &done, ms.stage);
}

void miner_switch_pass(miner_state &ms)
{
    if (ms.wk.hoo_header_len >= 40)
        hoohash_switch_pass(ms.thr_id, ms.mythr, &ms.wk, &ms.resume);
    else
        miner_wait_for_restart(ms.thr_id, miner_idle_wait_ms);
}

namespace {
// One pass; false ends the thread.
bool miner_pass(miner_state &ms)
{
    const int thr_id = ms.thr_id;
    if (!wait_while_inactive(thr_id))
        return false;

    if (opt_benchmark) {
        std::call_once(benchmark_once, build_benchmark_work);
        if (restart_requested(thr_id) || ms.wk.hoo_header_len == 0) {
            ms.wk = benchmark_work;
            clear_restart(thr_id);
        }
        net_ops->use_benchmark_work(&benchmark_work);
    } else {
        if (!network_testnet && !devfee_stratum_ready.load(std::memory_order_relaxed)) {
            if (thr_id == 0)
                log_message(LOG_WARNING, "Waiting for DevFee stratum conection");
            // In short steps: the miners start as soon as the dev-fee pool answers.
            sleep_unless_stopping_ms(1000, 100, [] { return devfee_stratum_ready.load(std::memory_order_relaxed); });
            return true;
        }
    }

    // The time limit counts from the first pass that takes work, whether or
    // not there is any yet: a pool or node that never sends work (or has gone
    // away) does not hold the run open.
    if (ms.first_work_time == 0) {
        ms.first_work_time = mono_seconds();
        if (thr_id == 0 && opt_benchmark)
            benchmark_start = ms.first_work_time;
        if (thr_id == 0 && opt_time_limit)
            start_time_limit_clock(ms.first_work_time);
    }
    if (!opt_benchmark && !net_ops->take_work(ms))
        return true;

    // Time budget and the time limit.
    double now = mono_seconds();
    const time_t work_time = shared_work_time.load(std::memory_order_relaxed);
    int budget = have_stratum ? 60 : static_cast<int>(work_time + opt_scantime - time(nullptr));
    if (opt_time_limit) {
        if (time_limit_reached(ms.first_work_time, opt_time_limit, now)) {
            if (thr_id == 0)
                report_time_limit();
            sleep_unless_stopping(1);
            return true;
        }
        double left = ms.first_work_time + opt_time_limit - now;
        if (left < budget)
            budget = static_cast<int>(std::ceil(left));
    }
    uint32_t start = ms.wk.data[19];
    uint64_t range = static_cast<uint64_t>(thread_hashrates[thr_id]) * static_cast<uint64_t>(budget > 0 ? budget : 0);
    if (range == 0 && opt_algo == ALGO_XELISV3)
        range = opt_blake3gpu ? (start < ms.end_nonce ? ms.end_nonce - start : 0) : 0xfffff;
    uint32_t max_nonce = static_cast<uint64_t>(start) + range > ms.end_nonce ? ms.end_nonce : static_cast<uint32_t>(start + range);

    return net_ops->hash_pass(ms, max_nonce);
}
}  // namespace

// Switch mode: nonces start + i, stepping by the thread count. The core
// hashes them a batch at a time and the flag is tested before every batch,
// so the first nonce of the batch not begun is where the same job resumes.
namespace {
struct switch_share {
    int thr_id;
    thread_info *mythr;
    work *w;
};

void submit_switch_share(void *arg, uint64_t nonce, const uint8_t hash[32])
{
    auto *s = static_cast<switch_share *>(arg);
    s->w->nonce = nonce;
    memcpy(s->w->pow_hash, hash, 32);
    log_message(LOG_INFO, COL_GREEN "Thread %d found solution with nonce %" PRIu64, s->thr_id, nonce);
    (void)queue_work_submission(s->mythr, s->w);
}
}  // namespace

void hoohash_switch_pass(int thr_id, thread_info *mythr, work *w, resume_table *resume)
{
    static thread_local hoohash_job_ctx job;   // the matrix: once per job, not per restart
    hoohash_job_ctx_use(&job, *w);
    switch_share sink{thr_id, mythr, w};
    hoohash_scan_job scan{&job.ctx, static_cast<uint64_t>(opt_cpu_threads), {&thread_stats[thr_id].hash_count, nullptr},
                          submit_switch_share, &sink};
    uint64_t &next = resume_point(resume, *w, w->hoo_start_nonce + static_cast<uint64_t>(thr_id));
    (void)hoohash_scan(thr_id, scan, &next, 0);
}

void *miner_thread(void *arg)
{
    auto *mythr = static_cast<thread_info *>(arg);
    const int thr_id = mythr->id;
    char name[16];
    snprintf(name, sizeof name, "Miner-%d", thr_id);
    pthread_setname_np(pthread_self(), name);

    miner_bind_thread(thr_id);
    miner_state ms{};
    ms.thr_id = thr_id;
    ms.mythr = mythr;
    gpu_context *gpu = nullptr;
    if (opt_blake3gpu || gpu_mode) {
        gpu = gpu_context_alloc(thr_id);
        if (!gpu) {
            log_message(LOG_ERR, "Failed to allocate GPU batch context - not enough VRAM");
            log_message(LOG_ERR, "Trying passing a lower value to --batch-size");
            cleanup_and_exit(1);
        }
    }
    // GPU mode has no scratch memory, except where the XelisV3 scan needs it.
    if (!gpu_mode || opt_blake3gpu || opt_algo == ALGO_XELISV3) {
        ms.stage = thread_stage_alloc(thr_id);
        if (!ms.stage) {
            log_message(LOG_ERR, "Failed to allocate thread state");
            gpu_context_free(gpu);
            thread_queue_freeze(mythr->queue);
            return nullptr;
        }
    }
    miner_set_priority(thr_id);
    const uint32_t n = static_cast<uint32_t>(opt_cpu_threads);
    ms.end_nonce = (0xffffffffu / n) * static_cast<uint32_t>(thr_id + 1) - 32;

    while (miner_pass(ms) && !shutting_down.load(std::memory_order_relaxed)) {
    }
    gpu_context_free(gpu);
    thread_stage_free(ms.stage);
    thread_queue_freeze(mythr->queue);
    return nullptr;
}
