// Where the miner mines and as whom: -o (primary pool or node URL, optionally
// followed by backups), -O (one more backup), -u, -p and --rpc-url.
//
// The API's seturl applies -o while other threads mine, so every text here
// that a running thread reads is replaced under url_lock and the old copy is
// freed only after the lock is released (readers never hold a bare pointer
// outside the lock). Passwords never reach a log line or standard error: a
// primary URL keeps the letter x in place of its password, a backup URL loses
// its password altogether.
#include <algorithm>
#include <arpa/inet.h>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <strings.h>
#include <vector>

#include "log.h"
#include "options.h"
#include "url.h"

namespace {
const char *const accepted_schemes[] = {"http", "https", "ws", "stratum+tcp", "stratum+tcps"};

bool starts_with_nocase(const std::string &text, const char *prefix)
{
    return strncasecmp(text.c_str(), prefix, strlen(prefix)) == 0;
}

bool has_accepted_scheme(const std::string &url)
{
    url_parts u = url_split(url);
    for (const char *scheme : accepted_schemes)
        if (url_scheme_is(u, scheme))
            return true;
    return false;
}

std::vector<std::string> split_url_list(const char *arg)
{
    std::vector<std::string> tokens;
    std::string current;
    for (const char *p = arg ? arg : ""; ; p++) {
        if (*p == ' ' || *p == ',' || *p == '\0') {
            if (!current.empty())
                tokens.push_back(current);
            current.clear();
            if (*p == '\0')
                break;
        } else {
            current += *p;
        }
    }
    return tokens;
}

// A URL token cut at its scheme and credentials: the credentials are the text
// between the scheme (or the start) and the last at-sign.
url_parts split_url(const std::string &token)
{
    return url_split(token, url_credentials::through_last_at);
}

std::string prefix_of(const url_parts &u)
{
    return u.has_scheme ? u.scheme + "://" : std::string();
}

// The token with its password left out (backups) or shown as x (primary).
std::string join_url(const url_parts &u, bool keep_password_as_x)
{
    std::string out = prefix_of(u);
    if (u.has_credentials) {
        out += u.user;
        if (u.has_password && keep_password_as_x)
            out += u.pass.empty() ? ":" : ":x";
        out += '@';
    }
    return out + u.address;
}

bool host_part_valid(const url_parts &u)
{
    return !u.address.empty() && u.address[0] != '/';
}

// host:port without a scheme names a stratum pool, as other miners take it.
const char default_scheme[] = "stratum+tcp://";

// Replace one heap text that other threads read under url_lock; the caller
// holds the lock and frees the returned old text after releasing it.
char *swap_text(char **slot, const std::string &value)
{
    char *old = *slot;
    *slot = strdup(value.c_str());
    return old;
}

bool user_is_hoosat(const char *user)
{
    return user && (strncmp(user, "hoosat:", 7) == 0 || strncmp(user, "hoosattest:", 11) == 0);
}

bool user_is_xelis(const char *user)
{
    return user && (strncmp(user, "xel:", 4) == 0 || strncmp(user, "xet:", 4) == 0);
}

// A node URL selects solo mode only for XELIS: a Hoohash run (--mrr, or a
// Hoosat user name that start-up will act on) keeps it as given.
bool hoohash_run()
{
    if (network_chosen)
        return opt_hoo;
    return opt_hoo || opt_algo == ALGO_HOOHASHV110 || user_is_hoosat(rpc_user);
}

// The mode flags are read by running threads when the API's seturl applies
// -o: a flag is written only when its value changes (seturl never changes
// the mode, so at run time they are never written).
void set_flag(bool &flag, bool value)
{
    if (flag != value)
        flag = value;
}

void set_solo_mode(const char *url)
{
    set_flag(xel_ws_solo, true);
    set_flag(opt_no_stratum, true);
    set_flag(have_stratum, false);
    log_message(LOG_INFO, "XELIS WebSocket SOLO mode: %s", url);
}

// The first backup that is no stratum URL (the fail-over could never mine
// on it), or empty.
std::string first_non_stratum_backup()
{
    std::lock_guard<std::mutex> guard(url_lock);
    for (int i = 0; i < backup_url_count; i++)
        if (!starts_with_nocase(backup_urls[i], "stratum"))
            return backup_urls[i];
    return {};
}

[[noreturn]] void refuse_for_hoosat(const std::string &url)
{
    fprintf(stderr, "a Hoosat run needs a stratum pool URL -- '%s'\n", url.c_str());
    usage_error_exit();
}

// Hoosat has no node mode, and the fail-over could never mine on a backup
// that is no stratum URL.
void refuse_non_stratum_backup()
{
    if (!hoohash_run() || opt_benchmark)
        return;
    std::string bad = first_non_stratum_backup();
    if (!bad.empty())
        refuse_for_hoosat(bad);
}

// Pool or node: runs when -o is applied at run time, and at the end of a
// command-line scan, when the user name and so the network is known. Hoosat
// has no node mode: any URL but a stratum one would never mine.
void select_url_mode(bool benchmark)
{
    std::string url = current_rpc_url();
    if (benchmark) {
        set_flag(have_stratum, false);
    } else {
        set_flag(have_stratum, starts_with_nocase(url, "stratum"));
        bool xelis = !hoohash_run();
        if (!xelis && !opt_benchmark) {
            if (!have_stratum)
                refuse_for_hoosat(url);
            refuse_non_stratum_backup();
        }
        if (xelis && !have_stratum) {
            std::string converted;
            url_parts u = url_split(url);
            if (url_scheme_is(u, "http"))
                converted = std::string("ws://") + url_after_scheme(url.c_str());
            else if (url_scheme_is(u, "https"))
                converted = std::string("wss://") + url_after_scheme(url.c_str());
            if (!converted.empty()) {
                log_message(LOG_INFO, "Auto-converting XELIS URL from %s to %s", url.c_str(), converted.c_str());
                std::unique_lock<std::mutex> guard(url_lock);
                char *old = swap_text(&rpc_url, converted);
                rpc_url_host = url_after_scheme(rpc_url);
                guard.unlock();
                free(old);
                url = converted;
            }
            set_solo_mode(url.c_str());
        }
        if (xelis && (url_scheme_is(url_split(url), "ws") || url_scheme_is(url_split(url), "wss")))
            set_solo_mode(url.c_str());
    }
    std::unique_lock<std::mutex> guard(url_lock);
    char *old = swap_text(&primary_url, url);
    guard.unlock();
    free(old);
}

struct pending_mode {
    bool scanning = false;
    bool pending = false;
    bool benchmark = false;
};
pending_mode url_mode;

// The primary URL that a token becomes; empty when -o refuses it.
std::string primary_url_of(const std::string &token, const url_parts &u)
{
    if (!u.has_scheme)
        return host_part_valid(u) ? default_scheme + u.address : std::string();
    return has_accepted_scheme(token) ? token : std::string();
}

void set_primary(const std::string &token, const url_parts &u)
{
    std::string url = primary_url_of(token, u);
    if (url.empty()) {
        fprintf(stderr, !u.has_scheme ? "invalid primary URL -- '%s'\n" : "unknown protocol -- '%s'\n",
                token.c_str());
        usage_error_exit();
    }
    std::unique_lock<std::mutex> guard(url_lock);
    char *old = swap_text(&rpc_url, url);
    rpc_url_host = url_after_scheme(rpc_url);
    guard.unlock();
    free(old);
}

void set_credentials(const url_parts &u)
{
    char *old[3] = {};
    std::unique_lock<std::mutex> guard(url_lock);
    if (u.has_password) {
        old[0] = swap_text(&rpc_userpass, u.user + ":" + u.pass);
        old[1] = swap_text(&rpc_user, u.user);
        old[2] = swap_text(&rpc_pass, u.pass);
    } else {
        old[0] = swap_text(&rpc_user, u.user);
    }
    guard.unlock();
    for (char *p : old)
        free(p);
}

// A backup token from an -o list: skipped with a warning when unusable.
void add_listed_backup(const std::string &given)
{
    url_parts u = split_url(given);
    std::string token = join_url(u, false);
    if (!u.has_scheme) {
        if (!host_part_valid(u)) {
            log_message(LOG_WARNING, "Skipping invalid backup URL -- '%s'", token.c_str());
            return;
        }
        add_backup_url((default_scheme + u.address).c_str());
    } else if (!has_accepted_scheme(token)) {
        log_message(LOG_WARNING, "Skipping unknown backup protocol -- '%s'", token.c_str());
    } else {
        add_backup_url(token.c_str());
    }
}

void log_backups()
{
    if (backup_url_count <= 0)
        return;
    log_message(LOG_INFO, "Configured %d backup stratum URL(s).", backup_url_count);
    for (int i = 0; i < backup_url_count; i++)
        log_message(LOG_INFO, "  backup[%d] = %s", i, backup_urls[i]);
}
}  // namespace

