// XELIS dev-fee window scheduler. One detached thread draws a window of 41 to
// 49 seconds at a random place in a local hour and, while it lasts, has every
// miner mine the dev-fee pool's job (1.25 % of the time: one window per
// hour). It wakes every 2 seconds, enters a window when its time has come,
// leaves it when it is over and then draws the window of the next hour. It
// ends at the orderly stop.
//
// Windows are placed by the wall clock and timed on the monotonic clock
// (CLOCK_BOOTTIME, which also counts a suspend): a window that passed unseen
// (a suspend, a stalled poll) is never entered late, and the next one is drawn,
// so the windows never stop for the rest of a run; a change of the wall clock
// moves no window already drawn.
//
// A window opens only when the dev-fee connection is up and has a job;
// otherwise it is skipped and the next hour's is drawn, and the user's work
// stays in shared_work untouched. devfee_active changes only under
// shared_work_lock, so the dev-fee thread never publishes a job into
// shared_work after a window closed.
#include <cstdio>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <mutex>
#include <pthread.h>
#include <string>

#include "devfee.h"
#include "devfee_window.h"
#include "devfee_xel.h"
#include "log.h"
#include "options.h"
#include "shell.h"
#include "stratum.h"
#include "timing.h"
#include "xelis_node.h"

std::atomic<bool> devfee_active{false};
std::mutex devfee_window_lock;
bool devfee_window_active;

int64_t devfee_window_start, devfee_window_end;
int64_t devfee_window_mono_start, devfee_window_mono_end;
bool devfee_solo_test;
std::atomic<bool> devfee_scheduler_started{false};

