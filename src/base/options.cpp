// Option variables with their defaults, the command-line scan, the dispatch of
// one option to its table row, and the usage, help and version texts.
//
// The scan runs over a private copy of the argument vector: getopt_long may
// permute it, and the copy keeps every argument as it was given, so a second
// scan (after the configuration file) applies the passwords that the first
// scan masked in the real argument vector.
#include "options.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <curl/curl.h>
#include <getopt.h>
#include <string>
#include <vector>

#include "app_hooks.h"
#include "log.h"
#include "shell.h"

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
bool network_chosen;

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

std::string current_rpc_url()
{
    std::lock_guard<std::mutex> guard(url_lock);
    return rpc_url ? rpc_url : "";
}

void set_text_option(char **slot, const char *value)
{
    char *copy = value ? strdup(value) : nullptr;
    free(*slot);
    *slot = copy;
}

void usage_error_exit()
{
    fprintf(stderr, "Try `tarvic --help' for more information.\n");
    startup_exit(1);
}

void show_version_and_exit()
{
    printf(" built with clang-22  on Feb 15 2026\n");
    printf(" compiled for AVX2\n");
    printf(" config features: x86_64 SSE2 XOP AVX AVX2\n\n");
    printf("%s\n", curl_version());
    printf("jansson/%s \n", "2.12");
    startup_exit(0);
}

void print_cputest_banner()
{
    puts(log_colour_text(COL_WHITE_B "CPU HASH ON EMPTY BUFFER RESULTS:" COL_RESET "\n").c_str());
    puts("");
    fflush(stdout);
}

namespace {
// Options text lines: the description starts in column 29 (28 in the GPU
// text); an option part too long for that keeps two blanks before it.
void print_help_section(int first_rank, int last_rank, int column)
{
    std::vector<const option_row *> rows;
    for (const option_row &row : option_table)
        if (row.help_rank >= first_rank && row.help_rank <= last_rank)
            rows.push_back(&row);
    std::sort(rows.begin(), rows.end(), [](auto *a, auto *b) { return a->help_rank < b->help_rank; });
    for (const option_row *row : rows) {
        int width = static_cast<int>(strlen(row->help_option));
        int pad = width <= column - 3 ? column - 1 - width : 2;
        printf("%s%*s%s\n", row->help_option, pad, "", row->help_text);
    }
}
}  // namespace

void print_usage_and_options()
{
    printf("%s -o stratum+tcp://your.stratum.ip.or.dns:port -u hoosat:yourwallet -p x\n", gpu_build ? "mervane" : "tarvic");
    printf("Options:\n");
    print_help_section(1, 99, 29);
    if (gpu_build) {
        printf("GPU Options:\n");
        print_help_section(100, 199, 27);
    }
    fflush(stdout);
}

