// Dynamic thread scaling (XELIS mode). Start-up spawns more miner threads than
// there are CPUs and lets only cpu_count of them mine; this file owns the
// per-slot flags and, through the rolling report's 30-second tick, adds idle
// slots one at a time, judging each addition by a three-sample moving average
// of the total rate. Four regressions in a row restore the best count seen;
// with every slot active the search ends. The result is cached in
// "xel_scale.cfg" beside the executable and applied at the next start.
//
// Locks: scaling_lock around each flag change, held for that change alone
// (log_message may run under it). The miners read their flag without it. The
// step state below belongs to the rolling report, which serialises its callers.

#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <string>
#include <sys/stat.h>
#include <unistd.h>

#include "log.h"
#include "net_hooks.h"
#include "network_ops.h"
#include "options.h"
#include "platform.h"
#include "scaling.h"
#include "shell.h"
#include "timing.h"

std::mutex scaling_lock;

namespace {
constexpr int ma_window = 3;                  // samples in the moving average
constexpr int trial_judge_ticks = 3;          // ticks after the activation
constexpr int regressions_to_restore = 4;
constexpr double noise_band = 0.0005;         // +-0.05 % counts as no change
constexpr long settle_seconds = 120;          // before the first trial
constexpr size_t cache_bytes_max = 4096;      // two short lines; anything larger is not ours
constexpr const char *cache_name = "xel_scale.cfg";

struct step_state {
    bool started;
    long start_time;                          // monotonic seconds of the first tick
    double ma_samples[ma_window];
    int ma_sample_index, ma_sample_count;
    double best_ma;
    int best_thread_count;
    bool trial_pending;
    int trial_ticks;
    double pre_change_ma;
    int consecutive_regressions;
    bool scaling_done;
};
step_state st;
std::string scale_cache_path;                 // built once; empty while unknown
bool scale_cache_saved;

bool slot_in_range(int id)
{
    return id >= 0 && id < thread_slots_total;
}

long monotonic_seconds()
{
    return static_cast<long>(mono_ms() / 1000);
}

const std::string &cache_path()
{
    if (!scale_cache_path.empty())
        return scale_cache_path;
    std::string link = platform_path("/proc/self/exe");
    char target[4096];
    ssize_t n = readlink(link.c_str(), target, sizeof target);
    if (n <= 0 || static_cast<size_t>(n) >= sizeof target)   // unreadable or cut short
        return scale_cache_path;
    std::string exe(target, static_cast<size_t>(n));
    size_t slash = exe.rfind('/');
    std::string dir = slash == std::string::npos ? "." : exe.substr(0, slash);
    scale_cache_path = dir + "/" + cache_name;
    return scale_cache_path;
}

void cache_warning(const char *path, const char *why)
{
    log_message(LOG_WARNING, "Dynamic Scaling: ignoring cache %s (%s)", path, why);
}

// The cache's value after "key=", whole line or nothing: a value with trailing
// garbage means the file is not ours, so it is refused rather than half-read.
bool parse_int_value(const char *text, int *out)
{
    char *end = nullptr;
    errno = 0;
    long v = strtol(text, &end, 10);
    while (end && (*end == ' ' || *end == '\t' || *end == '\r'))
        end++;
    if (end == text || *end != '\0' || errno == ERANGE || v < -2147483647L || v > 2147483647L)
        return false;
    *out = static_cast<int>(v);
    return true;
}

bool parse_double_value(const char *text, double *out)
{
    char *end = nullptr;
    double v = strtod(text, &end);
    while (end && (*end == ' ' || *end == '\t' || *end == '\r'))
        end++;
    if (end == text || *end != '\0' || !std::isfinite(v))
        return false;
    *out = v;
    return true;
}

// Fills threads and ma from the file's text; false when a key's value does not
// read or neither key is there. Other lines are ignored; a later key wins.
bool parse_cache_text(std::string text, int *threads, double *ma)
{
    bool have_any = false;
    size_t pos = 0;
    while (pos < text.size()) {
        size_t nl = text.find('\n', pos);
        std::string line = text.substr(pos, nl == std::string::npos ? std::string::npos : nl - pos);
        pos = nl == std::string::npos ? text.size() : nl + 1;
        if (line.compare(0, 8, "threads=") == 0) {
            if (!parse_int_value(line.c_str() + 8, threads))
                return false;
            have_any = true;
        } else if (line.compare(0, 3, "ma=") == 0) {
            if (!parse_double_value(line.c_str() + 3, ma))
                return false;
            have_any = true;
        }
    }
    return have_any;
}

// Reads the cache through a descriptor that refuses a symlink and checks what
// it opened: a file planted by someone else must not steer the thread count.
bool read_cache_file(const char *path, std::string *text)
{
    int fd = open(path, O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK);
    if (fd < 0) {
        if (errno == ELOOP)
            cache_warning(path, "a symbolic link");
        return false;   // absent or unreadable: as if there were no cache
    }
    struct stat sb;
    bool ok = fstat(fd, &sb) == 0;
    if (ok && !S_ISREG(sb.st_mode)) {
        cache_warning(path, "not a regular file");
        ok = false;
    } else if (ok && sb.st_uid != geteuid()) {
        cache_warning(path, "not owned by the running user");
        ok = false;
    }
    char buf[cache_bytes_max + 1];
    ssize_t n = ok ? read(fd, buf, sizeof buf) : -1;
    close(fd);
    if (!ok || n < 0)
        return false;
    if (static_cast<size_t>(n) > cache_bytes_max) {
        cache_warning(path, "does not parse");
        return false;
    }
    text->assign(buf, static_cast<size_t>(n));
    return true;
}

bool write_all(int fd, const char *text, size_t len)
{
    while (len > 0) {
        ssize_t n = write(fd, text, len);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            return false;
        text += n;
        len -= static_cast<size_t>(n);
    }
    return true;
}

void add_sample(double total)
{
    st.ma_samples[st.ma_sample_index] = total;
    st.ma_sample_index = (st.ma_sample_index + 1) % ma_window;
    if (st.ma_sample_count < ma_window)
        st.ma_sample_count++;
}

double moving_average()
{
    double sum = 0;
    for (int i = 0; i < st.ma_sample_count; i++)
        sum += st.ma_samples[i];
    return st.ma_sample_count > 0 ? sum / st.ma_sample_count : 0;
}

bool scaling_paused()
{
    if (net_hook.fee_mining())
        return true;
    return net_ops->window_pauses_scaling();
}

void save_once()
{
    if (!scale_cache_saved)
        save_scale_cache(st.best_thread_count, st.best_ma);
}

void first_tick(double total, long now)
{
    st.started = true;
    st.start_time = now;
    add_sample(total);
    st.best_ma = total;
    st.best_thread_count = active_thread_count.load();
    int cached_threads = 0;
    double cached_ma = 0;
    if (load_scale_cache(&cached_threads, &cached_ma)) {
        if (cached_threads <= 0 || cached_threads > thread_slots_total) {
            log_message(LOG_WARNING, "Dynamic Scaling: cached target invalid; ignoring");
        } else {
            log_message(LOG_INFO, COL_ORANGE "Dynamic Scaling: loaded cached target %d threads (cached MA %.2f H/s)",
                        cached_threads, cached_ma);
            apply_thread_target(cached_threads);
            st.best_thread_count = cached_threads;
            if (cached_ma > 0)
                st.best_ma = cached_ma;
        }
    }
    log_message(LOG_INFO, COL_ORANGE "Dynamic Scaling: Initialized with %d active threads", active_thread_count.load());
}

void judge_trial(double ma)
{
    double pre = st.pre_change_ma;
    double delta = pre > 0 ? (ma - pre) / pre : 0;
    int active = active_thread_count.load();
    log_message(LOG_INFO, COL_ORANGE "Dynamic Scaling: \xce\x94MA after change = %+0.2f%% -- pre: %.2f H/s, cur: %.2f H/s, active: %d",
                100 * delta, pre, ma, active);
    if (ma > st.best_ma) {
        st.best_ma = ma;
        st.best_thread_count = active;
        log_message(LOG_INFO, COL_ORANGE "Dynamic Scaling: New best MA %.2f H/s with %d threads", ma, active);
    }
    if (delta > noise_band) {
        st.consecutive_regressions = 0;
        log_message(LOG_INFO, COL_ORANGE "Dynamic Scaling: Improvement detected, keeping thread change");
    } else if (delta < -noise_band) {
        st.consecutive_regressions++;
        log_message(LOG_INFO, COL_ORANGE "Dynamic Scaling: Regression detected (consec=%d), but keeping thread change active",
                    st.consecutive_regressions);
        if (st.consecutive_regressions >= regressions_to_restore) {
            log_message(LOG_WARNING, COL_ORANGE "Dynamic Scaling: %d consecutive regressions. Restoring best config: %.2f H/s @ %d threads",
                        st.consecutive_regressions, st.best_ma, st.best_thread_count);
            apply_thread_target(st.best_thread_count);
            st.scaling_done = true;
            save_once();
        }
    } else {
        log_message(LOG_INFO, COL_ORANGE "Dynamic Scaling: Change within noise band, keeping thread change");
    }
    st.trial_pending = false;
    st.trial_ticks = 0;
}

int lowest_idle_slot()
{
    for (int i = 0; i < thread_slots_total; i++)
        if (active_thread_flags[i].load(std::memory_order_relaxed) != 1)
            return i;
    return -1;
}

void next_trial(double ma, long now)
{
    if (now - st.start_time < settle_seconds || st.ma_sample_count < ma_window) {
        log_message(LOG_INFO, COL_ORANGE "Dynamic Scaling: waiting to gather %d MA samples and stabilize", ma_window);
        return;
    }
    int slot = active_thread_count.load() < thread_slots_total ? lowest_idle_slot() : -1;
    if (slot < 0) {   // every slot mines: nothing left to try
        st.scaling_done = true;
        save_once();
        return;
    }
    activate_thread(slot);
    log_message(LOG_INFO, COL_ORANGE "Dynamic Scaling: Activated thread %d (trial); pre-change MA %.2f H/s", slot, ma);
    st.trial_pending = true;
    st.trial_ticks = 0;
    st.pre_change_ma = ma;
}
}  // namespace

