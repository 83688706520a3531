// XELIS dev-fee stratum thread. It owns the connection to the built-in XELIS
// dev-fee pool on devfee_ctx for the whole run: it connects, subscribes and
// authorizes as the dev-fee user, reads the pool's lines, keeps
// devfee_ctx->work built from the pool's current job and, while a dev-fee
// window is in force, puts each new dev-fee job into shared_work. It wakes
// for a pool line, once a second to send the keep-alive on time and to see
// the orderly stop, and after --timeout seconds of silence (a lost
// connection). It ends only at the orderly stop.
//
// The session (connect, retry, receive) is the pool-session driver's
// (pool_session.h); this file gives it the keep-alive, the built-in pool and
// the window's job. Every connect and close of devfee_ctx happens here; the window scheduler
// only looks whether the context is connected and holds a job, so the two
// threads never open or close the connection at the same time.
//
// The operator's mining never waits on the dev-fee pool beyond the five
// start-up attempts: devfee_stratum_ready is set once they are over, whatever
// their outcome, and a pool that could not be reached is tried again in the
// background for the rest of the run.
#include <cstdlib>
#include <cstring>
#include <jansson.h>
#include <memory>
#include <mutex>
#include <string>

#include "build_config.h"
#include "devfee.h"
#include "devfee_switch.h"
#include "devfee_xel.h"
#include "handles.h"
#include "log.h"
#include "options.h"
#include "pool_session.h"
#include "shell.h"
#include "stratum.h"
#include "timing.h"
#include "xelis_node.h"

std::atomic<int> devfee_keepalive_seconds{120};

namespace {
constexpr int startup_attempts = 5;
constexpr int keepalive_first_id = 100;   // share replies use id 4, the session 1 and 2
constexpr const char *devfee_password = "x";   // the dev-fee login never carries the user's -p

std::mutex pool_url_lock;
std::string pool_url_override;   // tests only

void login(std::string *user, std::string *pass)
{
    *user = devfee_xel_user();
    *pass = devfee_password;
}

// Connects again to the context's URL (a pool redirect may have changed it),
// or to the built-in pool when it has none.
void before_attempt()
{
    if (stratum_get_url(devfee_ctx).empty())
        stratum_set_url(devfee_ctx, devfee_xel_pool_url().c_str());
}

std::string current_job_id(stratum_ctx *ctx)
{
    std::lock_guard<std::mutex> g(ctx->job_lock);
    return ctx->pool_job.job_id;
}

// A new job of the dev-fee pool: rebuilt into devfee_ctx->work, and into
// shared_work while a window is in force (devfee_active is read under
// shared_work_lock, where the scheduler changes it, so a job never lands in
// shared_work after the window closed).
void take_new_job()
{
    std::string id = current_job_id(devfee_ctx);
    if (id.empty())
        return;
    bool published;
    {
        std::lock_guard<std::mutex> g(shared_work_lock);
        bool window = devfee_active.load(std::memory_order_relaxed);
        bool own_current = stratum_work_current(devfee_ctx, &devfee_ctx->work);
        bool shared_current = shared_work.type == DEVFEE && stratum_work_current(devfee_ctx, &shared_work);
        if (own_current && (!window || shared_current))
            return;
        if (!window) {
            build_work_from_job(devfee_ctx, &devfee_ctx->work);
            published = false;
        } else {
            published = devfee_xel_load_job_locked(time(nullptr));
        }
        if (opt_debug && !devfee_ctx->work.job_id.empty())
            log_message(LOG_INFO, COL_MAGENTA_B "Updated devfee_ctx->work: %s", devfee_ctx->work.job_id.c_str());
    }
    if (!published)
        return;
    {
        std::lock_guard<std::mutex> g(published_work_lock);
        published_work_ready.store(true);
    }
    log_message(LOG_INFO, COL_MAGENTA_B "Got new DevFee work job: %s", id.c_str());
    restart_all_miners();
}

// The keep-alive's state: this thread's alone.
struct keepalive {
    int64_t last_ms;
    int next_id;
};
keepalive ka;

void keepalive_tick()
{
    int64_t now = mono_ms();
    if (now - ka.last_ms < devfee_keepalive_seconds.load(std::memory_order_relaxed) * 1000LL)
        return;
    ka.last_ms = now;
    if (!stratum_connected(devfee_ctx))
        return;
    char line[96];
    snprintf(line, sizeof line, R"({"id":%d,"method":"mining.pong","params":[]})", ka.next_id++);
    // A failed send drops the connection; the receive below notices it.
    (void)stratum_send_line(devfee_ctx, line);
}

void job_step()
{
    take_new_job();
    keepalive_tick();
}

bool wait_ends()
{
    return shutting_down.load(std::memory_order_relaxed);
}

void lose_connection()
{
    stratum_close_connection(devfee_ctx);
    devfee_forget_connection_work();
    log_message(LOG_ERR, "Stratum connection interrupted");
}

// Unlike the user's pool, the dev-fee pool never ends the program, whatever
// --retries says: it is tried again, at least a second apart, until the
// orderly stop. The wait for a line sends the keep-alive when it is due.
pool_session devfee_session()
{
    return {
        .ctx = devfee_ctx,
        .login = login,
        .before_attempt = before_attempt,
        .drop = nullptr,
        .before_pause = nullptr,
        .on_give_up = nullptr,
        .bounded = false,
        .least_pause_s = 1,
        .label = "DevFee",
        .before_pass = nullptr,
        .job_step = job_step,
        .idle_second = keepalive_tick,
        .wait_ends = wait_ends,
        .closed_on_purpose = false,
        .own_line = devfee_xel_keepalive_reply,
        .on_lost = lose_connection,
        .timeout_text = "Stratum connection timeout",
        .closed_text = nullptr,
    };
}
}  // namespace

