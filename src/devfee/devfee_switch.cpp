// Share-based dev-fee switching (--devfee_mode switch; the GPU build always
// uses it). After every share result the dev-fee part of all counted shares is
// compared with 1.5 %: below it (once the user has 50 shares) every miner moves
// to the dev-fee pool's job; at or above it, back to the user's job. A period
// that reaches 30 minutes adds a time credit on each pass of the dev-fee
// stratum thread, which pushes the ratio up until the period ends.
//
// Locks: devfee_switch_lock serialises the decisions, so a start and an end
// racing on two threads cannot leave dev-fee work in shared_work after the
// period ended. Inside it, devfee_window_lock, shared_work_lock and
// published_work_lock are each taken alone and released before the restart
// flags are raised.
#include "devfee.h"

#include <cstdint>
#include <cstring>
#include <ctime>
#include <mutex>

#include "devfee_switch.h"
#include "log.h"
#include "options.h"
#include "shell.h"
#include "stratum_ctx.h"
#include "xelis_node.h"

namespace {
constexpr uint64_t min_user_shares = 50;
constexpr double devfee_ratio = 0.015;       // the same threshold in both directions
constexpr int32_t period_limit_s = 1800;

std::mutex devfee_switch_lock;
// False while the Hoosat dev-fee pool cannot be reached: no period starts.
// Under devfee_switch_lock.
bool devfee_pool_reachable = true;

time_t real_clock()
{
    return time(nullptr);
}
time_t (*switch_clock)() = real_clock;

void set_window_active(bool on)
{
    std::lock_guard<std::mutex> guard(devfee_window_lock);
    devfee_window_active = on;
}

// The dev-fee part of all counted shares (0 without any).
double devfee_ratio_now()
{
    uint64_t u = devfee_user_shares.load();
    uint64_t d = devfee_shares.load();
    return u + d ? static_cast<double>(d) / static_cast<double>(u + d) : 0.0;
}

void end_period(double r)
{
    devfee_active.store(false);
    if (xel_ws_solo) {
        set_window_active(false);
        log_message(LOG_INFO, "Solo devfee mode set back to SOLO_MODE_PRIMARY");
    }
    log_message(LOG_INFO, COL_YELLOW "DEVFEE mining ends.... (%.4f%% devfee)", r * 100);
    {
        std::lock_guard<std::mutex> guard(shared_work_lock);
        shared_work = stratum.work;
        shared_work.type = USER;
    }
    restart_all_miners();
}

bool devfee_pool_has_job()
{
    std::lock_guard<std::mutex> guard(devfee_ctx->job_lock);
    return devfee_ctx->hoo_job_id[0] != '\0';
}

void start_period(double r)
{
    devfee_active.store(true);
    devfee_switch_time.store(switch_clock(), std::memory_order_relaxed);
    if (xel_ws_solo)
        set_window_active(true);
    char job_id[sizeof devfee_ctx->work.hoo_job_id];
    {
        std::lock_guard<std::mutex> guard(shared_work_lock);
        memcpy(job_id, devfee_ctx->work.hoo_job_id, sizeof job_id);
    }
    job_id[sizeof job_id - 1] = '\0';
    log_message(LOG_INFO, COL_YELLOW "Switching to DEVFEE mining. (%.4f%% devfee so far) devfee job_id=%s", r * 100,
                job_id[0] ? job_id : "NULL");
    if (!devfee_pool_has_job()) {
        // The dev-fee stratum thread puts the first job it receives into
        // shared_work while the period is in force.
        log_message(LOG_WARNING, COL_ORANGE "No DevFee job available yet; idling until DevFee job arrives.");
        idle_shared_work();
        return;
    }
    {
        std::lock_guard<std::mutex> guard(shared_work_lock);
        load_devfee_work();
        shared_work.type = DEVFEE;
    }
    restart_all_miners();
}
}  // namespace

void load_devfee_work()
{
    shared_work = devfee_ctx->work;
}

void idle_shared_work()
{
    {
        std::lock_guard<std::mutex> guard(shared_work_lock);
        work_clear(&shared_work);
        shared_work.type = DEVFEE;
        shared_work_time.store(0, std::memory_order_relaxed);
    }
    {
        std::lock_guard<std::mutex> guard(published_work_lock);
        published_work_ready.store(false);
    }
    restart_all_miners();
}

void devfee_forget_connection_work()
{
    {
        std::lock_guard<std::mutex> guard(shared_work_lock);
        if (!devfee_active.load() || shared_work.type != DEVFEE)
            return;
        work_clear(&shared_work);
        shared_work.type = DEVFEE;
        shared_work_time.store(0, std::memory_order_relaxed);
    }
    restart_all_miners();
}

void devfee_switch_pool_reachable(bool reachable)
{
    std::lock_guard<std::mutex> guard(devfee_switch_lock);
    devfee_pool_reachable = reachable;
    if (!reachable && opt_devfee_mode && devfee_active.load())
        end_period(devfee_ratio_now());
}

void devfee_switch_check()
{
    if (!opt_devfee_mode)
        return;
    std::lock_guard<std::mutex> guard(devfee_switch_lock);
    uint64_t u = devfee_user_shares.load();
    uint64_t d = devfee_shares.load();
    if (u + d == 0 || u < min_user_shares)
        return;
    if (!opt_hoo && !opt_xel)
        return;
    double r = static_cast<double>(d) / static_cast<double>(u + d);
    if (devfee_active.load()) {
        if (r >= devfee_ratio)
            end_period(r);
        else
            log_message(LOG_INFO, COL_YELLOW "DEVFEE mining continues.... (%.4f%% devfee)", r * 100);
        return;
    }
    if (r < devfee_ratio && !network_testnet && devfee_pool_reachable)
        start_period(r);
}

bool devfee_period_limit_step(time_t now)
{
    time_t started = devfee_switch_time.load(std::memory_order_relaxed);
    if (!devfee_active.load() || started <= 0)
        return false;
    if (static_cast<int32_t>(now - started) < period_limit_s)
        return false;
    log_message(LOG_INFO, COL_RED_B "DEVFEE time limit reached, switching back to user mining.");
    devfee_shares++;
    devfee_time_credits++;
    devfee_switch_check();
    return true;
}

void devfee_switch_set_clock(time_t (*clock)())
{
    switch_clock = clock ? clock : real_clock;
}
