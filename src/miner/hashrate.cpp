// Rolling hash-rate report and rewards query. The report has no thread of its
// own: the user stratum thread, the work I/O thread and miner thread 0 call it,
// and every 30 seconds one of those calls turns the miners' hash counters into
// rates, runs the scaling step, prints the status line and asks the rewards
// service (--rpc-url) what the wallet has earned. report_lock serialises the
// callers: whoever meets another caller inside the report returns at once, so
// the tick state and the rewards state below need no lock of their own.
#include "handles.h"
#include "miner.h"

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <cstdio>
#include <cstring>
#include <curl/curl.h>
#include <deque>
#include <initializer_list>
#include <jansson.h>
#include <memory>
#include <new>
#include <string>
#include <sys/time.h>
#include <unordered_set>
#include <vector>

#include "dns.h"
#include "hashrate.h"
#include "log.h"
#include "net_hooks.h"
#include "network_ops.h"
#include "options.h"
#include "rewards.h"
#include "scaling.h"
#include "sensors.h"
#include "sha256.h"
#include "shell.h"
#include "url.h"

namespace {
constexpr double tick_seconds = 30.0;
constexpr int rewards_limit = 400;                      // blocks asked for per query
constexpr long rewards_timeout_s = 5, rewards_connect_timeout_s = 3;
constexpr size_t rewards_body_limit = 4u << 20;         // a reply of 400 blocks is far below this
constexpr long double atoms_per_coin = 100000000.0L;
constexpr int error_body_shown = 200;                   // bytes of an error reply in its log line

std::mutex report_lock;
double rolling_last_time;                 // time of day of the last tick; 0: no call yet
std::vector<uint64_t> prev_hash_counts;   // each miner's hash_count at the last tick

// Rewards state: lifetime totals for one (service, wallet, worker); a change
// of any of the three starts them again.
// The counted block hashes are remembered by their SHA-256 (32 bytes each,
// however long the text the service sent), at most rewards_seen_max of them,
// the oldest forgotten first: a service that names new hashes in every reply
// cannot grow the set without end.
struct rewards_state {
    char url[256], wallet[128], worker[64];
    std::unordered_set<std::string> seen_blue_hashes;
    std::deque<std::string> seen_order;     // the same digests, oldest first
    uint64_t total_atoms;
    uint32_t blue_count;
    int64_t last_paid_ms;
};
rewards_state rewards;

double time_of_day()
{
    timeval tv;
    gettimeofday(&tv, nullptr);
    return static_cast<double>(tv.tv_sec) + static_cast<double>(tv.tv_usec) / 1e6;
}

int64_t now_ms()
{
    using namespace std::chrono;
    return duration_cast<milliseconds>(system_clock::now().time_since_epoch()).count();
}

void reading_text(char *buf, size_t size, double value, const char *fmt)
{
    if (value > 0)
        snprintf(buf, size, fmt, value);
    else
        snprintf(buf, size, "???");
}

// Rates of the interval; also moves prev_hash_counts on. Returns the total.
double collect_rates(double elapsed, int thread_count)
{
    int n = thread_stats ? std::clamp(thread_count, 0, opt_cpu_threads) : 0;
    if (prev_hash_counts.size() < static_cast<size_t>(n))
        prev_hash_counts.resize(static_cast<size_t>(n), 0);
    double total = 0;
    for (int t = 0; t < n; t++) {
        uint64_t count = thread_stats[t].hash_count.load(std::memory_order_relaxed);
        double rate = static_cast<double>(count - prev_hash_counts[t]) / elapsed;
        thread_stats[t].rolling_hashrate.exchange(rate);
        prev_hash_counts[t] = count;
        total += rate;
    }
    return total;
}

void log_status_line(double total)
{
    double mhz, temp, power;
    {
        std::lock_guard<std::mutex> guard(sensors_lock);
        mhz = sensor_cpu_mhz;
        temp = sensor_temp_c;
        power = sensor_power_w;
    }
    log_message(LOG_INFO, "%s", rolling_status_line(total, mhz, temp, power).c_str());
}
}  // namespace