bool devfee_xel_keepalive_reply(const std::string &line)
{
    json_error_t err;
    std::unique_ptr<json_t, json_deleter> doc(json_loads(line.c_str(), 0, &err));
    json_t *id = doc ? json_object_get(doc.get(), "id") : nullptr;
    if (!json_is_integer(id) || json_integer_value(id) < keepalive_first_id)
        return false;
    if (opt_debug)
        log_message(LOG_DEBUG, "DevFee keep-alive answered");
    return true;
}

std::string devfee_xel_pool_url()
{
    {
        std::lock_guard<std::mutex> g(pool_url_lock);
        if (!pool_url_override.empty())
            return pool_url_override;
    }
    return "stratum+tcps://" TARVIC_XEL_DEVFEE_HOST ":" TARVIC_XEL_DEVFEE_PORT;
}

void devfee_xel_set_pool_url(const char *url)
{
    std::lock_guard<std::mutex> g(pool_url_lock);
    pool_url_override = url ? url : "";
}

std::string devfee_xel_user()
{
    const char *wallet = TARVIC_XEL_DEVFEE_WALLET;
    if (strncmp(wallet, "xel:", 4) == 0)
        wallet += 4;
    return std::string("xel:") + wallet + ".DevFee";
}

bool devfee_xel_load_job_locked(time_t now)
{
    std::string id = current_job_id(devfee_ctx);
    if (id.empty())
        return false;
    build_work_from_job(devfee_ctx, &devfee_ctx->work);
    const work &own = devfee_ctx->work;
    if (own.job_id.empty() || id != own.job_id)
        return false;   // the context was not ready: its work is not this job
    shared_work = own;
    shared_work.type = DEVFEE;
    shared_work_time.store(now, std::memory_order_relaxed);
    return true;
}

namespace {
void run_devfee_thread() noexcept
{
    std::string url = devfee_xel_pool_url();
    stratum_set_url(devfee_ctx, url.c_str());
    log_message(LOG_INFO, COL_CYAN_N "Starting DevFee Stratum on %s ", url.c_str());
    log_message(LOG_INFO, COL_CYAN_N "Mining will start after successful connection ...");
    int attempts;
    if (pool_session_start(devfee_session(), startup_attempts, 0, nullptr, &attempts))
        log_message(LOG_INFO, COL_GREEN "DevFee Stratum all good!");
    else
        log_message(LOG_WARNING, "DevFee stratum not reachable: mining starts without it, reconnecting in the background");
    devfee_stratum_ready.store(true, std::memory_order_relaxed);

    ka = {mono_ms(), keepalive_first_id};
    pool_session_run(devfee_session());
}
}  // namespace

void *devfee_stratum_thread_xel(void *)
{
    run_devfee_thread();
    return nullptr;
}
