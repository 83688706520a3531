// Hoohash nonce split: every miner hashes the user's job and the dev-fee job
// side by side, 9,850 + 150 nonces of each 10,000-nonce cycle. Process-wide
// counts of all attempts keep the dev-fee share near 1.5 %: its part pauses
// above 1.504 % and resumes below 1.488 %.
#include <atomic>
#include <cinttypes>
#include <cstring>
#include <ctime>
#include <mutex>

#include "devfee_nonce.h"
#include "hoohash_scan.h"
#include "job_resume.h"
#include "log.h"
#include "miner.h"
#include "options.h"
#include "shell.h"
#include "thread_info.h"
#include "workio.h"

work nonce_user_job;
std::mutex nonce_user_job_lock;
work nonce_devfee_job;
bool nonce_devfee_job_valid;
std::atomic<uint64_t> nonce_devfee_job_gen{0};
std::mutex nonce_devfee_job_lock;
std::atomic<uint64_t> nonce_user_count;
std::atomic<uint64_t> nonce_devfee_count;

namespace {
constexpr uint64_t cycle_nonces = 10000;
constexpr uint64_t devfee_part_nonces = 150;
constexpr double pause_above_pct = 1.504;
constexpr double resume_below_pct = 1.488;
std::atomic<time_t> devfee_unavailable_log_time{0};

struct split_job {
    work copy{};
    hoohash_job_ctx ctx;   // the matrix of copy's job
    bool devfee;
};

void submit_share(int thr_id, thread_info *mythr, const split_job &j, uint64_t nonce, const uint8_t out[32])
{
    work share = j.copy;
    share.nonce = nonce;
    memcpy(share.pow_hash, out, 32);
    share.type = j.devfee ? DEVFEE : USER;
    if (j.devfee)
        log_message(LOG_INFO, COL_ORANGE "Thread %d found DEVFEE solution with nonce %" PRIu64, thr_id, nonce);
    else
        log_message(LOG_INFO, COL_GREEN "Thread %d found USER solution with nonce %" PRIu64, thr_id, nonce);
    (void)queue_work_submission(mythr, &share);
}

struct split_share {
    int thr_id;
    thread_info *mythr;
    const split_job *job;
};

void found_share(void *arg, uint64_t nonce, const uint8_t hash[32])
{
    auto *s = static_cast<split_share *>(arg);
    submit_share(s->thr_id, s->mythr, *s->job, nonce, hash);
}

// Hashes *next up to end on one job, *next moving along; false when the
// restart flag stopped it (*next is then the first nonce not hashed).
bool hash_part(int thr_id, thread_info *mythr, split_job &j, uint64_t *next, uint64_t end)
{
    std::atomic<uint64_t> &side_count = j.devfee ? nonce_devfee_count : nonce_user_count;
    std::atomic<uint64_t> *thread_count = j.devfee ? nullptr : &thread_stats[thr_id].hash_count;
    split_share sink{thr_id, mythr, &j};
    hoohash_scan_job scan{&j.ctx.ctx, 1, {thread_count, &side_count}, found_share, &sink};
    if (*next >= end) {
        *next = end;
        return true;
    }
    return hoohash_scan(thr_id, scan, next, end - *next);
}

// The dev-fee job into fee (when it is usable) and its generation.
bool take_devfee_job(split_job &fee, uint64_t *gen)
{
    std::lock_guard<std::mutex> guard(nonce_devfee_job_lock);
    *gen = nonce_devfee_job_gen.load(std::memory_order_relaxed);
    bool valid = nonce_devfee_job_valid && nonce_devfee_job.hoo_header_len >= 40;
    if (valid)
        fee.copy = nonce_devfee_job;
    return valid;
}

// The context of j's copy, its matrix built only when the job changed.
void fill_context(split_job &j)
{
    hoohash_job_ctx_use(&j.ctx, j.copy);
}
}  // namespace