bool is_thread_active(int id)
{
    if (!scaling_enabled || !active_thread_flags)
        return true;
    if (!slot_in_range(id)) {
        log_message(LOG_ERR, "is_thread_active: thread_id %d out of bounds (max %d)", id, thread_slots_total - 1);
        return false;
    }
    return active_thread_flags[id].load(std::memory_order_relaxed) != 0;
}

namespace {
// Marks slot id active (on) or idle under scaling_lock; a slot already in that
// state is left alone, so the count and the line change only on a real step.
void set_thread_active(int id, bool on, const char *caller)
{
    if (!scaling_enabled || !active_thread_flags)
        return;
    if (!slot_in_range(id)) {
        log_message(LOG_ERR, "%s: thread_id %d out of bounds (max %d)", caller, id, thread_slots_total - 1);
        return;
    }
    std::lock_guard<std::mutex> guard(scaling_lock);
    if (active_thread_flags[id].load(std::memory_order_relaxed) == (on ? 1 : 0))
        return;
    active_thread_flags[id].exchange(on ? 1 : 0);
    int now_active = on ? active_thread_count.fetch_add(1) + 1 : active_thread_count.fetch_sub(1) - 1;
    log_message(LOG_INFO, COL_ORANGE "Dynamic Scaling: %s thread %d (now %d active threads)",
                on ? "Activated" : "Deactivated", id, now_active);
}
}  // namespace