void stratum_scan_begin()
{
    url_mode = pending_mode{true, false, false};
}

void stratum_scan_end()
{
    bool run = url_mode.pending;
    bool benchmark = url_mode.benchmark;
    url_mode = pending_mode{};
    if (run) {
        select_url_mode(benchmark);
        if (opt_benchmark)   // --benchmark after -o still runs without a pool
            have_stratum = false;
    }
}

void apply_stratum_option(const char *arg)
{
    std::vector<std::string> tokens = split_url_list(arg);
    if (tokens.empty())
        usage_error_exit();
    url_parts u = split_url(tokens[0]);
    if (u.has_credentials)
        set_credentials(u);
    set_primary(join_url(u, true), u);
    if (url_mode.scanning) {
        url_mode.pending = true;
        url_mode.benchmark = opt_benchmark;
    } else {
        select_url_mode(opt_benchmark);
    }
    for (size_t i = 1; i < tokens.size() && backup_url_count < MAX_BACKUP_URLS; i++)
        add_listed_backup(tokens[i]);
    log_backups();
    // Outside a command-line scan (a configuration document applied at
    // start-up, the API) the mode was chosen before the backups came in.
    if (!url_mode.scanning)
        refuse_non_stratum_backup();
}

bool stratum_option_acceptable(const char *arg)
{
    std::vector<std::string> tokens = split_url_list(arg);
    if (tokens.empty())
        return false;
    url_parts u = split_url(tokens[0]);
    std::string url = primary_url_of(join_url(u, true), u);
    if (url.empty())
        return false;
    if (!hoohash_run() || opt_benchmark)
        return true;
    // -o would end the process: Hoosat mines on stratum pools only, backups included.
    for (const std::string &token : tokens) {
        url_parts t = split_url(token);
        if (!starts_with_nocase(primary_url_of(join_url(t, true), t), "stratum"))
            return false;
    }
    return true;
}