bool nonce_split_devfee_on(bool currently_on)
{
    uint64_t user = nonce_user_count.load(std::memory_order_relaxed);
    uint64_t fee = nonce_devfee_count.load(std::memory_order_relaxed);
    uint64_t total = user + fee;
    double pct = total ? 100.0 * static_cast<double>(fee) / static_cast<double>(total) : 0.0;
    if (pct > pause_above_pct)
        return false;
    if (pct < resume_below_pct)
        return true;
    return currently_on;
}

void nonce_split_use_job(const work *w)
{
    std::lock_guard<std::mutex> guard(nonce_user_job_lock);
    if (nonce_user_job.hoo_header_len < 40)
        nonce_user_job = *w;
}

void nonce_split_pass(int thr_id, thread_info *mythr, split_cursor *cursor)
{
    // Large records (a matrix each): one pair per thread, reused across passes.
    static thread_local split_job user, fee;
    split_cursor &at = *cursor;
    user.devfee = false;
    fee.devfee = true;
    bool have_user;
    {
        std::lock_guard<std::mutex> guard(nonce_user_job_lock);
        have_user = nonce_user_job.hoo_header_len >= 40;
        if (have_user)
            user.copy = nonce_user_job;
    }
    if (!have_user) {
        miner_wait_for_restart(thr_id, miner_idle_wait_ms);   // the user job comes with a restart
        return;
    }
    uint64_t fee_gen;
    bool fee_valid = take_devfee_job(fee, &fee_gen);
    if (!fee_valid) {
        time_t now = time(nullptr), last = devfee_unavailable_log_time.load();
        if (now - last >= 60 && devfee_unavailable_log_time.compare_exchange_strong(last, now))
            log_message(LOG_WARNING, "DevFee job unavailable, mining user only (nonce mode)");
    }
    fill_context(user);
    if (fee_valid)
        fill_context(fee);
    if (!at.valid || !job_key_matches(at.job, user.copy)) {
        at.valid = true;
        job_key_set(&at.job, user.copy);
        at.base = user.copy.hoo_start_nonce + static_cast<uint64_t>(thr_id) * cycle_nonces;
        at.begun = false;
        at.fee_first = thr_id % 2 != 0;
    }
    if (restart_flags[thr_id].flag.load(std::memory_order_relaxed))
        return;

    const uint64_t n = static_cast<uint64_t>(opt_cpu_threads);
    const uint64_t stride = n * cycle_nonces;
    bool fee_on = true;
    for (;;) {
        if (!at.begun) {
            if (nonce_devfee_job_gen.load(std::memory_order_relaxed) != fee_gen) {
                fee_valid = take_devfee_job(fee, &fee_gen);   // a new dev-fee job, or none
                if (fee_valid)
                    fill_context(fee);
            }
            fee_on = nonce_split_devfee_on(fee_on);
            at.with_fee = fee_valid && fee_on;
            at.user_next = at.base;
            at.fee_next = at.base + cycle_nonces - devfee_part_nonces;
            at.begun = true;
        }
        uint64_t user_end = at.base + (at.with_fee ? cycle_nonces - devfee_part_nonces : cycle_nonces);
        uint64_t fee_end = at.base + cycle_nonces;
        // A cycle begun with a dev-fee part whose job is gone hashes its user part only.
        bool with_fee = at.with_fee && fee_valid;
        bool ok;
        if (with_fee && at.fee_first)
            ok = hash_part(thr_id, mythr, fee, &at.fee_next, fee_end) &&
                 hash_part(thr_id, mythr, user, &at.user_next, user_end);
        else
            ok = hash_part(thr_id, mythr, user, &at.user_next, user_end) &&
                 (!with_fee || hash_part(thr_id, mythr, fee, &at.fee_next, fee_end));
        if (!ok)
            return;
        at.base += stride;
        at.fee_first = !at.fee_first;
        at.begun = false;
    }
}
