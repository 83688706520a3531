// The user stratum thread: keeps the connection to the user's pool for the
// life of the program. Each pass ticks the rolling report, probes the primary
// while on a backup, follows a changed rpc_url, (re)connects, turns a new job
// into work for the miners and handles one line from the pool.
//
// It feeds the miners through one record per mode, each under its own lock:
// switch mode (and XELIS) rebuilds shared_work under shared_work_lock; the
// Hoohash nonce split rebuilds the dev fee's user job record (net_hook.
// split_user_job) under that record's lock. The two locks are never held
// together. While the dev fee mines (net_hook.fee_mining) the user's job
// waits in stratum.work. Every rebuild raises every miner's
// restart flag, which makes each miner copy the new job. A job is the job of
// one connection: a lost connection clears both records, and a job id the
// pool gives again on its next connection is built anew (with that
// connection's extranonce).
//
// The session itself (connect, retry, receive) is the pool-session driver's
// (pool_session.h); this file gives it the user's side: the fail-over flip,
// the probe of the primary, a changed rpc_url and where the user's jobs go.
//
// It ends when shutting_down is seen, when no URL was handed to it, or when
// every connection attempt failed (--retries): then it ends the work I/O
// thread too, and main returns 1.
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <mutex>
#include <pthread.h>
#include <string>
#include <thread>

#include "dns.h"
#include "app_hooks.h"
#include "log.h"
#include "net_hooks.h"
#include "network_ops.h"
#include "options.h"
#include "pool_dialect.h"
#include "pool_session.h"
#include "shell.h"
#include "stratum.h"
#include "thread_info.h"
#include "timing.h"
#include "url.h"
#include "workio.h"

namespace {
uint32_t hoo_job_count;

bool stopping()
{
    return shutting_down.load(std::memory_order_relaxed);
}


// The user's work of a connection that is gone: the miners stop hashing it
// (its shares could no longer be sent) and wait for the next connection's job.
// all: shared_work too when it holds dev-fee work (a change of URL clears it).
void clear_user_work(bool all)
{
    {
        work_slot split = net_hook.split_user_job();
        std::lock_guard<std::mutex> g(*split.lock);
        work_clear(split.w);
    }
    {
        std::lock_guard<std::mutex> g(shared_work_lock);
        if (all || shared_work.type == USER) {
            work_clear(&shared_work);
            shared_work_time.store(0, std::memory_order_relaxed);
        }
    }
    restart_all_miners();
}

void follow_url_change()
{
    stratum_url_changed.store(false);
    stratum_close_connection(&stratum);
    std::string want = current_rpc_url();
    if (stratum_get_url(&stratum) != want) {
        stratum_set_url(&stratum, want.c_str());
        log_message(LOG_INFO, COL_GREEN_N "User Stratum Connection changed to %s", want.c_str());
    } else if (!opt_quiet) {
        log_message(LOG_DEBUG, "User Stratum connection reset");
    }
    clear_user_work(true);
}

void login(std::string *user, std::string *pass)
{
    std::lock_guard<std::mutex> g(url_lock);
    *user = rpc_user ? rpc_user : "";
    *pass = rpc_pass ? rpc_pass : "";
}

// While connecting the miners have no current job.
void before_attempt()
{
    {
        std::lock_guard<std::mutex> g(shared_work_lock);
        shared_work_time.store(0, std::memory_order_relaxed);
    }
    restart_all_miners();
}

// A pool that cannot be reached: the retry goes to the next one.
void before_pause()
{
    flip_stratum_url("not connected");
    stratum_url_changed.store(false);   // taken here: the retry goes to the new URL
    stratum_set_url(&stratum, current_rpc_url().c_str());
}

// Every pool gave up: mining has stopped for good, and the program says so.
void give_up()
{
    log_message(LOG_ERR, "...terminating workio thread");
    log_message(LOG_ERR, "User Stratum: no pool could be reached after %d retries; mining stopped", opt_retries);
    workio_set_exit_code(1);
    if (thread_table && thread_table[workio_thread_index].queue)
        (void)thread_queue_push(thread_table[workio_thread_index].queue, nullptr);
}

void log_hoo_job_count(const char *id)
{
    if (++hoo_job_count % 50 != 0)
        return;
    bool backup = on_backup_stratum.load();
    if (opt_devfee_mode) {
        log_message(LOG_INFO, backup ? COL_MAGENTA_N "Got 50 more HooHash jobs (BACKUP STRATUM ACTIVE), lastest id: %s"
                                     : COL_MAGENTA "Got 50 more HooHash jobs, lastest id: %s", id);
        return;
    }
    const share_tally t = net_hook.tally();
    uint64_t u = t.split_user, f = t.split_fee;
    double pct = u + f ? static_cast<double>(f) * 100.0 / static_cast<double>(u + f) : 0.0;
    if (backup)
        log_message(LOG_INFO,
                    COL_MAGENTA_N "Got 50 more HooHash jobs (BACKUP STRATUM ACTIVE), latest id: %s " COL_ORANGE " (DevFee "
                    "%.2f%%) of hashrate", id, pct);
    else
        log_message(LOG_INFO, COL_MAGENTA "Got 50 more HooHash jobs, latest id: %s " COL_ORANGE " (DevFee %.2f%% of hashrate)",
                    id, pct);
}

// Builds `into` (under `lock`) from the user pool; true when it now holds id.
bool build_into(std::mutex &lock, work *into, const char *id, bool user_type)
{
    std::lock_guard<std::mutex> g(lock);
    build_work_from_job(&stratum, into);
    if (user_type)
        into->type = USER;
    return strcmp(into->hoo_job_id, id) == 0;
}

}  // namespace

