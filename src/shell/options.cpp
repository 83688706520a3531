// Option variables and the command-line scan.
// NOTE: the scan below is the start-up subset (URL, user, threads, benchmark,
// logging flags); the full option table replaces it.
#include "options.h"

#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <getopt.h>

#include "log.h"
#include "shell.h"

// Defines the program's option variables with their defaults, the shared pool URL state, and a
// command-line scan. parse_command_line resets getopt and passes each key and argument to
// apply_option, which stores text options as heap copies that replace the old value. The URL
// fields are written and read under url_lock. algorithm_names is built at compile time, so each
// ALGO_ index gives its name.
static constexpr std::array<const char *, ALGO_COUNT> make_algorithm_names()
{
    std::array<const char *, ALGO_COUNT> names{};
    names[ALGO_XELISV3] = "xelisv3";
    names[ALGO_HOOHASHV110] = "hoohashv110";
    return names;
}
const std::array<const char *, ALGO_COUNT> algorithm_names = make_algorithm_names();

int opt_algo = ALGO_XELISV3;
int opt_retries = -1;
int opt_retry_pause = 15;
int opt_scantime = 5;
int opt_timeout = 360;
int opt_stale_limit = 10;
bool opt_show_diff = true;
double opt_diff_factor = 1.0;
int opt_time_limit;
int opt_cpu_threads;
uint64_t opt_cpu_affinity = ~0ULL;
int opt_cpu_priority = 2;
char *opt_api_bind;
int opt_api_port = 4048;
int opt_api_remote;
bool opt_benchmark;
bool opt_debug, opt_quiet, opt_protocol;
bool opt_syslog, opt_no_color, opt_background;
bool opt_no_stratum;
bool opt_no_redirect;
bool opt_use_msr;
bool opt_numa, opt_numa_never;
bool opt_allow_double_solve;
bool opt_same_stratum;
bool opt_slow_cpu;
bool opt_blake3gpu, gpu_mode;
bool opt_pin_gpu_threads = true;
bool opt_mrr;
bool opt_dynamic_threads;
int opt_rejects_to_flip = 2;
int opt_starvation_seconds = 30;
bool opt_devfee_mode;
bool opt_hoo, opt_xel;

// Guards rpc_url, primary_url and rpc_url_host, the last of which points into rpc_url.
std::mutex url_lock;
char *rpc_url;
const char *rpc_url_host;
char *primary_url;
char *rpc_user;
char *rpc_pass;
char *rpc_userpass;
char *backup_urls[MAX_BACKUP_URLS];
int backup_url_count;
char user_wallet[128];
char user_worker[32];
bool have_stratum;
bool xel_ws_solo;
char opt_rpc_url[256];

// Returns a copy made under the lock, so the caller keeps a valid string when another thread
// replaces rpc_url; empty when no URL is set.
std::string current_rpc_url()
{
    std::lock_guard<std::mutex> guard(url_lock);
    return rpc_url ? rpc_url : "";
}

// The value is copied before the old one is freed, so passing a slot's own current value works; a
// null value clears the slot.
void set_text_option(char **slot, const char *value)
{
    char *copy = value ? strdup(value) : nullptr;
    free(*slot);
    *slot = copy;
}

void usage_error_exit()
{
    fprintf(stderr, "Try `tarvic --help' for more information.\n");
    exit(1);
}

void show_version_and_exit()
{
    printf("tarvic 1.3.11\n");
    exit(0);
}

void apply_option(int key, const char *arg, char **)
{
    switch (key) {
    case 'o': {
        std::lock_guard<std::mutex> guard(url_lock);
        set_text_option(&rpc_url, arg);
        set_text_option(&primary_url, arg);
        const char *sep = strstr(rpc_url, "://");
        rpc_url_host = sep ? sep + 3 : rpc_url;
        have_stratum = strncasecmp(rpc_url, "stratum", 7) == 0;
        break;
    }
    case 'u': set_text_option(&rpc_user, arg); break;
    case 'p': set_text_option(&rpc_pass, arg); break;
    case 't': opt_cpu_threads = atoi(arg); break;
    case 'D': opt_debug = true; break;
    case 'q': opt_quiet = true; break;
    case 'P': opt_protocol = true; break;
    case 'S': opt_syslog = opt_no_color = true; break;
    case 'B': opt_background = opt_no_color = true; break;
    case 1002: opt_no_color = true; break;
    // Benchmark mode turns off the pool connection.
    case 1005: opt_benchmark = opt_no_stratum = true; have_stratum = false; break;
    case 1008: opt_time_limit = atoi(arg); break;
    default: log_message(LOG_ERR, "Ignoring unknown option"); break;
    }
}

void parse_command_line(int argc, char **argv)
{
    static const struct option long_options[] = {
        {"stratum", required_argument, nullptr, 'o'}, {"user", required_argument, nullptr, 'u'},
        {"pass", required_argument, nullptr, 'p'},    {"cpu-threads", required_argument, nullptr, 't'},
        {"debug", no_argument, nullptr, 'D'},         {"quiet", no_argument, nullptr, 'q'},
        {"protocol", no_argument, nullptr, 'P'},      {"syslog", no_argument, nullptr, 'S'},
        {"background", no_argument, nullptr, 'B'},    {"no-color", no_argument, nullptr, 1002},
        {"benchmark", no_argument, nullptr, 1005},    {"time-limit", required_argument, nullptr, 1008},
        {nullptr, 0, nullptr, 0},
    };
    // An optind of 0 makes glibc's getopt reinitialise, so the scan can run more than once.
    optind = 0;
    int key;
    while ((key = getopt_long(argc, argv, "Sa:b:Bc:CDf:Hhm:n:p:Px:qr:R:Ss:t:T:o:u:O:V", long_options, nullptr)) != -1)
        apply_option(key, optarg, argv);
}