namespace {
constexpr int window_min_s = 41;
constexpr unsigned window_extra_choices = 9;         // 41 + 0..8 seconds
constexpr int64_t window_earliest_s = 60;            // into the hour
constexpr unsigned window_span_s = 3439;             // start + length stays before second 3540
constexpr int64_t test_window_delay_s = 90;
constexpr auto poll_period = std::chrono::seconds(2);

thread_local unsigned int window_seed;   // rand_r state of the drawing thread; 0 until seeded
pthread_t devfee_scheduler_thread_id;

std::mutex scheduler_lock;               // guards the two waits below
std::condition_variable scheduler_wake;
bool scheduler_running;

// The monotonic half counts a suspend: a window falls due by the hour on the
// wall, which goes on while the machine sleeps.
devfee_clock real_clock()
{
    return {static_cast<int64_t>(time(nullptr)), boot_seconds()};
}
std::atomic<devfee_clock (*)()> clock_source{real_clock};

int64_t local_hour_start(int64_t t)
{
    time_t tt = static_cast<time_t>(t);
    tm parts{};
    localtime_r(&tt, &parts);
    parts.tm_min = 0;
    parts.tm_sec = 0;
    return static_cast<int64_t>(mktime(&parts));
}

// The same instants on the monotonic clock, by their distance from now.
void map_window_to_mono(const devfee_clock &now)
{
    devfee_window_mono_start = now.mono + (devfee_window_start - now.wall);
    devfee_window_mono_end = devfee_window_mono_start + (devfee_window_end - devfee_window_start);
}

// A window somewhere in the hour that starts at `hour`.
void draw_in_hour(int64_t hour)
{
    unsigned m = static_cast<unsigned>(rand_r(&window_seed)) % window_extra_choices;
    unsigned r = static_cast<unsigned>(rand_r(&window_seed));
    devfee_window_start = hour + window_earliest_s + r % (window_span_s - m);
    devfee_window_end = devfee_window_start + window_min_s + m;
}

bool window_in_force()
{
    std::lock_guard<std::mutex> g(devfee_window_lock);
    return devfee_window_active;
}

void set_window_in_force(bool on)
{
    std::lock_guard<std::mutex> g(devfee_window_lock);
    devfee_window_active = on;
}

bool solo_mode()
{
    return xel_ws_solo && !have_stratum;
}

void log_window_end()
{
    char text[32];
    time_t end = static_cast<time_t>(devfee_window_end);
    if (!ctime_r(&end, text))
        snprintf(text, sizeof text, "%lld\n", static_cast<long long>(devfee_window_end));
    log_message(LOG_INFO, "DEVFEE window active until %s", text);
}

// Every miner onto the dev-fee job; false (nothing changed) when there is
// no dev-fee connection or job.
bool enter_window(const devfee_clock &now)
{
    log_message(LOG_INFO, COL_ORANGE "==> Entering DEVFEE window");
    if (!stratum_connected(devfee_ctx)) {
        log_message(LOG_ERR, "DEVFEE: Failed to connect to devfee stratum");
        return false;
    }
    set_window_in_force(true);
    bool loaded;
    std::string job_id;
    {
        std::lock_guard<std::mutex> g(shared_work_lock);
        devfee_active.store(true);
        loaded = devfee_xel_load_job_locked(static_cast<time_t>(now.wall));
        if (loaded)
            job_id = shared_work.job_id;
        else
            devfee_active.store(false);
    }
    if (!loaded) {
        set_window_in_force(false);
        log_message(LOG_WARNING, "DEVFEE: No devfee job available yet, window skipped");
        return false;
    }
    log_message(LOG_INFO, "DEVFEE: Using devfee job %s", job_id.c_str());
    restart_all_miners();
    log_window_end();
    return true;
}

// Inside a window: the dev-fee connection must still be up (else false: the
// window ends now, as its shares could not be sent), and shared_work must
// hold the dev-fee job: a user job built in the instant the window opened is
// replaced here.
bool keep_window(const devfee_clock &now)
{
    if (!stratum_connected(devfee_ctx)) {
        log_message(LOG_WARNING, "DEVFEE: devfee stratum connection lost, leaving the window early");
        return false;
    }
    bool reloaded = false;
    {
        std::lock_guard<std::mutex> g(shared_work_lock);
        const std::string &own = devfee_ctx->work.job_id;
        if (own.empty() || own != shared_work.job_id || shared_work.type != DEVFEE)
            reloaded = devfee_xel_load_job_locked(static_cast<time_t>(now.wall));
        // A quiet dev-fee pool must not look like a starving user pool
        // (the user's job-starvation watch would flip the user's pool).
        shared_work_time.store(static_cast<time_t>(now.wall), std::memory_order_relaxed);
    }
    if (reloaded)
        restart_all_miners();
    return true;
}

// Every miner back to the user's work: the user pool's last job at once, or
// in solo mode a fresh block template from the node.
void leave_window(const devfee_clock &now)
{
    log_message(LOG_INFO, COL_ORANGE "<== Exiting DEVFEE window (returning to user mining)");
    const bool solo = solo_mode();
    {
        std::lock_guard<std::mutex> g(shared_work_lock);
        devfee_active.store(false);
        work_clear(&shared_work);
        if (!solo) {
            shared_work = stratum.work;
            shared_work.type = USER;
            shared_work_time.store(static_cast<time_t>(now.wall), std::memory_order_relaxed);
        }
    }
    restart_all_miners();
    set_window_in_force(false);
    if (!solo)
        log_message(LOG_INFO, COL_GREEN_N "Resumed user stratum mining after DevFee window");
    else if (xelis_ws_request_block_template(xelis_ws))
        log_message(LOG_INFO, "Solo XEL WS: exit DevFee \u2192 requested fresh template");
    else
        log_message(LOG_WARNING, "Solo XEL WS: get_block_template failed while exiting DevFee");
}

void run_scheduler() noexcept
{
    if (window_seed == 0)
        window_seed = static_cast<uint32_t>(time(nullptr)) ^ (static_cast<uint32_t>(pthread_self()) << 16);
    devfee_window_draw(devfee_clock_now());
    log_message(LOG_INFO, "XEL devfee scheduler started (fee: %.2f%%)", devfee_xel_fee_percent);
    for (;;) {
        {
            std::unique_lock<std::mutex> g(scheduler_lock);
            scheduler_wake.wait_for(g, poll_period, [] { return !devfee_scheduler_started.load(); });
        }
        if (shutting_down.load(std::memory_order_relaxed) || !devfee_scheduler_started.load())
            break;
        devfee_scheduler_poll(devfee_clock_now());
    }
    log_message(LOG_INFO, "XEL devfee scheduler stopped");
    std::lock_guard<std::mutex> g(scheduler_lock);
    scheduler_running = false;
    scheduler_wake.notify_all();
}
}  // namespace

devfee_clock devfee_clock_now()
{
    return clock_source.load()();
}

void devfee_window_set_clock(devfee_clock (*clock)())
{
    clock_source.store(clock ? clock : real_clock);
}