void hoohash_user_job_step()
{
    char id[sizeof stratum.hoo_job_id];
    {
        std::lock_guard<std::mutex> g(stratum.job_lock);
        memcpy(id, stratum.hoo_job_id, sizeof id);
    }
    if (!id[0])
        return;
    const work_slot split = net_hook.split_user_job();
    std::mutex &mine_lock = opt_devfee_mode ? shared_work_lock : *split.lock;
    work &mined = opt_devfee_mode ? shared_work : *split.w;
    {
        std::lock_guard<std::mutex> g(mine_lock);
        if (stratum_work_current(&stratum, &mined))
            return;   // the job of this connection is mined already
    }
    {
        std::lock_guard<std::mutex> g(shared_work_lock);
        build_work_from_job(&stratum, &stratum.work);
    }
    if (opt_devfee_mode && net_hook.fee_mining())
        return;   // the dev-fee job stays in shared_work until the period ends
    if (!build_into(mine_lock, &mined, id, !opt_devfee_mode))
        return;
    // Nonce split too: the job-starvation watch needs the time of the last job.
    {
        std::lock_guard<std::mutex> g(shared_work_lock);
        shared_work_time.store(time(nullptr), std::memory_order_relaxed);
    }
    restart_all_miners();
    log_hoo_job_count(id);
    if (opt_devfee_mode)
        rolling_report(opt_cpu_threads);
}

void xelis_user_job_step()
{
    std::string id;
    {
        std::lock_guard<std::mutex> g(stratum.job_lock);
        id = stratum.pool_job.job_id;
    }
    if (id.empty())
        return;
    {
        std::lock_guard<std::mutex> g(shared_work_lock);
        if (stratum_work_current(&stratum, &shared_work))
            return;   // the job of this connection is mined already
        build_work_from_job(&stratum, &stratum.work);
    }
    if (net_hook.fee_mining())
        return;   // the window puts the user's work back when it ends
    {
        std::lock_guard<std::mutex> g(shared_work_lock);
        build_work_from_job(&stratum, &shared_work);
        if (shared_work.job_id.empty() || id != shared_work.job_id)
            return;   // not built (no difficulty yet): tried again next pass
        shared_work_time.store(time(nullptr), std::memory_order_relaxed);
    }
    restart_all_miners();
}

namespace {
void lose_connection()
{
    stratum_close_connection(&stratum);
    clear_user_work(false);
    flip_stratum_url("interrupted");
    log_message(LOG_ERR, "User Stratum connection interrupted");
}

void before_pass()
{
    rolling_report(opt_cpu_threads);
    if (on_backup_stratum.load())
        probe_primary_stratum();
    if (stratum_url_changed.load())
        follow_url_change();
}

void job_step()
{
    if (!devfee_stratum_ready.load(std::memory_order_relaxed)) {
        sleep_unless_stopping(2);
    } else {
        net_ops->job_step();
    }
    if (net_hook.fee_mining())
        std::this_thread::sleep_for(std::chrono::milliseconds(15));
    check_job_starvation();
}

// Each quiet second of the wait for a line: a URL change, the primary probe
// or the starvation watch is not held up by a quiet pool.
void idle_second()
{
    if (on_backup_stratum.load())
        probe_primary_stratum();
    check_job_starvation();
}

bool wait_ends()
{
    return stopping() || stratum_url_changed.load();
}

const pool_session user_session = {
    .ctx = &stratum,
    .login = login,
    .before_attempt = before_attempt,
    .drop = nullptr,
    .before_pause = before_pause,
    .on_give_up = give_up,
    .bounded = true,
    .least_pause_s = 0,
    .label = "User",
    .before_pass = before_pass,
    .job_step = job_step,
    .idle_second = idle_second,
    .wait_ends = wait_ends,
    .closed_on_purpose = true,   // by a redirect: the next pass connects to the new address
    .own_line = nullptr,
    .on_lost = lose_connection,
    .timeout_text = "User Stratum connection timeout",
    .closed_text = nullptr,   // a share's send broke it
};

void resolve_ahead(const std::string &url)
{
    std::string host;
    int port = 0;
    if (url_split(url).scheme != "stratum+tcp" || !stratum_url_host_port(url.c_str(), &host, &port) ||
        host.size() > 255)
        return;
    std::string address = resolve_with_custom_dns(host.c_str());
    if (!address.empty())
        log_message(LOG_DEBUG, "Custom DNS: %s resolved to %s", host.c_str(), address.c_str());
}
}  // namespace

void *user_stratum_thread(void *arg)
{
    auto *mythr = static_cast<thread_info *>(arg);
    pthread_setname_np(pthread_self(), "User-Stratum");
    char *handed = static_cast<char *>(thread_queue_pop(mythr->queue));
    if (!handed || !*handed) {
        free(handed);
        return nullptr;
    }
    std::string url = handed;
    free(handed);
    stratum_set_url(&stratum, url.c_str());
    resolve_ahead(url);
    log_message(LOG_INFO, COL_CYAN_N "Starting User Stratum on %s", url.c_str());
    pool_session_run(user_session);
    return nullptr;
}