std::string rolling_status_line(double total_hs, double cpu_mhz, double temp_c, double power_w)
{
    char cpu[48], temp[48], power[48], line[320];
    reading_text(cpu, sizeof cpu, cpu_mhz, "%.1f MHz");
    reading_text(temp, sizeof temp, temp_c, "%.1f\u00b0C");
    reading_text(power, sizeof power, power_w, "%.2f W");
    if (total_hs < 1000) {
        snprintf(line, sizeof line, COL_CYAN_B "Rolling hashrate: %.2f H/s | CPU: %s | Temp: %s | Power: %s",
                 total_hs, cpu, temp, power);
        return line;
    }
    static const struct { double below, divisor; char letter; } scales[] = {
        {1e6, 1e3, 'K'}, {1e9, 1e6, 'M'}, {1e12, 1e9, 'G'}, {0, 1e12, 'T'},
    };
    const auto *s = scales;
    while (s->below != 0 && total_hs >= s->below)
        s++;
    char eff[48];
    reading_text(eff, sizeof eff, power_w > 0 ? total_hs / power_w : -1, "%.2f H/W");
    snprintf(line, sizeof line,
             COL_CYAN_B "Rolling hashrate:  %.2f %cH/s | CPU: %s | Temp: %s | Power: %s | Eff: %s",
             total_hs / s->divisor, s->letter, cpu, temp, power, eff);
    return line;
}

bool update_rolling_hashrate_at(double now, int thread_count)
{
    std::unique_lock<std::mutex> guard(report_lock, std::try_to_lock);
    if (!guard.owns_lock() || gpu_build)
        return false;
    // A clock set back would hold the report for as long as it was set back:
    // start the interval again instead.
    if (rolling_last_time == 0 || now < rolling_last_time) {
        rolling_last_time = now;
        return false;
    }
    double elapsed = now - rolling_last_time;
    if (elapsed < tick_seconds)
        return false;
    double total = collect_rates(elapsed, thread_count);
    rolling_last_time = now;
    if (net_ops->scales_threads && scaling_enabled)
        dynamic_scaling_step(total);
    log_status_line(total);
    if (opt_rpc_url[0])
        rewards_query();
    return true;
}

void update_rolling_hashrate(int thread_count)
{
    if (gpu_build)
        return;
    update_rolling_hashrate_at(time_of_day(), thread_count);
}

void rolling_report_reset()
{
    std::lock_guard<std::mutex> guard(report_lock);
    rolling_last_time = 0;
    prev_hash_counts.clear();
}

// ---- Rewards query ----

namespace {

// Peer text, with control characters replaced, as a std::string.
std::string sanitized(const std::string &text)
{
    std::vector<char> out(text.size() * 4 + 1);
    log_sanitize(out.data(), out.size(), text.c_str());
    return out.data();
}

void rewards_follow_config(const char *url)
{
    if (strncmp(rewards.url, url, sizeof rewards.url) == 0 &&
        strncmp(rewards.wallet, user_wallet, sizeof rewards.wallet) == 0 &&
        strncmp(rewards.worker, user_worker, sizeof rewards.worker) == 0)
        return;
    rewards_reset();
    snprintf(rewards.url, sizeof rewards.url, "%s", url);
    snprintf(rewards.wallet, sizeof rewards.wallet, "%s", user_wallet);
    snprintf(rewards.worker, sizeof rewards.worker, "%s", user_worker);
}

bool rewards_build_url(CURL *curl, const char *base, std::string *url)
{
    char *wallet = curl_easy_escape(curl, user_wallet, 0);
    char *worker = user_worker[0] ? curl_easy_escape(curl, user_worker, 0) : nullptr;
    bool ok = wallet && (worker || !user_worker[0]);
    if (ok) {
        *url = std::string(base) + "/miner/rewards?address=" + wallet;
        if (worker)
            *url += std::string("&worker=") + worker;
        *url += "&limit=" + std::to_string(rewards_limit);
    }
    curl_free(wallet);
    curl_free(worker);
    return ok;
}

// The own resolver's answer as a fixed resolve entry for the library.
slist_ptr rewards_resolve_list(const char *base)
{
    rewards_target target = rewards_resolve_target(base);
    if (!target.needs_dns)
        return nullptr;
    std::string address = resolve_with_custom_dns(target.host.c_str());
    if (address.empty())
        return nullptr;
    std::string entry = target.host + ":" + std::to_string(target.port) + ":" + address;
    return slist_ptr(curl_slist_append(nullptr, entry.c_str()));
}

// Fetches the reply body; false (logged) on any transfer or HTTP failure.
bool rewards_fetch(CURL *curl, const std::string &url, const char *base, bounded_body *reply)
{
    char curl_error[CURL_ERROR_SIZE] = "";
    slist_ptr resolve = rewards_resolve_list(base);
    // The service may be an IPv6 literal; every other host is taken over IPv4,
    // the family the own resolver answers in.
    bool ipv6_host = url_split(base).bracketed;
    curl_easy_setopt(curl, CURLOPT_URL, url.c_str());
    curl_easy_setopt(curl, CURLOPT_PROTOCOLS_STR, "http,https");
    curl_easy_setopt(curl, CURLOPT_USERAGENT, "vesk-agent/1.0");
    curl_easy_setopt(curl, CURLOPT_TIMEOUT, rewards_timeout_s);
    curl_easy_setopt(curl, CURLOPT_CONNECTTIMEOUT, rewards_connect_timeout_s);
    curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(curl, CURLOPT_FOLLOWLOCATION, 0L);
    curl_easy_setopt(curl, CURLOPT_IPRESOLVE, ipv6_host ? CURL_IPRESOLVE_WHATEVER : CURL_IPRESOLVE_V4);
    curl_easy_setopt(curl, CURLOPT_ERRORBUFFER, curl_error);
    curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, bounded_body_write);
    curl_easy_setopt(curl, CURLOPT_WRITEDATA, reply);
    if (resolve)
        curl_easy_setopt(curl, CURLOPT_RESOLVE, resolve.get());
    CURLcode rc = curl_easy_perform(curl);
    if (rc != CURLE_OK) {
        std::string why = sanitized(curl_error[0] ? curl_error : curl_easy_strerror(rc));
        log_message(LOG_ERR, "[Rewards] API error: curl perform error: %s", why.c_str());
        return false;
    }
    long status = 0;
    curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &status);
    if (status < 200 || status > 299) {
        std::string shown = sanitized(reply->data.substr(0, error_body_shown));
        log_message(LOG_ERR, "[Rewards] API error: http %ld body: %s", status, shown.c_str());
        return false;
    }
    return true;
}