bool stratum_option_selects_pool(const char *arg)
{
    std::vector<std::string> tokens = split_url_list(arg);
    if (tokens.empty())
        return false;
    url_parts u = split_url(tokens[0]);
    return starts_with_nocase(primary_url_of(join_url(u, true), u), "stratum");
}

void add_backup_url(const char *url)
{
    if (!url || !*url)
        return;
    std::lock_guard<std::mutex> guard(url_lock);
    if (backup_url_count >= MAX_BACKUP_URLS)
        return;
    if (char *copy = strdup(url))
        backup_urls[backup_url_count++] = copy;
}

void apply_backup_stratum_option(const char *arg)
{
    url_parts u = split_url(arg ? arg : "");
    std::string shown = join_url(u, false);
    std::string backup;
    if (!u.has_scheme) {
        if (!host_part_valid(u)) {
            fprintf(stderr, "invalid URL -- '%s'\n", shown.c_str());
            usage_error_exit();
        }
        backup = default_scheme + u.address;
    } else {
        if (!has_accepted_scheme(shown)) {
            fprintf(stderr, "unknown protocol -- '%s'\n", shown.c_str());
            usage_error_exit();
        }
        backup = shown;
    }
    add_backup_url(backup.c_str());
    log_message(LOG_INFO, "Added backup stratum (total now %d)", backup_url_count);
    // A scan checks its backups at its end with -o, once the network is known.
    if (!url_mode.scanning)
        refuse_non_stratum_backup();
}

void apply_user_option(const char *arg)
{
    const char *user = arg ? arg : "";
    std::unique_lock<std::mutex> guard(url_lock);
    char *old = swap_text(&rpc_user, user);
    guard.unlock();
    free(old);

    const char *sep = strchr(user, '.');
    if (!sep)
        sep = strchr(user, '/');
    size_t wallet_len = sep ? static_cast<size_t>(sep - user) : strlen(user);
    snprintf(user_wallet, sizeof user_wallet, "%.*s", static_cast<int>(wallet_len < 127 ? wallet_len : 127), user);
    user_worker[0] = '\0';
    if (sep) {
        const char *w = sep + 1;
        w += strspn(w, " \t");
        size_t len = strcspn(w, " \t\r\n");
        snprintf(user_worker, sizeof user_worker, "%.*s", static_cast<int>(len < 31 ? len : 31), w);
    }
}

void apply_pass_option(const char *arg)
{
    std::unique_lock<std::mutex> guard(url_lock);
    char *old = swap_text(&rpc_pass, arg ? arg : "");
    guard.unlock();
    free(old);
}