bool devfee_solo_test_requested(const char *value)
{
    return value && strtol(value, nullptr, 10) == 1;
}

void devfee_window_seed(uint32_t seed)
{
    window_seed = seed;
}

void schedule_devfee_window(int64_t now)
{
    const int64_t hour = local_hour_start(now);
    const unsigned m = static_cast<unsigned>(rand_r(&window_seed)) % window_extra_choices;
    if (devfee_solo_test) {
        devfee_window_start = now + test_window_delay_s;
        devfee_window_end = devfee_window_start + window_min_s + m;
        log_message(LOG_INFO, "XEL DEVFEE: Early window scheduled at %ld (in %ld seconds)",
                    static_cast<long>(devfee_window_start), static_cast<long>(test_window_delay_s));
        return;
    }
    const unsigned d = window_span_s - m;
    devfee_window_start = hour + window_earliest_s + static_cast<unsigned>(rand_r(&window_seed)) % d;
    if (devfee_window_start <= now)   // that place has passed: a window in the next hour
        devfee_window_start = hour + 3600 + window_earliest_s + static_cast<unsigned>(rand_r(&window_seed)) % d;
    devfee_window_end = devfee_window_start + window_min_s + m;
}

void devfee_window_draw(const devfee_clock &now)
{
    schedule_devfee_window(now.wall);
    map_window_to_mono(now);
}

// One window per local hour: after the window of this hour (taken, skipped
// or ended early) comes the next hour's. When the hour has already moved on
// (a window missed across a suspend) the new hour may still get its own.
void devfee_window_draw_next(const devfee_clock &now)
{
    const int64_t hour = local_hour_start(now.wall);
    if (!devfee_solo_test && local_hour_start(devfee_window_start) == hour)
        draw_in_hour(hour + 3600);
    else
        schedule_devfee_window(now.wall);
    map_window_to_mono(now);
}

devfee_window_step devfee_window_due(bool in_window, const devfee_clock &now)
{
    if (in_window)
        return now.mono >= devfee_window_mono_end ? devfee_window_step::leave : devfee_window_step::wait;
    if (now.mono < devfee_window_mono_start)
        return devfee_window_step::wait;
    return now.mono >= devfee_window_mono_end ? devfee_window_step::missed : devfee_window_step::enter;
}

void devfee_scheduler_poll(const devfee_clock &now)
{
    const bool in_window = window_in_force();
    switch (devfee_window_due(in_window, now)) {
    case devfee_window_step::wait:
        if (in_window && !keep_window(now)) {
            leave_window(now);
            devfee_window_draw_next(now);
        }
        return;
    case devfee_window_step::missed:
        log_message(LOG_INFO, "XEL DEVFEE: window passed unseen (suspend or clock change), next one drawn");
        devfee_window_draw_next(now);
        return;
    case devfee_window_step::enter:
        if (!enter_window(now)) {
            log_message(LOG_WARNING, "Failed to enter devfee mode, will retry in next hour");
            devfee_window_draw_next(now);
        }
        return;
    case devfee_window_step::leave:
        leave_window(now);
        devfee_window_draw_next(now);
        return;
    }
}

void *devfee_scheduler_thread(void *)
{
    run_scheduler();
    return nullptr;
}

bool start_devfee_scheduler()
{
    std::lock_guard<std::mutex> g(scheduler_lock);
    if (devfee_scheduler_started.load())
        return true;
    if (devfee_solo_test_requested(getenv("DEVFEE_SOLO_TEST"))) {
        log_message(LOG_INFO, "Solo devfee test mode enabled by DEVFEE_SOLO_TEST=1");
        devfee_solo_test = true;
    }
    devfee_scheduler_started.store(true);
    scheduler_running = true;
    int rc = pthread_create(&devfee_scheduler_thread_id, nullptr, devfee_scheduler_thread, nullptr);
    if (rc != 0) {
        log_message(LOG_ERR, "Failed to create solo devfee scheduler thread");
        devfee_scheduler_started.store(false);
        scheduler_running = false;
        return false;
    }
    pthread_detach(devfee_scheduler_thread_id);
    return true;
}

void devfee_scheduler_stop()
{
    std::unique_lock<std::mutex> g(scheduler_lock);
    devfee_scheduler_started.store(false);
    scheduler_wake.notify_all();
    scheduler_wake.wait_for(g, std::chrono::seconds(10), [] { return !scheduler_running; });
}