json_t *object_get_first(json_t *obj, std::initializer_list<const char *> keys)
{
    for (const char *key : keys)
        if (json_t *v = json_object_get(obj, key))
            return v;
    return nullptr;
}

// A peer's integer where only a count from 0 up makes sense.
uint64_t non_negative(json_t *v)
{
    return json_is_integer(v) && json_integer_value(v) > 0 ? static_cast<uint64_t>(json_integer_value(v)) : 0;
}

void remember_hash(const std::string &key)
{
    if (rewards.seen_order.size() >= rewards_seen_max) {
        rewards.seen_blue_hashes.erase(rewards.seen_order.front());
        rewards.seen_order.pop_front();
    }
    rewards.seen_order.push_back(key);
    try {
        rewards.seen_blue_hashes.insert(key);
    } catch (...) {
        rewards.seen_order.pop_back();
        throw;
    }
}

bool rewards_count_block(json_t *item)
{
    json_t *hash = object_get_first(item, {"minedBlueHash", "MinedBlueHash"});
    if (!json_is_string(hash) || json_string_length(hash) == 0)
        return false;
    uint8_t digest[32];
    sha256(json_string_value(hash), json_string_length(hash), digest);
    std::string key(reinterpret_cast<const char *>(digest), sizeof digest);
    if (rewards.seen_blue_hashes.count(key))
        return false;
    try {
        remember_hash(key);
    } catch (const std::bad_alloc &) {
        // Counted all the same; only its hash is not remembered.
    }
    uint64_t amount = non_negative(object_get_first(item, {"rewardAtoms", "RewardAtoms"}));
    uint64_t paid = non_negative(object_get_first(item, {"paidAt", "PaidAt", "paidAtMS", "PaidAtMS"}));
    rewards.total_atoms = amount > UINT64_MAX - rewards.total_atoms ? UINT64_MAX : rewards.total_atoms + amount;
    rewards.blue_count++;
    rewards.last_paid_ms = std::max<int64_t>(rewards.last_paid_ms, static_cast<int64_t>(paid));
    return true;
}

}  // namespace

bool rewards_count_reply(const char *body, size_t len, unsigned *new_blocks)
{
    *new_blocks = 0;
    if (len == 0)
        body = "[]", len = 2;
    json_error_t err;
    json_ptr root(json_loadb(body, len, 0, &err));
    if (!root) {
        std::string why = sanitized(err.text);
        log_message(LOG_ERR, "[Rewards] API error: json parse error: %s at line %d col %d", why.c_str(), err.line,
                    err.column);
        return false;
    }
    if (!json_is_array(root.get())) {
        log_message(LOG_ERR, "[Rewards] API error: json is not an array");
        return false;
    }
    size_t i;
    json_t *item;
    json_array_foreach(root.get(), i, item)
        if (json_is_object(item) && rewards_count_block(item))
            (*new_blocks)++;
    return true;
}

