// Monitoring API commands. Each handler writes its reply into the caller's
// buffer and returns its length. The counters are read without locks, so the
// values of one summary may be momentarily inconsistent with each other.
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <memory>
#include <mutex>
#include <string>

#include "api.h"
#include "build_config.h"
#include "handles.h"
#include "log.h"
#include "miner.h"
#include "network_ops.h"
#include "options.h"
#include "platform.h"
#include "stratum.h"
#include "stratum_ctx.h"
#include "timing.h"
#include "workio.h"
#include "xelis_node.h"

time_t api_start_time;
std::atomic<bool> api_quit_requested{false};

namespace {

size_t write_reply(char *out, size_t cap, const char *fmt, ...) __attribute__((format(printf, 3, 4)));
size_t write_reply(char *out, size_t cap, const char *fmt, ...)
{
    va_list ap;
    va_start(ap, fmt);
    int n = vsnprintf(out, cap, fmt, ap);
    va_end(ap);
    if (n < 0) {
        out[0] = '\0';
        return 0;
    }
    return static_cast<size_t>(n) < cap ? static_cast<size_t>(n) : cap - 1;
}

size_t empty_reply(char *out)
{
    out[0] = '\0';
    return 0;
}

// A decimal integer from a sysfs file; false when it cannot be opened or read.
bool read_sys_int(const char *system_path, long *value)
{
    unique_file f(fopen(platform_path(system_path).c_str(), "r"));
    return f && fscanf(f.get(), "%ld", value) == 1;
}

float cpu_temperature()
{
    static const char *const paths[] = {
        "/sys/devices/platform/coretemp.0/hwmon/hwmon1/temp1_input",
        "/sys/class/hwmon/hwmon1/temp1_input",
        "/sys/class/hwmon/hwmon0/temp1_input",
        "/sys/devices/platform/coretemp.0/hwmon/hwmon0/temp2_input",
        "/sys/class/hwmon/hwmon0/temp2_input",
        "/sys/class/hwmon/hwmon0/device/temp1_input",
    };
    for (const char *path : paths) {
        unique_file f(fopen(platform_path(path).c_str(), "r"));
        if (!f)
            continue;
        long milli = 0;
        return fscanf(f.get(), "%ld", &milli) == 1 ? static_cast<float>(milli) / 1000.0f : 0.0f;
    }
    return 0.0f;
}

double rate_origin = mono_seconds();   // reset when the thread starts

double total_rate()
{
    double sum = 0;
    for (int i = 0; i < opt_cpu_threads; i++)
        sum += api_thread_rate(i);
    return sum;
}

size_t api_summary(const api_call &, char *out, size_t cap)
{
    time_t now = time(nullptr);
    double uptime = difftime(now, api_start_time);
    uint64_t accepted = accepted_count.load(std::memory_order_relaxed);
    uint64_t rejected = rejected_count.load(std::memory_order_relaxed);
    // global_hashrate is taken at share results only; before the first one
    // (and in benchmark mode, which has none) the miners' own rates stand in.
    uint64_t global = global_hashrate.load(std::memory_order_relaxed);
    double rate = global > 0 ? static_cast<double>(global) : total_rate();
    const char *algo = opt_algo >= 0 && opt_algo < ALGO_COUNT && algorithm_names[opt_algo] ? algorithm_names[opt_algo] : "";
    double net = net_diff.load(std::memory_order_relaxed);
    double diff = net > 0 ? net : last_stratum_diff.load(std::memory_order_relaxed);
    long freq = 0;
    if (!read_sys_int("/sys/devices/system/cpu/cpu0/cpufreq/cpuinfo_cur_freq", &freq))
        freq = 0;
    return write_reply(out, cap,
                       "NAME=%s;VER=%s;API=%s;ALGO=%.63s;CPUS=%d;KHS=%.2f;GPUS=%d;GKHS=%.2f;GSOLV=%lu;GACC=%lu;"
                       "GREJ=%lu;SOLV=%d;ACC=%d;REJ=%d;ACCMN=%.3f;DIFF=%.6f;TEMP=%.1f;FAN=%d;FREQ=%d;UPTIME=%.0f;TS=%u|",
                       "tarvic", TARVIC_VERSION, "1.1", algo, opt_cpu_threads, rate / 1000.0, 0, 0.0, 0UL,
                       static_cast<unsigned long>(accepted), static_cast<unsigned long>(rejected),
                       static_cast<int>(solved_count.load(std::memory_order_relaxed)), static_cast<int>(accepted),
                       static_cast<int>(rejected), static_cast<double>(accepted) * 60.0 / (uptime > 0 ? uptime : 1.0),
                       diff, static_cast<double>(cpu_temperature()), 0,
                       static_cast<int>(freq), uptime, static_cast<unsigned>(now));
}

// Whole entries only: a thread count whose entries do not fit the buffer
// shows the first ones.
size_t api_threads(const api_call &, char *out, size_t cap)
{
    size_t len = empty_reply(out);
    for (int i = 0; i < opt_cpu_threads; i++) {
        char entry[64];
        int n = snprintf(entry, sizeof entry, "CPU=%d;KHS=%.2f|", i, api_thread_rate(i) / 1000.0);
        if (n < 0 || static_cast<size_t>(n) >= sizeof entry || len + static_cast<size_t>(n) >= cap)
            break;
        memcpy(out + len, entry, static_cast<size_t>(n) + 1);
        len += static_cast<size_t>(n);
    }
    return len;
}

// seturl and quit change what the miner does. They need --api-remote and a
// request that no web page can have sent: a page reaches the port only with
// an HTTP request, whose first line is never a bare command, and a WebSocket
// request from a page always carries Origin. So a plain command line over TCP
// and a WebSocket request without Origin are obeyed; a plain HTTP request and
// anything with an Origin header are refused.
bool control_refused(const api_call &call, const char *command, char *out, size_t cap, size_t *len)
{
    if (call.control_allowed)
        return false;
    log_message(LOG_WARNING, "API: %s from %s refused: plain HTTP request or Origin header", command, call.client);
    *len = write_reply(out, cap, "error=not allowed over plain HTTP or with an Origin header|");
    return true;
}

// A new primary URL keeps the mining mode: pool (stratum) URLs replace pool
// URLs, node URLs replace their like. Benchmark runs use no pool.
bool url_keeps_mode(const char *url)
{
    return opt_benchmark || stratum_option_selects_pool(url) == have_stratum;
}

size_t api_seturl(const api_call &call, char *out, size_t cap)
{
    if (opt_api_remote <= 0)
        return empty_reply(out);
    size_t len = 0;
    if (control_refused(call, "seturl", out, cap, &len))
        return len;
    if (!call.param || call.param_bad || !stratum_option_acceptable(call.param)) {
        log_message(LOG_WARNING, "API: seturl from %s refused: invalid URL", call.client);
        return write_reply(out, cap, "error=invalid URL|");
    }
    if (!url_keeps_mode(call.param)) {
        log_message(LOG_WARNING, "API: seturl from %s refused: the URL would change the mining mode", call.client);
        return write_reply(out, cap, "error=URL would change the mining mode|");
    }
    std::string shown = call.param;
    mask_url_argument(shown.data());
    char shown_s[300];
    log_sanitize(shown_s, sizeof shown_s, shown.c_str());
    log_message(LOG_NOTICE, "API: seturl from %s: %s", call.client, shown_s);
    // -o swaps every URL text under url_lock; the old texts are freed after.
    apply_option('o', call.param, nullptr);
    net_ops->after_seturl();
    stratum_url_changed.store(true, std::memory_order_relaxed);
    return write_reply(out, cap, "ok|");
}

size_t api_quit(const api_call &call, char *out, size_t cap)
{
    if (opt_api_remote <= 0)
        return empty_reply(out);
    size_t len = 0;
    if (control_refused(call, "quit", out, cap, &len))
        return len;
    log_message(LOG_NOTICE, "API: quit from %s", call.client);
    api_quit_requested.store(true, std::memory_order_relaxed);
    return write_reply(out, cap, "bye|");
}

size_t api_gpus(const api_call &, char *out, size_t)
{
    return empty_reply(out);
}

size_t api_help(const api_call &, char *out, size_t cap)
{
    return write_reply(out, cap, "summary\nthreads\nseturl\nquit\ngpus\n|");
}
}  // namespace