namespace {
const option_row *find_option_row(int key)
{
    for (const option_row &row : option_table)
        if (row.key == key)
            return &row;
    return nullptr;
}

// The scanner's last faulty option character: '?' before any fault in the
// scan, the faulty short letter, the key of a long option whose argument was
// missing or not allowed, 0 for a long option the table does not hold.
// (glibc's own optopt reads 0 after any successful call, so it is kept here.)
int scanner_fault = '?';

// An option without handling is reported and otherwise ignored; a four-digit
// key shows as its last digit.
void report_unknown_option(char **argv)
{
    if (scanner_fault != 0)
        log_message(LOG_ERR, "Ignoring unknown option '-%c'", static_cast<char>(scanner_fault));
    else if (argv && optind > 0 && argv[optind - 1])
        log_message(LOG_ERR, "Ignoring unknown option '%s'", argv[optind - 1]);
    else
        log_message(LOG_ERR, "Ignoring unknown option");
}

const std::vector<option> &long_options()
{
    static const std::vector<option> options = [] {
        std::vector<option> v;
        for (const option_row &row : option_table)
            v.push_back({row.name, row.takes_arg ? required_argument : no_argument, nullptr, row.key});
        v.push_back({nullptr, 0, nullptr, 0});
        return v;
    }();
    return options;
}

// The command line as first given. A later call with the same vector (whose
// texts may since have been masked) scans these originals again.
struct command_line_copy {
    char **argv = nullptr;
    std::vector<std::string> original;   // as given
    std::vector<std::string> seen;       // as the real vector read after the last scan
};
command_line_copy saved;

void remember_command_line(int argc, char **argv)
{
    bool same = saved.argv == argv && saved.original.size() == static_cast<size_t>(argc);
    for (int i = 0; same && i < argc; i++)
        same = saved.seen[i] == (argv[i] ? argv[i] : "");
    if (same)
        return;
    saved.argv = argv;
    saved.original.clear();
    for (int i = 0; i < argc; i++)
        saved.original.emplace_back(argv[i] ? argv[i] : "");
    saved.seen = saved.original;
}

// Mask, in the real vector, the password that optarg (a pointer into the
// scan's copy) carried: same argument index, same offset.
void mask_real_argument(int key, const char *arg, std::vector<std::string> &copy, char **argv)
{
    if (!arg || (key != 'p' && key != 'o' && key != 'O'))
        return;
    for (size_t i = 0; i < copy.size(); i++) {
        const char *begin = copy[i].data();
        if (arg < begin || arg > begin + copy[i].size())
            continue;
        char *real = argv[i] + (arg - begin);
        if (key == 'p')
            mask_pass_argument(real);
        else
            mask_url_argument(real);
        return;
    }
}
}  // namespace

void apply_option(int key, const char *arg, char **argv)
{
    // Once the Hoohash network is chosen nothing changes the algorithm again;
    // once start-up has chosen either network, nothing writes it at all.
    if (!opt_hoo && !network_chosen)
        opt_algo = ALGO_XELISV3;
    if (key == 'C')
        return;
    const option_row *row = find_option_row(key);
    if (!row || !row->handler) {
        report_unknown_option(argv);
        return;
    }
    row->handler(arg);
}

bool command_line_turns_colour_off(int argc, char **argv)
{
    std::vector<std::string> copy;
    for (int i = 0; i < argc; i++)
        copy.emplace_back(argv[i] ? argv[i] : "");
    std::vector<char *> scan_argv;
    for (std::string &a : copy)
        scan_argv.push_back(a.data());
    scan_argv.push_back(nullptr);
    opterr = 0;
    optind = 0;
    bool off = false;
    int key;
    while ((key = getopt_long(argc, scan_argv.data(), short_options, long_options().data(), nullptr)) != -1)
        off = off || key == 'S' || key == 'B' || key == 1002;
    optind = 0;
    return off;
}

void parse_command_line(int argc, char **argv)
{
    if (argc == 1) {
        print_usage_and_options();
        exit(0);
    }
    remember_command_line(argc, argv);
    std::vector<std::string> copy = saved.original;
    std::vector<char *> scan_argv;
    for (std::string &a : copy)
        scan_argv.push_back(a.data());
    scan_argv.push_back(nullptr);

    opterr = 0;
    optind = 0;   // 0: full re-initialisation of the scanner for each scan
    scanner_fault = '?';
    stratum_scan_begin();
    int key;
    while ((key = getopt_long(argc, scan_argv.data(), short_options, long_options().data(), nullptr)) != -1) {
        const char *arg = optarg;
        if (key == '?')
            scanner_fault = optopt;
        apply_option(key, arg, scan_argv.data());
        mask_real_argument(key, arg, copy, argv);
    }
    if (optind < argc)
        log_message(LOG_WARNING, "Ignoring non-option argument -- '%s'\n", scan_argv[optind]);
    for (int i = 0; i < argc; i++)
        saved.seen[i] = argv[i] ? argv[i] : "";
    check_network_conflict();
    stratum_scan_end();
}
