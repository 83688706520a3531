// The Hoohash dev-fee stratum thread ("DevFee Stratum"): keeps the connection
// to the dev-fee pool on devfee_ctx, subscribed and authorised as devfee_user,
// and turns each new dev-fee job into work. In nonce-split mode the job goes
// into nonce_devfee_job, which every miner hashes beside the user's job; in
// switch mode into shared_work while a dev-fee period is in force, and this
// thread also ends a period that has lasted 30 minutes.
//
// The operator's own mining never waits on the dev-fee pool for longer than
// the start-up attempts, which end 24 seconds after they began whatever the
// candidate list and its pools do: when they fail, devfee_stratum_ready is
// set all the same, the miners hash the user's job alone, and this thread
// keeps reconnecting in the background. A pool lost later that --retries
// reconnections cannot bring back is left the same way: the dev fee never
// ends the operator's run.
//
// The session (connect, retry, receive) is the pool-session driver's
// (pool_session.h); this file gives it the dev fee's side: pool selection,
// following a user pool flip, the period limit and where dev-fee jobs go.
//
// Locks: shared_work_lock and nonce_devfee_job_lock are taken one after the
// other, never nested; build_work_from_job takes job_lock inside either.
#include <chrono>
#include <cstring>
#include <ctime>
#include <mutex>
#include <pthread.h>
#include <string>
#include <thread>

#include "build_config.h"
#include "devfee.h"
#include "devfee_hoo.h"
#include "devfee_nonce.h"
#include "devfee_pool.h"
#include "devfee_switch.h"
#include "devfee_user.h"
#include "log.h"
#include "options.h"
#include "pool_session.h"
#include "shell.h"
#include "stratum.h"
#include "timing.h"

// "hoosat:" wallet "." worker (at most 16) "_DF" and its NUL fit a share's
// worker field whole (each sizeof below counts one NUL).
static_assert(sizeof "hoosat:" + sizeof TARVIC_DEVFEE_HOO_WALLET + 1 + 16 + 3 - 1 <= sizeof work{}.worker,
              "dev-fee wallet address too long for a share's worker field");

std::atomic<time_t> devfee_switch_time{0};
char devfee_last_job_id[64];