const api_command api_commands[6] = {
    {"summary", api_summary}, {"threads", api_threads}, {"seturl", api_seturl},
    {"quit", api_quit},       {"gpus", api_gpus},       {"help", api_help},
};

const api_command *api_find_command(const char *name)
{
    for (const api_command &cmd : api_commands)
        if (strcmp(cmd.name, name) == 0)
            return &cmd;
    return nullptr;
}

void api_reset_rate_origin()
{
    rate_origin = mono_seconds();
}

// XelisV3 miners keep their scan rate; otherwise the rolling report's rate
// once it has run, and until then the thread's hashes since the API started.
double api_thread_rate(int thr_id)
{
    if (thr_id < 0 || thr_id >= opt_cpu_threads)
        return 0;
    if (thread_hashrates) {
        std::lock_guard<std::mutex> guard(thread_hashrates_lock);
        if (thread_hashrates[thr_id] > 0)
            return thread_hashrates[thr_id];
    }
    if (!thread_stats)
        return 0;
    double rolling = thread_stats[thr_id].rolling_hashrate.load(std::memory_order_relaxed);
    if (rolling > 0)
        return rolling;
    double secs = mono_seconds() - rate_origin;
    uint64_t hashes = thread_stats[thr_id].hash_count.load(std::memory_order_relaxed);
    return secs > 0 ? static_cast<double>(hashes) / secs : 0;
}