void activate_thread(int id)
{
    set_thread_active(id, true, "activate_thread");
}

void deactivate_thread(int id)
{
    set_thread_active(id, false, "deactivate_thread");
}

void apply_thread_target(int target)
{
    if (!scaling_enabled || !active_thread_flags)
        return;
    while (active_thread_count.load() > target) {
        int slot = thread_slots_total - 1;
        while (slot >= cpu_count && active_thread_flags[slot].load(std::memory_order_relaxed) == 0)
            slot--;
        if (slot < cpu_count)   // slots below the CPU count are never taken away
            break;
        deactivate_thread(slot);
        log_message(LOG_INFO, COL_ORANGE "Dynamic Scaling: Deactivated thread %d to match cached target", slot);
    }
    while (active_thread_count.load() < target) {
        int slot = lowest_idle_slot();
        if (slot < 0)
            break;
        activate_thread(slot);
        log_message(LOG_INFO, COL_ORANGE "Dynamic Scaling: Activated thread %d to match cached target", slot);
    }
}

bool load_scale_cache(int *threads, double *ma)
{
    *threads = 0;
    *ma = 0;
    const std::string &path = cache_path();
    std::string text;
    if (path.empty() || !read_cache_file(path.c_str(), &text))
        return false;
    int t = 0;
    double m = 0;
    if (!parse_cache_text(text, &t, &m)) {
        cache_warning(path.c_str(), "does not parse");
        return false;
    }
    *threads = t;
    *ma = m;
    return true;
}