void mask_pass_argument(char *arg)
{
    if (!arg || !*arg)
        return;
    arg[0] = 'x';
    memset(arg + 1, 0, strlen(arg + 1));
}

// Every URL of the argument keeps its structure; each non-empty password
// becomes x and the bytes freed at the end become NULs, so nothing of the
// password is left in the process's argument list.
void mask_url_argument(char *arg)
{
    if (!arg)
        return;
    size_t len = strlen(arg);
    std::string out;
    size_t i = 0;
    while (i < len) {
        if (arg[i] == ' ' || arg[i] == ',') {
            out += arg[i++];
            continue;
        }
        size_t end = i;
        while (end < len && arg[end] != ' ' && arg[end] != ',')
            end++;
        url_parts u = split_url(std::string(arg + i, end - i));
        out += join_url(u, true);
        i = end;
    }
    memcpy(arg, out.data(), out.size());
    memset(arg + out.size(), 0, len - out.size());
}

std::string mask_password_in(const std::string &line, const char *password)
{
    if (!password || !*password)
        return line;
    const std::string quoted = std::string("\"") + password + "\"";
    std::string out;
    size_t pos = 0;
    for (size_t hit; (hit = line.find(quoted, pos)) != std::string::npos; pos = hit + quoted.size())
        out += line.substr(pos, hit - pos) + "\"***\"";
    return out + line.substr(pos);
}

int parse_port(const char *text, int *port)
{
    if (!text || !*text)
        return 0;
    char *end = nullptr;
    errno = 0;
    long v = strtol(text, &end, 10);
    if (end == text || *end != '\0' || errno != 0 || v < 1 || v > 65535)
        return 0;
    *port = static_cast<int>(v);
    return 1;
}

namespace {
bool is_ipv4(const std::string &text)
{
    unsigned char buf[sizeof(in_addr)];
    return inet_pton(AF_INET, text.c_str(), buf) == 1;
}

bool is_ipv6(const std::string &text)
{
    unsigned char buf[sizeof(in6_addr)];
    return inet_pton(AF_INET6, text.c_str(), buf) == 1;
}
}  // namespace

// --rpc-url: an IP address (never a host name) with an optional port.
void apply_rpc_url_option(const char *arg)
{
    if (!arg || !*arg)
        usage_error_exit();
    std::string a = arg;
    int port = 5556;
    if (a[0] == '[') {
        size_t close = a.find(']');
        if (close == std::string::npos || close < 2 || close > 128)
            usage_error_exit();
        std::string addr = a.substr(1, close - 1);
        std::string rest = a.substr(close + 1);
        if (!is_ipv6(addr) || (!rest.empty() && (rest[0] != ':' || !parse_port(rest.c_str() + 1, &port))))
            usage_error_exit();
        snprintf(opt_rpc_url, sizeof opt_rpc_url, "http://[%s]:%d", addr.c_str(), port);
        return;
    }
    size_t colons = static_cast<size_t>(std::count(a.begin(), a.end(), ':'));
    if (colons == 1) {
        size_t colon = a.find(':');
        std::string addr = a.substr(0, colon);
        if (addr.empty() || addr.size() > 63 || !is_ipv4(addr) || !parse_port(a.c_str() + colon + 1, &port))
            usage_error_exit();
        snprintf(opt_rpc_url, sizeof opt_rpc_url, "http://%s:%d", addr.c_str(), port);
    } else if (colons >= 2) {
        if (!is_ipv6(a))
            usage_error_exit();
        snprintf(opt_rpc_url, sizeof opt_rpc_url, "http://[%s]:%d", a.c_str(), port);
    } else {
        if (!is_ipv4(a))
            usage_error_exit();
        snprintf(opt_rpc_url, sizeof opt_rpc_url, "http://%s:%d", a.c_str(), port);
    }
    log_message(LOG_INFO, "RPC URL set to %s", opt_rpc_url);
}

// --xel with a Hoosat user name, or --mrr with a XELIS one, would run with both
// networks set: refuse it.
void check_network_conflict()
{
    if (opt_xel && user_is_hoosat(rpc_user)) {
        fprintf(stderr, "--xel selects XELIS, but the user name '%s' is a Hoosat one\n", rpc_user);
        usage_error_exit();
    }
    if (opt_mrr && user_is_xelis(rpc_user)) {
        fprintf(stderr, "--mrr selects Hoosat, but the user name '%s' is a XELIS one\n", rpc_user);
        usage_error_exit();
    }
}
