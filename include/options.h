// Process-wide option variables. Written by the main thread during start-up
// (command line, configuration file, command line again); afterwards only the
// URL variables change (fail-over, API seturl), under url_lock.
#pragma once
#include <array>
#include <cstdint>
#include <mutex>
#include <string>

// Algorithm display names; opt_algo indexes them (74 or 75 during a run).
enum { ALGO_XELISV3 = 74, ALGO_HOOHASHV110 = 75, ALGO_COUNT = 76 };
extern const std::array<const char *, ALGO_COUNT> algorithm_names;

extern int opt_algo;
extern int opt_retries;              // -1: retry without end
extern int opt_retry_pause;          // seconds
extern int opt_scantime;             // seconds
extern int opt_timeout;              // seconds
extern int opt_stale_limit;
extern bool opt_show_diff;
extern double opt_diff_factor;
extern int opt_time_limit;           // seconds, 0: none
extern int opt_cpu_threads;
extern uint64_t opt_cpu_affinity;    // all ones: no binding
extern int opt_cpu_priority;
extern char *opt_api_bind;           // heap text
extern int opt_api_port;
extern int opt_api_remote;
extern bool opt_benchmark;
extern bool opt_debug, opt_quiet, opt_protocol;
extern bool opt_syslog, opt_no_color, opt_background;
extern bool opt_no_stratum;
extern bool opt_no_redirect;
extern bool opt_use_msr;
extern bool opt_numa, opt_numa_never;
extern bool opt_allow_double_solve;
extern bool opt_same_stratum;
extern bool opt_slow_cpu;
extern bool opt_blake3gpu, gpu_mode;
extern bool opt_pin_gpu_threads;
extern bool opt_mrr;
extern bool opt_dynamic_threads;
extern int opt_rejects_to_flip;
extern int opt_starvation_seconds;
extern bool opt_devfee_mode;         // true: switch, false: nonce
extern bool opt_hoo, opt_xel;

// Pool URL and credentials. rpc_url may be replaced at run time (fail-over,
// API seturl): replace and read it under url_lock.
extern std::mutex url_lock;
extern char *rpc_url;
extern const char *rpc_url_host;     // points into rpc_url, after the scheme
extern char *primary_url;
extern char *rpc_user;
extern char *rpc_pass;
extern char *rpc_userpass;
enum { MAX_BACKUP_URLS = 5 };
extern char *backup_urls[MAX_BACKUP_URLS];
extern int backup_url_count;
extern char user_wallet[128];
extern char user_worker[32];
extern bool have_stratum;
extern bool xel_ws_solo;
extern char opt_rpc_url[256];

// Copy of rpc_url taken under url_lock (empty when none).
std::string current_rpc_url();

void parse_command_line(int argc, char **argv);
void apply_option(int key, const char *arg, char **argv);
[[noreturn]] void usage_error_exit();
[[noreturn]] void show_version_and_exit();

// Replace a heap text option: frees the old copy.
void set_text_option(char **slot, const char *value);