namespace {
void rewards_log_summary(unsigned new_blocks, uint32_t solved)
{
    long double total = static_cast<long double>(rewards.total_atoms) / atoms_per_coin;
    long double avg = rewards.blue_count ? total / rewards.blue_count : 0.0L;
    std::string last = rewards.last_paid_ms ? rewards_age_text(now_ms() - rewards.last_paid_ms) : "n/a";
    log_message(LOG_INFO,
                COL_WHITE_B "[REWARDS] " COL_AZURE "BLUE (lifetime): %u blocks | total: %.8Lf | avg: %.8Lf | "
                "last: %s ago | +%u new",
                rewards.blue_count, total, avg, last.c_str(), new_blocks);
    if (!user_worker[0])
        return;
    uint32_t blue = rewards.blue_count;
    uint32_t red = solved > blue ? solved - blue : 0;
    double unpaid = solved ? 100.0 * red / solved : 0;
    double blue_share = solved ? 100.0 * blue / solved : 0;
    log_message(LOG_INFO,
                COL_WHITE_B "[REWARDS] " COL_RED "RED (inferred): %u" COL_WHITE_B " (solved & submitted=%u, blue=%u, "
                "unpaid/solved=%.1f%%, blue/solved=%.1f%%)",
                red, solved, blue, unpaid, blue_share);
}
}  // namespace

std::string rewards_age_text(long long age_ms)
{
    age_ms = std::max(age_ms, 0LL);
    char text[32];
    if (age_ms < 120000)
        snprintf(text, sizeof text, "%llds", age_ms / 1000);
    else if (age_ms < 7200000)
        snprintf(text, sizeof text, "%lldm", age_ms / 60000);
    else
        snprintf(text, sizeof text, "%lldh", age_ms / 3600000);
    return text;
}

rewards_target rewards_resolve_target(const char *url)
{
    rewards_target t{"", 80, false};
    const url_parts u = url_split(url);
    if (u.has_scheme && u.scheme == "https")
        t.port = 443;
    else if (u.has_scheme && u.scheme != "http")
        return t;
    // An IPv6 literal has nothing to resolve; credentials name no host we resolve.
    if (u.bracketed || u.has_credentials || u.host.empty() || u.host.size() > 255)
        return t;
    t.host = u.host;
    if (u.has_port) {
        size_t digits = strspn(u.port.c_str(), "0123456789");
        if (digits < 1 || digits > 7 || digits != u.port.size() || (!u.path.empty() && u.path[0] != '/'))
            return t;
        t.port = atoi(u.port.c_str());
    }
    unsigned a, b, c, d;
    char rest;
    bool dotted = sscanf(t.host.c_str(), "%3u.%3u.%3u.%3u%c", &a, &b, &c, &d, &rest) == 4 && a <= 255 &&
                  b <= 255 && c <= 255 && d <= 255 && strspn(t.host.c_str(), "0123456789.") == t.host.size();
    t.needs_dns = !dotted;
    return t;
}

void rewards_reset()
{
    rewards.seen_blue_hashes.clear();
    rewards.seen_order.clear();
    rewards.url[0] = rewards.wallet[0] = rewards.worker[0] = '\0';
    rewards.total_atoms = 0;
    rewards.blue_count = 0;
    rewards.last_paid_ms = 0;
}

size_t rewards_seen_count()
{
    return rewards.seen_blue_hashes.size();
}

void rewards_query()
{
    if (!user_wallet[0]) {
        log_message(LOG_ERR, "[Rewards] invalid config");
        return;
    }
    auto solved = static_cast<uint32_t>(net_hook.tally().user_shares);
    char base[sizeof opt_rpc_url];
    snprintf(base, sizeof base, "%s", opt_rpc_url);
    rewards_follow_config(base);
    curl_ptr curl(curl_easy_init());
    std::string url;
    if (!curl || !rewards_build_url(curl.get(), base, &url)) {
        log_message(LOG_ERR, "[Rewards] failed building URL");
        return;
    }
    bounded_body reply{{}, rewards_body_limit};
    if (!rewards_fetch(curl.get(), url, base, &reply))
        return;
    unsigned new_blocks = 0;
    if (!rewards_count_reply(reply.data.data(), reply.data.size(), &new_blocks))
        return;
    rewards_log_summary(new_blocks, solved);
}
