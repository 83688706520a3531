// Hoosat dev fee, its two inputs: the user name dev-fee shares are mined under
// (devfee_user) and the dev-fee pool (select_devfee_pool). The pool is chosen
// from a plain-text candidate list fetched over HTTPS: each candidate is timed
// by a TCP connect and tested with a stratum connection and subscription on
// devfee_ctx, and the fastest good one wins. With --same-stratum the dev fee
// goes to the user's own pool URL.
//
// select_devfee_pool borrows devfee_ctx, so it runs only on the dev-fee
// stratum thread while that thread holds no connection of its own.
#include <algorithm>
#include <arpa/inet.h>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <curl/curl.h>
#include <fcntl.h>
#include <memory>
#include <mutex>
#include <netinet/in.h>
#include <poll.h>
#include <string>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>
#include <vector>

#include "build_config.h"
#include "devfee.h"
#include "devfee_pool.h"
#include "devfee_user.h"
#include "dns.h"
#include "handles.h"
#include "log.h"
#include "options.h"
#include "shell.h"
#include "stratum.h"
#include "timing.h"
#include "url.h"

char devfee_user[256];

namespace {
constexpr int list_port_default = 443;
constexpr int best_latency_start_ms = 1000000;
// A blocking connect or a stalled download would hold up the operator's own
// mining at start-up (miners wait for the dev-fee connection), so both get a
// bound the operating system's defaults do not give.
constexpr int latency_connect_limit_ms = 5000;
constexpr long list_connect_timeout_ms = 10000;
constexpr long list_total_timeout_ms = 30000;
// However long the list and however its pools behave: at most this many
// candidates, each given this long for its timing connect, its connection
// and its subscription reply, and the whole selection, download included,
// this long. The dev-fee start-up bounds itself on top (devfee_hoo.cpp).
constexpr size_t candidates_max = 16;
constexpr int64_t candidate_limit_ms = 3000;
constexpr int64_t selection_limit_ms = 20000;

// Endpoints replaced by tests in-process; empty: environment, then built-in.
std::mutex endpoint_lock;
std::string test_list_url, test_pool_url, test_ca_file;


bool worker_char(char c)
{
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_' || c == '-';
}

// Worker part of "wallet.worker": usable characters after the last dot, at most 16.
std::string worker_from_user(const char *user)
{
    std::string worker;
    const char *dot = user ? strrchr(user, '.') : nullptr;
    if (!dot)
        return worker;
    for (const char *p = dot + 1; *p && worker.size() < 16; p++)
        if (worker_char(*p))
            worker += *p;
    return worker;
}

std::string random_worker()
{
    static const char letters[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz";
    uint32_t s = static_cast<uint32_t>(time(nullptr)) ^ static_cast<uint32_t>(getpid()) ^
                 static_cast<uint32_t>(clock());
    std::string worker;
    for (int k = 0; k < 3; k++) {
        s = s * 1103515245u + 12345u;
        worker += letters[(s >> 16) % 52];
    }
    return worker;
}

bool ip_literal(const char *host, bool *v4)
{
    unsigned char buf[sizeof(in6_addr)];
    *v4 = inet_pton(AF_INET, host, buf) == 1;
    return *v4 || inet_pton(AF_INET6, host, buf) == 1;
}

std::string safe_text(const std::string &text)
{
    std::string shown(text.size() + 1, '\0');
    log_sanitize(shown.data(), shown.size(), text.c_str());
    shown.resize(strlen(shown.c_str()));
    return shown;
}

bool download_list(const std::string &list_url, bounded_body *body, int64_t limit_ms)
{
    if (limit_ms <= 0)
        return false;
    curl_ptr curl(curl_easy_init());
    if (!curl)
        return false;
    char host[256];
    int port = list_port_default;
    if (split_url_host_port(list_url.c_str(), host, &port) != 0) {
        log_message(LOG_WARNING, "FAILED TO GET DEVFEE CANDIDATE STRATA");
        return false;
    }
    slist_ptr resolve;
    bool v4;
    if (!ip_literal(host, &v4)) {
        // Our own resolver, so libcurl never asks the system's for this host.
        std::string address = resolve_with_custom_dns(host);
        if (address.empty())
            return false;
        char entry[512];
        snprintf(entry, sizeof entry, "%s:%d:%s", host, port, address.c_str());
        resolve.reset(curl_slist_append(nullptr, entry));
        if (!resolve)
            return false;
        curl_easy_setopt(curl.get(), CURLOPT_RESOLVE, resolve.get());
    }
    std::string ca_file;
    {
        std::lock_guard<std::mutex> g(endpoint_lock);
        ca_file = test_ca_file;
    }
    if (!ca_file.empty())
        curl_easy_setopt(curl.get(), CURLOPT_CAINFO, ca_file.c_str());
    curl_easy_setopt(curl.get(), CURLOPT_URL, list_url.c_str());
    curl_easy_setopt(curl.get(), CURLOPT_PROTOCOLS_STR, "https");
    curl_easy_setopt(curl.get(), CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(curl.get(), CURLOPT_CONNECTTIMEOUT_MS, std::min<long>(list_connect_timeout_ms, limit_ms));
    curl_easy_setopt(curl.get(), CURLOPT_TIMEOUT_MS, std::min<long>(list_total_timeout_ms, limit_ms));
    curl_easy_setopt(curl.get(), CURLOPT_WRITEFUNCTION, bounded_body_write);
    curl_easy_setopt(curl.get(), CURLOPT_WRITEDATA, body);
    CURLcode rc = curl_easy_perform(curl.get());
    long status = 0;
    curl_easy_getinfo(curl.get(), CURLINFO_RESPONSE_CODE, &status);
    if (opt_debug && rc != CURLE_OK)
        log_message(LOG_DEBUG, "DevFee candidate list download failed: %s", curl_easy_strerror(rc));
    return rc == CURLE_OK && status / 100 == 2 && !body->data.empty();
}

// Stratum test of one candidate on devfee_ctx: connect and subscribe.
bool candidate_answers(const std::string &url)
{
    stratum_set_url(devfee_ctx, url.c_str());
    return stratum_open_connection(devfee_ctx, url.c_str()) && stratum_subscribe(devfee_ctx, devfee_user);
}
// A candidate ranks by its latency; one whose latency could not be measured
// (-1) ranks after every measured one, so it is chosen only when no measured
// candidate passed the stratum test.
bool better_latency(int latency, int best, bool have_choice)
{
    if (!have_choice)
        return true;
    if (latency < 0)
        return false;
    return best < 0 || latency < best;
}

}  // namespace

void build_devfee_user()
{
    std::string worker;
    {
        std::lock_guard<std::mutex> g(url_lock);
        worker = worker_from_user(rpc_user);
    }
    if (worker.empty())
        worker = random_worker();
    snprintf(devfee_user, sizeof devfee_user, "hoosat:%s.%s_DF", TARVIC_DEVFEE_HOO_WALLET, worker.c_str());
    devfee_ctx->share_worker = devfee_user;   // the dev-fee pool's shares go out under this name
}

int split_url_host_port(const char *url, char host[256], int *port)
{
    const url_parts u = url_split(url);
    if (!u.has_scheme || !u.has_port || u.host.size() > 255 || u.port.size() > 7)
        return -1;
    memcpy(host, u.host.c_str(), u.host.size() + 1);
    *port = static_cast<int>(strtol(u.port.c_str(), nullptr, 10));
    return 0;
}


std::vector<std::string> devfee_parse_candidates(const std::string &body)
{
    std::vector<std::string> out;
    size_t pos = 0;
    while (pos < body.size()) {
        size_t end = body.find_first_of("\r\n", pos);
        if (end == std::string::npos)
            end = body.size();
        size_t first = body.find_first_not_of(" \t", pos);
        if (first != std::string::npos && first < end && body[first] != '#')
            out.push_back(body.substr(first, end - first));
        pos = end + 1;
    }
    return out;
}

int devfee_measure_latency(const char *host, int port, int limit_ms)
{
    bool v4;
    std::string address = ip_literal(host, &v4) ? std::string(host) : resolve_with_custom_dns(host);
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_port = htons(static_cast<uint16_t>(port));
    if (address.empty() || inet_pton(AF_INET, address.c_str(), &sa.sin_addr) != 1)
        return -1;
    timeval before, after;
    gettimeofday(&before, nullptr);
    int fd = socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (fd < 0)
        return -1;
    bool ok = connect(fd, reinterpret_cast<sockaddr *>(&sa), sizeof sa) == 0;
    if (!ok && errno == EINPROGRESS) {
        pollfd p{fd, POLLOUT, 0};
        int err = 0;
        socklen_t len = sizeof err;
        ok = poll(&p, 1, std::min(limit_ms, latency_connect_limit_ms)) == 1 && getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &len) == 0 &&
             err == 0;
    }
    gettimeofday(&after, nullptr);
    close(fd);
    if (!ok)
        return -1;
    return static_cast<int>((after.tv_sec - before.tv_sec) * 1000 + (after.tv_usec - before.tv_usec) / 1000);
}

std::string devfee_list_url()
{
    std::lock_guard<std::mutex> g(endpoint_lock);
    return !test_list_url.empty() ? test_list_url : TARVIC_DEVFEE_LIST_URL;
}

std::string devfee_fallback_pool_url()
{
    std::lock_guard<std::mutex> g(endpoint_lock);
    return !test_pool_url.empty() ? test_pool_url : TARVIC_DEVFEE_HOO_POOL_URL;
}

void devfee_set_endpoints(const char *list_url, const char *pool_url, const char *ca_file)
{
    std::lock_guard<std::mutex> g(endpoint_lock);
    test_list_url = list_url ? list_url : "";
    test_pool_url = pool_url ? pool_url : "";
    test_ca_file = ca_file ? ca_file : "";
}

namespace {
// Connects to and subscribes at each candidate in turn until end_ms; the
// fastest good one, or "". Each test runs under a deadline on devfee_ctx.
std::string test_candidates(const std::vector<std::string> &candidates, int64_t end_ms, int *best_latency)
{
    std::string chosen;
    int best = best_latency_start_ms;
    size_t tried = 0;
    for (const std::string &c : candidates) {
        if (shutting_down.load(std::memory_order_relaxed))
            break;
        int64_t now = mono_ms();
        if (now >= end_ms) {
            log_message(LOG_WARNING, "DevFee pool selection out of time after %zu of %zu candidates", tried,
                        candidates.size());
            break;
        }
        tried++;
        char host[256];
        int port = 0;
        std::string checked_host;
        int checked_port;
        if (split_url_host_port(c.c_str(), host, &port) != 0 ||
            !stratum_url_host_port(c.c_str(), &checked_host, &checked_port)) {
            log_message(LOG_DEBUG, "DevFee candidate skipped, not a stratum URL with a host and a port: %s",
                        safe_text(c).c_str());
            continue;
        }
        int64_t candidate_end = std::min(now + candidate_limit_ms, end_ms);
        std::string shown = safe_text(c);
        int latency = devfee_measure_latency(host, port, static_cast<int>(candidate_end - now));
        log_message(LOG_DEBUG, "Stratum %s latency: %d ms", shown.c_str(), latency);
        devfee_ctx->deadline_ms = candidate_end;
        bool good = candidate_answers(c);
        if (good) {
            log_message(LOG_DEBUG, COL_BLUE_B "DevFee candidate Stratum %s is good", shown.c_str());
            if (better_latency(latency, best, !chosen.empty())) {
                chosen = c;
                best = latency;
            }
        }
        stratum_close_connection(devfee_ctx);
    }
    *best_latency = best;
    return chosen;
}
}  // namespace

std::string select_devfee_pool()
{
    if (opt_same_stratum) {
        log_message(LOG_INFO, COL_YELLOW_REV "Mining DevFee to user stratum");
        return current_rpc_url();
    }
    log_message(LOG_INFO, COL_BLUE_B "Finding Best DevFee Stratum");
    // A bound the caller set (the dev-fee start-up) holds here too.
    const int64_t outer_deadline = devfee_ctx->deadline_ms;
    int64_t end_ms = mono_ms() + selection_limit_ms;
    if (outer_deadline && outer_deadline < end_ms)
        end_ms = outer_deadline;
    bounded_body body{{}, devfee_list_max_bytes};
    if (!download_list(devfee_list_url(), &body, end_ms - mono_ms()))
        return std::string();
    std::vector<std::string> candidates = devfee_parse_candidates(body.data);
    if (candidates.size() > candidates_max) {
        log_message(LOG_WARNING, "DevFee candidate list holds %zu entries; the first %zu are tried", candidates.size(),
                    candidates_max);
        candidates.resize(candidates_max);
    }
    int best = best_latency_start_ms;
    std::string chosen = test_candidates(candidates, end_ms, &best);
    devfee_ctx->deadline_ms = outer_deadline;
    if (!chosen.empty())
        log_message(LOG_INFO, COL_GREEN_B "Selected best DevFee Stratum: %s (latency %d ms)", safe_text(chosen).c_str(),
                    best);
    return chosen;
}