namespace {
// The dev-fee pool is not the operator's: it never sees the user's -p password.
constexpr const char *devfee_password = "x";
constexpr int startup_attempts = 5;
constexpr int64_t startup_limit_ms = 24000;   // selections and attempts together
constexpr int testnet_sleep_s = 600;
constexpr uint32_t hunting_line_every = 20;
uint32_t devfee_job_count;

bool stopping()
{
    return shutting_down.load(std::memory_order_relaxed);
}


void login(std::string *user, std::string *pass)
{
    *user = devfee_user;
    *pass = devfee_password;
}

// A new selection; when it gives nothing the URL falls back to the built-in
// pool, or, with keep_url, stays as it is.
void choose_pool(bool keep_url)
{
    std::string url = select_devfee_pool();
    if (url.empty() && !keep_url)
        url = devfee_fallback_pool_url();
    if (!url.empty())
        stratum_set_url(devfee_ctx, url.c_str());
}

// The job of a closed connection can no longer be submitted: the miners stop
// hashing it at their next cycle, and any job of the next connection is new.
void drop_connection()
{
    stratum_close_connection(devfee_ctx);
    devfee_last_job_id[0] = '\0';   // a job id given again on the next connection is a new job
    devfee_forget_connection_work();
    std::lock_guard<std::mutex> g(nonce_devfee_job_lock);
    nonce_devfee_job_valid = false;
    work_clear(&nonce_devfee_job);
    nonce_devfee_job_gen.fetch_add(1, std::memory_order_relaxed);
}

// No dev-fee pool for now: the miners hash the user's job alone (the job of
// the closed connection is gone, and with it its waiting shares), a switch
// period in force ends, and the thread reconnects in the background.
void mine_for_user_only(int attempts)
{
    log_message(LOG_WARNING,
                "DevFee stratum unreachable after %d attempts: mining for the user only, reconnecting every "
                "%d seconds in the background",
                attempts, opt_retry_pause);
    devfee_switch_pool_reachable(false);
}

// --retries reconnections failed in a row.
void give_up_for_now()
{
    mine_for_user_only(opt_retries + 1);
}

// Before each reconnection: a new selection (the built-in pool when it gives
// nothing), and the miners have no current dev-fee job meanwhile.
void before_attempt()
{
    {
        std::lock_guard<std::mutex> g(shared_work_lock);
        shared_work_time.store(0, std::memory_order_relaxed);
    }
    choose_pool(false);
}

// Between the start-up attempts: a new selection, or the same pool again.
void choose_again()
{
    choose_pool(true);
}

void follow_user_flip()
{
    log_message(LOG_DEBUG, "DevFee Stratum following User stratum flip");
    sleep_unless_stopping(1);
    devfee_follow_flip.store(false);
    drop_connection();
    std::string want = current_rpc_url();
    if (stratum_get_url(devfee_ctx) != want) {
        stratum_set_url(devfee_ctx, want.c_str());
        log_message(LOG_INFO, COL_GREEN_N "DevFee Stratum Connection changed to %s", want.c_str());
    } else if (!opt_quiet) {
        log_message(LOG_DEBUG, "DevFee Stratum connection reset");
    }
}

// A dev-fee job copy; its worker name is already the dev-fee user's.
void mark_devfee(work *w)
{
    w->type = DEVFEE;
}

void log_hunting()
{
    if (++devfee_job_count % hunting_line_every != 0)
        return;
    if (on_backup_stratum.load())
        log_message(LOG_INFO, COL_YELLOW_0 "... Hunting DevFee Solo Block (BACKUP STRATUM ACTIVE) ....");
    else
        log_message(LOG_INFO, COL_YELLOW "... Hunting DevFee Solo Block ....");
}

void switch_mode_job(const char *id)
{
    if (!devfee_active.load(std::memory_order_relaxed) || strcmp(id, devfee_last_job_id) == 0)
        return;
    {
        std::lock_guard<std::mutex> g(shared_work_lock);
        build_work_from_job(devfee_ctx, &shared_work);
        if (strcmp(shared_work.hoo_job_id, id) == 0)
            mark_devfee(&shared_work);
        shared_work_time.store(time(nullptr), std::memory_order_relaxed);
    }
    snprintf(devfee_last_job_id, sizeof devfee_last_job_id, "%s", id);
    restart_all_miners();
    log_hunting();
}

void job_step()
{
    char id[sizeof devfee_ctx->hoo_job_id];
    {
        std::lock_guard<std::mutex> g(devfee_ctx->job_lock);
        memcpy(id, devfee_ctx->hoo_job_id, sizeof id);
    }
    if (!id[0])
        return;
    std::mutex &mined_lock = opt_devfee_mode ? shared_work_lock : nonce_devfee_job_lock;
    work &mined = opt_devfee_mode ? shared_work : nonce_devfee_job;
    {
        std::lock_guard<std::mutex> g(mined_lock);
        if (stratum_work_current(devfee_ctx, &mined))
            return;   // the job of this connection is mined already
    }
    {
        std::lock_guard<std::mutex> g(shared_work_lock);
        build_work_from_job(devfee_ctx, &devfee_ctx->work);
        mark_devfee(&devfee_ctx->work);
    }
    if (opt_devfee_mode) {
        switch_mode_job(id);
        return;
    }
    // No restart: each miner takes the new dev-fee job at its next cycle.
    std::lock_guard<std::mutex> g(nonce_devfee_job_lock);
    build_work_from_job(devfee_ctx, &nonce_devfee_job);
    if (strcmp(nonce_devfee_job.hoo_job_id, id) == 0 && nonce_devfee_job.hoo_header_len >= 40) {
        mark_devfee(&nonce_devfee_job);
        nonce_devfee_job_valid = true;
        nonce_devfee_job_gen.fetch_add(1, std::memory_order_relaxed);
    }
}

bool follow_flip_due()
{
    return opt_same_stratum && devfee_follow_flip.load();
}

void before_pass()
{
    if (follow_flip_due())
        follow_user_flip();
    if (!opt_same_stratum && on_backup_stratum.load())
        probe_primary_stratum();
    devfee_period_limit_step(time(nullptr));
}

void job_and_watch_step()
{
    job_step();
    check_job_starvation();
}

// A user pool flip to follow is not held up by a quiet dev-fee pool.
bool wait_ends()
{
    return stopping() || follow_flip_due();
}

void lose_connection()
{
    drop_connection();
    log_message(LOG_ERR, "DevFee Stratum connection interrupted");
}

// bounded: --retries applies; giving up leaves the miners to the user.
pool_session devfee_session()
{
    return {
        .ctx = devfee_ctx,
        .login = login,
        .before_attempt = before_attempt,
        .drop = drop_connection,
        .before_pause = nullptr,
        .on_give_up = give_up_for_now,
        .bounded = true,
        .least_pause_s = 0,
        .label = "DevFee",
        .before_pass = before_pass,
        .job_step = job_and_watch_step,
        .idle_second = nullptr,
        .wait_ends = wait_ends,
        .closed_on_purpose = false,
        .own_line = nullptr,
        .on_lost = lose_connection,
        .timeout_text = "DevFee Stratum connection timeout",
        .closed_text = "DevFee Stratum connection timeout",
    };
}

// Up to five attempts, a new selection before each retry, all within
// startup_limit_ms (every connect, handshake and read of devfee_ctx gives up
// at that deadline); true when connected. *attempts: the attempts made.
bool connect_at_startup(int *attempts)
{
    const int64_t deadline = mono_ms() + startup_limit_ms;
    devfee_ctx->deadline_ms = deadline;
    choose_pool(false);
    log_message(LOG_INFO, COL_CYAN_N "Starting DevFee Stratum Selection ");
    log_message(LOG_INFO, COL_CYAN_N "Mining will start after successful connection ...");
    bool connected = pool_session_start(devfee_session(), startup_attempts, deadline, choose_again, attempts);
    devfee_ctx->deadline_ms = 0;   // the connection made lives on without it
    return connected;
}

// In the background, once the start-up attempts or --retries are used up:
// nothing ends these but the orderly stop, since the operator's mining goes
// on without the dev-fee pool.
bool reconnect_in_background()
{
    sleep_unless_stopping(opt_retry_pause);
    if (stopping())
        return false;
    pool_session unbounded = devfee_session();
    unbounded.bounded = false;
    if (!pool_session_connect(unbounded))
        return false;
    devfee_switch_pool_reachable(true);
    log_message(LOG_INFO, COL_GREEN "DevFee Stratum all good!");
    return true;
}
}  // namespace

void *devfee_stratum_thread_hoo(void *)
{
    pthread_setname_np(pthread_self(), "DevFee Stratum");
    if (network_testnet) {
        log_message(LOG_INFO, COL_ORANGE "Testnet, DevFee Goes to Sleep");
        while (!stopping())
            sleep_unless_stopping(testnet_sleep_s);
        return nullptr;
    }
    int attempts;
    bool connected = connect_at_startup(&attempts);
    if (connected)
        log_message(LOG_INFO, COL_GREEN "DevFee Stratum all good!");
    else if (stopping())
        return nullptr;
    else
        mine_for_user_only(attempts);
    devfee_stratum_ready.store(true, std::memory_order_relaxed);
    for (;;) {
        if (!connected && !reconnect_in_background())
            return nullptr;
        pool_session_run(devfee_session());   // until the orderly stop or --retries are used up
        if (stopping())
            return nullptr;
        connected = false;
    }
}