// Written to a new file in the same folder and renamed over the old one: a
// reader never sees half a file, and a symlink planted at the cache's name is
// replaced, never written through.
bool save_scale_cache(int threads, double ma)
{
    const std::string &path = cache_path();
    if (path.empty())
        return false;
    std::string tmp = path + ".XXXXXX";
    int fd = mkstemp(tmp.data());   // O_CREAT | O_EXCL: never an existing file or link
    if (fd < 0) {
        log_message(LOG_WARNING, "Dynamic Scaling: failed to write %s", path.c_str());
        return false;
    }
    char text[96];
    int len = snprintf(text, sizeof text, "threads=%d\nma=%.6f\n", threads, ma);
    bool ok = len > 0 && static_cast<size_t>(len) < sizeof text && fchmod(fd, 0644) == 0 &&
              write_all(fd, text, static_cast<size_t>(len));
    ok = close(fd) == 0 && ok;
    if (!ok || rename(tmp.c_str(), path.c_str()) != 0) {
        unlink(tmp.c_str());
        log_message(LOG_WARNING, "Dynamic Scaling: failed to write %s", path.c_str());
        return false;
    }
    scale_cache_saved = true;
    return true;
}

void dynamic_scaling_step_at(double total_hs, long now)
{
    if (scaling_paused()) {
        log_message(LOG_INFO, COL_ORANGE "Dynamic Scaling: paused during DevFee window");
        return;
    }
    if (!st.started)
        first_tick(total_hs, now);
    add_sample(total_hs);
    double ma = moving_average();
    if (st.trial_pending) {
        if (++st.trial_ticks >= trial_judge_ticks)
            judge_trial(ma);
        return;
    }
    if (!st.scaling_done)
        next_trial(ma, now);
}

void dynamic_scaling_step(double total_hs)
{
    dynamic_scaling_step_at(total_hs, monotonic_seconds());
}

scaling_status scaling_status_now()
{
    return {st.started, st.best_ma, st.best_thread_count, st.trial_pending, st.trial_ticks,
            st.consecutive_regressions, st.scaling_done, scale_cache_saved, moving_average()};
}

void scaling_reset()
{
    st = step_state{};
    scale_cache_path.clear();
    scale_cache_saved = false;
}
