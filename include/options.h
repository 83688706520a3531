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
// Set by start-up's network choice (after the first command-line pass). From
// then on opt_algo, opt_hoo and opt_xel never change: the configuration file,
// the second pass and the API's seturl cannot switch the network.
extern bool network_chosen;

// Pool URL and credentials. At run time fail-over and the API's seturl replace
// rpc_url, rpc_url_host, primary_url, rpc_user, rpc_pass, rpc_userpass and
// append to backup_urls: they do it under url_lock, and a thread that reads
// one of these texts after start-up reads it (or copies it) under url_lock
// (lock order: concurrency.h).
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

// Option keys: the short letter, 1001..1062, or a four-digit code packed as a
// four-character constant, first digit in the most significant byte.
constexpr int option_key4(const char (&digits)[5])
{
    return (digits[0] << 24) | (digits[1] << 16) | (digits[2] << 8) | digits[3];
}

// One row per option: the long name is also the configuration file's key. The
// handler applies the option's argument (nullptr for a flag on the command
// line, "" for a flag set true in a configuration file); rows without handler
// are reported as unknown options. help_rank orders the --help lines (0: not
// shown, 1..99 the options text, 100.. the GPU options text).
using option_handler = void (*)(const char *arg);
struct option_row {
    const char *name;
    bool takes_arg;
    int key;
    option_handler handler;
    int help_rank;
    const char *help_option;   // left column, with its leading blanks
    const char *help_text;
};
enum { OPTION_COUNT = 84 };
extern const option_row option_table[OPTION_COUNT];
extern const char short_options[];

void parse_command_line(int argc, char **argv);
// Does the command line ask for plain output (--no-color, -S, -B)? A scan that
// applies nothing, for the banner, which comes before the option pass.
bool command_line_turns_colour_off(int argc, char **argv);
void apply_option(int key, const char *arg, char **argv);
[[noreturn]] void usage_error_exit();
[[noreturn]] void show_version_and_exit();
void print_usage_and_options();           // usage line, options text (and GPU text)
void print_cputest_banner();               // what --cputest prints before it exits

// Pool URL and credential handlers (keys o, O, u, p and --rpc-url).
void apply_stratum_option(const char *arg);
void apply_backup_stratum_option(const char *arg);
void apply_user_option(const char *arg);
void apply_pass_option(const char *arg);
void apply_rpc_url_option(const char *arg);
void add_backup_url(const char *url);
int parse_port(const char *text, int *port);
// Would -o accept this argument? (lets a run-time caller refuse a bad URL
// instead of ending the process through the usage error)
bool stratum_option_acceptable(const char *arg);
// Would -o make its primary URL a pool (stratum) one? (seturl keeps the mode)
bool stratum_option_selects_pool(const char *arg);
// The -o mode choice waits for the end of a command-line scan, when the user
// name (and so the network) is known; these bracket a scan.
void stratum_scan_begin();
void stratum_scan_end();
// Masks, in place, the passwords of a -p argument or of the URLs of an -o / -O
// argument, so the process's argument list no longer shows them.
void mask_pass_argument(char *arg);
void mask_url_argument(char *arg);
// A protocol line fit for the log: every JSON string whose value is the
// password becomes "***" (use it for any dump that may carry a password,
// e.g. mining.authorize). An empty password masks nothing.
std::string mask_password_in(const std::string &line, const char *password);
// Refuses (usage error, exit 1) --xel with a Hoosat user or --mrr with a XELIS
// user: a run never has both networks set.
void check_network_conflict();

// Configuration documents (key c).
struct json_t;
void apply_config_option(const char *arg);
void apply_config_object(const json_t *object);
// Time limits of a configuration URL's download in seconds (10 to connect, 30
// in all); tests shorten them, 0 restores the defaults.
void config_set_fetch_limits(long connect_s, long total_s);

// Replace a heap text option: frees the old copy.
void set_text_option(char **slot, const char *value);
