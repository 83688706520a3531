// Pool fail-over: moves the user's pool between the primary and its backups.
// A flip (connection lost, failed connects, a run of rejects, job starvation)
// goes to the next backup, round-robin, never back to the primary; only the
// probe, every primary_probe_interval seconds while on a backup, returns to
// it. Both only replace rpc_url and raise stratum_url_changed: the user
// stratum thread makes the new connection. Flips and switch-backs share a
// 20-second cooldown.
//
// failover_lock serialises the decisions (the user stratum thread, the work
// I/O thread through share_result and the dev-fee thread may all flip); it is
// taken before url_lock and never held with shared_work_lock or across the
// probe's connection.
#include <cstring>
#include <ctime>
#include <memory>
#include <mutex>
#include <string>

#include "log.h"
#include "net_hooks.h"
#include "options.h"
#include "shell.h"
#include "stratum.h"
#include "timing.h"
#include "url.h"

std::atomic<bool> stratum_url_changed{false};
std::atomic<bool> on_backup_stratum{false};
int backup_index;
int primary_probe_interval = 300;

namespace {
constexpr time_t flip_cooldown_seconds = 20;
constexpr int64_t primary_probe_limit_ms = 3000;   // connect and TLS handshake together

std::mutex failover_lock;
time_t last_flip_time;        // 0: never
time_t primary_probe_time;    // first flip away from the primary, or the last probe
std::string primary_url_copy;

void note_url_change()
{
    stratum_url_changed.store(true);
    net_hook.user_pool_moved();
}

// Under failover_lock: the backup a flip goes to, or "" when it goes nowhere.
std::string choose_flip_target(time_t now, int *count, int *index)
{
    std::lock_guard<std::mutex> g(url_lock);
    *count = backup_url_count;
    if (backup_url_count <= 0) {
        log_message(LOG_DEBUG, "Stratum Flip ignored: no backups configured");
        return {};
    }
    if (on_backup_stratum.load()) {
        backup_index = (backup_index + 1) % backup_url_count;
    } else {
        if (backup_index >= backup_url_count)
            backup_index = 0;
        on_backup_stratum.store(true);
        primary_probe_time = now;
    }
    *index = backup_index;
    const char *target = backup_urls[backup_index];
    if (!target || !*target || (rpc_url && strcmp(rpc_url, target) == 0))
        return {};
    return target;
}
}  // namespace

void set_rpc_url(const char *url)
{
    char *copy = strdup(url ? url : "");
    char *old;
    {
        std::lock_guard<std::mutex> g(url_lock);
        old = rpc_url;
        rpc_url = copy;
        rpc_url_host = copy ? url_after_scheme(copy) : nullptr;
    }
    free(old);
}

void flip_stratum_url(const char *reason)
{
    time_t now = time(nullptr);
    std::string target;
    int count = 0, index = 0;   // for the log line, taken under the locks
    {
        std::lock_guard<std::mutex> g(failover_lock);
        if (last_flip_time && now - last_flip_time < flip_cooldown_seconds) {
            log_message(LOG_DEBUG, "Stratum Flip ignored: cooldown active (%ds left)",
                        static_cast<int>(flip_cooldown_seconds - (now - last_flip_time)));
            return;
        }
        last_flip_time = now;
        target = choose_flip_target(now, &count, &index);
        if (target.empty())
            return;
        set_rpc_url(target.c_str());
        note_url_change();
    }
    {
        std::lock_guard<std::mutex> g(shared_work_lock);
        work_clear(&shared_work);
        shared_work_time.store(0, std::memory_order_relaxed);
    }
    {   // the nonce split's copy of the user's job goes with the old pool too
        work_slot split = net_hook.split_user_job();
        std::lock_guard<std::mutex> g(*split.lock);
        work_clear(split.w);
    }
    restart_all_miners();
    log_message(LOG_INFO, COL_RED_N "Flipped stratum URL to %s (%s) [backup %d/%d]", url_without_credentials(target).c_str(),
                reason ? reason : "flip", index + 1, count);
}

void probe_primary_stratum()
{
    if (!on_backup_stratum.load())
        return;
    std::string primary;
    {
        std::lock_guard<std::mutex> g(failover_lock);
        {
            std::lock_guard<std::mutex> u(url_lock);
            if (primary_url && *primary_url)
                primary = primary_url;
            else if (primary_url_copy.empty() && rpc_url)
                primary_url_copy = rpc_url;
        }
        if (primary.empty())
            primary = primary_url_copy;
        if (primary.empty())
            return;
        time_t now = time(nullptr);
        if (primary_probe_time == 0) {
            primary_probe_time = now;
            return;
        }
        if (now - primary_probe_time < primary_probe_interval)
            return;
        primary_probe_time = now;
    }
    // The connection alone (TCP, and TLS for stratum+tcps), no session. It
    // runs inside the waits of the user and dev-fee stratum threads, so a
    // primary that stalls must not hold up the backup's lines for long.
    auto probe = std::make_unique<stratum_ctx>();
    snprintf(probe->name, sizeof probe->name, "Primary-Probe");
    probe->deadline_ms = mono_ms() + primary_probe_limit_ms;
    bool reachable = stratum_open_connection(probe.get(), primary.c_str());
    stratum_close_connection(probe.get());
    if (!reachable)
        return;
    log_message(LOG_INFO, COL_GREEN_B "Primary stratum is reachable again. Switching back.");
    std::lock_guard<std::mutex> g(failover_lock);
    set_rpc_url(primary.c_str());
    on_backup_stratum.store(false);
    note_url_change();
    last_flip_time = time(nullptr);
}

void check_job_starvation()
{
    {
        std::lock_guard<std::mutex> g(url_lock);
        if (backup_url_count <= 0)
            return;
    }
    time_t now = time(nullptr);
    time_t last;
    {
        std::lock_guard<std::mutex> g(shared_work_lock);
        last = shared_work_time.load(std::memory_order_relaxed);
    }
    if (last == 0 || now - last < opt_starvation_seconds)
        return;
    log_message(LOG_ERR, "Job starvation for %d seconds; flipping stratum URL", opt_starvation_seconds);
    flip_stratum_url("job-starvation");
    std::lock_guard<std::mutex> g(shared_work_lock);
    shared_work_time.store(now, std::memory_order_relaxed);
}

void failover_reset()
{
    std::lock_guard<std::mutex> g(failover_lock);
    last_flip_time = primary_probe_time = 0;
    primary_url_copy.clear();
    backup_index = 0;
    on_backup_stratum.store(false);
    stratum_url_changed.store(false);
}
