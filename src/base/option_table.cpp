// The option table: one row per long option, in the order the configuration
// walk applies them, each with the small handler that applies its argument.
// Numbers are read the way strtol / strtod read them (leading blanks and a
// sign accepted, reading stops at the first non-digit, no digits read as 0);
// a value outside its range ends the process through the usage error and
// leaves the variable as it was.
#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <strings.h>

#include "app_hooks.h"
#include "hex.h"
#include "log.h"
#include "options.h"
#include "shell.h"

namespace {
// Shared warning for the experimental GPU rows; --list-gpu, --mclock, --detail-timing, --blake3gpu
// and --bench print it.
const char gpu_experimental[] = "GPU support is experimental, you will still needs lots of CPU";

// strtol keeps a long; the option variables are 32-bit ints and keep its low
// 32 bits, as a C conversion does.
int read_int(const char *arg)
{
    // A null argument reads as 0. Where long is 64 bits, "4294967297" becomes 1 after the
    // narrowing.
    return arg ? static_cast<int>(static_cast<unsigned long>(strtol(arg, nullptr, 10))) : 0;
}

double read_real(const char *arg)
{
    // A null argument reads as 0.0, as does text that holds no number.
    return arg ? strtod(arg, nullptr) : 0.0;
}

// Bounds are inclusive: ranged("-1", -1, 9999) returns -1 and "-2" ends the process. Because
// non-numeric text reads as 0, "abc" passes whenever lo is at most 0.
int ranged(const char *arg, int lo, int hi)
{
    int v = read_int(arg);
    if (v < lo || v > hi)
        usage_error_exit();
    return v;
}

void set_diff_factor(const char *arg)
{
    // Zero is refused, which also refuses text that holds no number; negative values are kept.
    double v = read_real(arg);
    if (v == 0)
        usage_error_exit();
    opt_diff_factor = v;
}

void set_diff_multiplier(const char *arg)
{
    double v = read_real(arg);
    if (v == 0)
        usage_error_exit();
    // Stores the reciprocal in the same variable as --diff-factor, so "4" gives 0.25 and whichever
    // of the two options is applied later wins.
    opt_diff_factor = 1.0 / v;
}

// A ':' right after a one-letter prefix at the start of an allow-list item
// ("W:127.0.0.1") belongs to the item, not to a port.
bool is_prefix_colon(const char *text, const char *colon)
{
    if (colon == text || !isalpha(static_cast<unsigned char>(colon[-1])))
        return false;
    const char *item = colon - 1;
    while (item > text && (item[-1] == ' ' || item[-1] == '\t'))
        item--;
    return item == text || item[-1] == ',';
}

// -b ADDR[:PORT], PORT, or an allow list with an optional ":PORT" at its end:
// comma-separated items, each an optional one-letter prefix and ':', then
// 0.0.0.0 or an address with an optional /prefix-length.
void set_api_bind(const char *arg)
{
    const char *a = arg ? arg : "";
    const char *port_colon = nullptr;
    bool prefixed = false;
    // Every colon is checked, and the last one that is not a prefix colon becomes the port
    // separator.
    for (const char *p = strchr(a, ':'); p; p = strchr(p + 1, ':')) {
        if (is_prefix_colon(a, p))
            prefixed = true;
        else
            port_colon = p;
    }
    if (port_colon) {
        if (port_colon != a) {
            std::string host(a, port_colon - a);
            set_text_option(&opt_api_bind, host.c_str());
        }
        opt_api_port = read_int(port_colon + 1);
    } else if (prefixed || strpbrk(a, "./,")) {
        set_text_option(&opt_api_bind, a);
    } else {
        opt_api_port = read_int(a);
    }
}

void check_coinbase_addr(const char *arg)
{
    // Besides checking, address_to_script stores the script of a valid address in payout_script,
    // so this row also sets the payout script; a null argument is checked as empty text.
    if (address_to_script(arg ? arg : "") == 0) {
        fprintf(stderr, "invalid address -- '%s'\n", arg ? arg : "");
        usage_error_exit();
    }
}

void check_coinbase_sig(const char *arg)
{
    // Only the length is checked here, and a null argument passes.
    if (arg && strlen(arg) > 100) {
        fprintf(stderr, "coinbase signature too long\n");
        usage_error_exit();
    }
}

void set_cpu_affinity(const char *arg)
{
    const char *a = arg ? arg : "";
    // "0x" anywhere in the argument makes the text from there read as hex, so "cpus=0x0f" gives
    // 15; otherwise it is read as a signed decimal with its bits kept, so "-1" sets all 64 bits.
    const char *hex = strstr(a, "0x");
    uint64_t mask = hex ? strtoull(hex, nullptr, 16) : static_cast<uint64_t>(strtoll(a, nullptr, 10));
    // A bit for a CPU that does not exist makes the mask mean "every CPU".
    if (cpu_count < 64 && (mask >> cpu_count) != 0)
        mask = ~0ULL;
    // With 4 CPUs, 0x30 sets bits 4 and 5, so the check above turns it into all ones; with 64 or
    // more CPUs the check is skipped, as a shift by 64 or more is not defined.
    opt_cpu_affinity = mask;
}

void set_devfee_mode(const char *arg)
{
    // A missing or empty argument, or a word other than "switch" or "nonce" (compared ignoring
    // case), ends the process with status 1.
    if (!arg || !*arg) {
        log_message(LOG_ERR, "--devfee_mode requires an argument (switch or nonce)");
        cleanup_and_exit(1);
    }
    // In a GPU build any non-empty argument, even an unknown word, selects switch mode; true
    // stands for switch and false for nonce.
    if (gpu_build) {
        log_message(LOG_INFO, COL_ORANGE "DevFee mode is always switch for mervane");
        opt_devfee_mode = true;
    } else if (strcasecmp(arg, "switch") == 0) {
        opt_devfee_mode = true;
        log_message(LOG_INFO, COL_ORANGE "DevFee mode set to: switch (default share-based)");
    } else if (strcasecmp(arg, "nonce") == 0) {
        opt_devfee_mode = false;
        log_message(LOG_INFO, COL_ORANGE "DevFee mode set to: nonce (CPU Hoohash only)");
    } else {
        log_message(LOG_ERR, "Invalid --devfee_mode value '%s'. Must be 'switch' or 'nonce'", arg);
        cleanup_and_exit(1);
    }
}

void set_gpu_ids(const char *arg)
{
    // At most 12 IDs are read; pieces after the twelfth are neither parsed nor checked, and empty
    // pieces such as the middle of "1,,2" are skipped.
    enum { max_gpus = 12 };
    int ids[max_gpus];
    int count = 0;
    std::string list = arg ? arg : "";
    size_t pos = 0;
    while (pos <= list.size() && count < max_gpus) {
        size_t comma = list.find(',', pos);
        std::string piece = list.substr(pos, comma == std::string::npos ? std::string::npos : comma - pos);
        // Moving pos past the end after the last piece ends the loop; a trailing comma yields one
        // more, empty piece that is skipped.
        pos = comma == std::string::npos ? list.size() + 1 : comma + 1;
        if (piece.empty())
            continue;
        int id = read_int(piece.c_str());
        // Each ID must be 0 to 63, else the process ends through the usage error; read_int turns a
        // non-numeric piece into 0, which passes.
        if (id < 0 || id > 63) {
            log_message(LOG_ERR, "Invalid GPU index: %d", id);
            usage_error_exit();
        }
        ids[count++] = id;
    }
    log_message(LOG_HIGHLIGHT, "Selected %d GPU(s):", count);
    for (int i = 0; i < count; i++)
        log_message(LOG_HIGHLIGHT, "  GPU %d", ids[i]);
    // The IDs are only logged; what is kept is their count, written over the thread count, so
    // "0,2,5" sets opt_cpu_threads to 3, an empty list sets 0, and a later -t or
    // --cpu-threads-ignore replaces it.
    opt_cpu_threads = count;
}

// Each ','-separated piece of a GPU tuning list; parse_piece logs its result.
void for_each_piece(const char *arg, void (*parse_piece)(const char *piece))
{
    // Both callers return before this on null or empty text, since the string is built from arg
    // directly.
    std::string list = arg;
    size_t pos = 0;
    // Splits like set_gpu_ids, but with no limit on the number of pieces.
    while (pos <= list.size()) {
        size_t comma = list.find(',', pos);
        std::string piece = list.substr(pos, comma == std::string::npos ? std::string::npos : comma - pos);
        pos = comma == std::string::npos ? list.size() + 1 : comma + 1;
        if (!piece.empty())
            parse_piece(piece.c_str());
    }
}

void parse_oc_piece(const char *piece)
{
    int v[4];
    // sscanf stops at the first field that fails, so n counts the leading fields read:
    // "1:1500:800" gives n = 3 and logs core 1500, mem 800, offset unset. Fewer than two fields or
    // a GPU index outside 0..11 logs the piece and skips it, and later pieces are still parsed.
    int n = sscanf(piece, "%d:%d:%d:%d", &v[0], &v[1], &v[2], &v[3]);
    if (n < 2 || v[0] < 0 || v[0] > 11) {
        log_message(LOG_ERR, "Invalid format for oc settings: %s (expected GPU_INDEX:CORE_CLOCK[:MEM_CLOCK[:CORE_OFFSET]])",
                    piece);
        return;
    }
    char mem[16] = "unset", offset[16] = "unset";
    if (n > 2)
        snprintf(mem, sizeof mem, "%d", v[2]);
    if (n > 3)
        snprintf(offset, sizeof offset, "%d", v[3]);
    // The values are only logged; nothing is stored.
    log_message(LOG_HIGHLIGHT, "Storing OC for GPU %d: core %d, mem %s, offset %s", v[0], v[1], mem, offset);
}

void parse_fan_piece(const char *piece)
{
    int fan, speed;
    // A piece needs FAN:SPEED with the fan index 0..11; the speed is taken as read and only
    // logged.
    if (sscanf(piece, "%d:%d", &fan, &speed) < 2 || fan < 0 || fan > 11) {
        log_message(LOG_ERR, "Invalid format for oc settings: %s (expected FAN_INDEX:FANSPEED", piece);
        return;
    }
    log_message(LOG_HIGHLIGHT, "Storing Fan Speed for FAN %d: %d%%", fan, speed);
}

void set_gpu_oc(const char *arg)
{
    // The raw argument is logged before any check, so an empty one produces this line and then the
    // notice below.
    log_message(LOG_WARNING, "Setting GPU core clocks from argument: %s", arg ? arg : "");
    if (!arg || !*arg) {
        log_message(LOG_WARNING, "No GPU clock settings provided.");
        return;
    }
    for_each_piece(arg, parse_oc_piece);
}

void set_gpu_fan(const char *arg)
{
    log_message(LOG_WARNING, "Setting GPU fan speeds from argument: %s", arg ? arg : "");
    if (!arg || !*arg) {
        log_message(LOG_WARNING, "No GPU fan settings provided.");
        return;
    }
    for_each_piece(arg, parse_fan_piece);
}

void set_exp_threshold(const char *arg)
{
    // The value is narrowed to float, logged and checked but not stored; an out-of-range value,
    // such as 0 from non-numeric text, logs the override line and then the ignore line.
    float t = static_cast<float>(read_real(arg));
    log_message(LOG_WARNING, "Overriding exp threshold to %.2f", t);
    if (t <= 0 || t > 2.0f)
        log_message(LOG_ERR, "Ignoring Invalid exp-threshold: %.2f (must be 0 < t <= 2.0)\n", t);
}

void set_batch_size(const char *arg)
{
    // Values above 8192 are capped; the result is only logged, and no lower bound is applied.
    int v = read_int(arg);
    if (v > 8192) {
        log_message(LOG_WARNING, "BATCH SIZE set to max of 8192");
        v = 8192;
    }
    log_message(LOG_INFO, "BATCH SIZE set to %d", v);
}

// Ignoring as many CPUs as the machine has (or more) would leave 0 or fewer
// threads, which start-up reads as "every CPU" or fails on: refuse it here.
void set_cpu_threads_ignore(const char *arg)
{
    // With 8 CPUs, "2" leaves 6 threads and "8" is refused; the thread count is replaced outright,
    // not reduced from an earlier -t.
    int n = ranged(arg, 0, 9999);
    if (n >= cpu_count) {
        fprintf(stderr, "--cpu-threads-ignore %d leaves no CPU to mine on (this machine has %d)\n", n, cpu_count);
        usage_error_exit();
    }
    opt_cpu_threads = cpu_count - n;
    log_message(LOG_DEBUG, "Reduce CPU threads by %d to %d", n, opt_cpu_threads);
}

void set_same_stratum(const char *)
{
    // opt_mrr is read when this row is applied, so --mrr blocks it only when it was applied before
    // this option.
    if (opt_mrr)
        log_message(LOG_WARNING, "Same stratum not possible in MRR mode");
    else
        opt_same_stratum = true;
}

void warn(const char *text)
{
    // The text is an argument to a "%s" format, so a '%' in it prints as itself.
    log_message(LOG_WARNING, "%s", text);
}

// A non-null handler that does nothing: apply_option reports rows with a null handler (--proxy,
// --use-gpu, --userpass) as unknown, while rows using this one are accepted silently.
void ignore(const char *) {}
}  // namespace

// In getopt syntax a letter followed by ':' takes an argument. 'C' is accepted but apply_option
// returns before looking it up; 'g', 'A', 'l', 'M', 'Z' and 'U' are absent, so their rows are
// reached only by long name.
const char short_options[] = "Sa:b:Bc:CDf:Hhm:n:p:Px:qr:R:Ss:t:T:o:u:O:V";

// Rows that share a key ('f' for --diff-factor and --diff, 'P' for --protocol and --protocol-dump)
// all dispatch to the first such row, since apply_option finds rows by key.
#define K4 option_key4
#define ARG true
// ARG and FLAG fill the takes-argument column, which long_options turns into required_argument or
// no_argument. A help rank of 0 keeps a row out of the help text; ranks 1 to 99 are listed under
// Options and 100 to 199 only in a GPU build, each section sorted by rank.
#define FLAG false
// clang-format off
const option_row option_table[OPTION_COUNT] = {
    {"algo", ARG, 'a', [](const char *a) { log_message(LOG_WARNING, "It is not longer possible to specify the algo ignoring -a parameter: '%s'", a ? a : ""); }, 0, nullptr, nullptr},
    {"api-bind", ARG, 'b', set_api_bind, 27, "  -b, --api-bind=ADDR", "IP/Port for the miner API (default: 127.0.0.1:4048)"},
    {"api-remote", FLAG, 1030, [](const char *) { opt_api_remote = 1; }, 28, "      --api-remote", "allow remote control"},
    {"background", FLAG, 'B', [](const char *) { opt_background = opt_no_color = true; }, 25, "  -B, --background", "run the miner in the background"},
    {"benchmark", FLAG, 1005, [](const char *) { opt_benchmark = opt_no_stratum = true; have_stratum = false; }, 0, nullptr, nullptr},
    {"cputest", FLAG, 1006, [](const char *) { print_cputest_banner(); startup_exit(0); }, 0, nullptr, nullptr},
    {"cert", ARG, 1001, ignore, 6, "      --cert=FILE", "certificate for mining server using SSL"},
    {"coinbase-addr", ARG, 1016, check_coinbase_addr, 0, nullptr, nullptr},
    {"coinbase-sig", ARG, 1015, check_coinbase_sig, 0, nullptr, nullptr},
    {"config", ARG, 'c', apply_config_option, 0, nullptr, nullptr},
    {"cpu-affinity", ARG, 1020, set_cpu_affinity, 0, nullptr, nullptr},
    {"cpu-priority", ARG, 1021, [](const char *a) { opt_cpu_priority = ranged(a, 0, 5); }, 26, "      --cpu-priority=N", "set process priority (default: 0 idle, 2 normal .. 5 highest)"},
    {"no-color", FLAG, 1002, [](const char *) { opt_no_color = true; }, 21, "      --no-color", "disable colored output"},
    {"debug", FLAG, 'D', [](const char *) { opt_debug = true; }, 22, "  -D, --debug", "enable debug output"},
    {"diff-factor", ARG, 'f', set_diff_factor, 0, nullptr, nullptr},
    {"diff", ARG, 'f', set_diff_factor, 0, nullptr, nullptr},
    {"diff-multiplier", ARG, 'm', set_diff_multiplier, 0, nullptr, nullptr},
    {"help", FLAG, 'h', [](const char *) { print_usage_and_options(); startup_exit(0); }, 30, "  -h, --help", "display this help text and exit"},
    {"nfactor", ARG, 'n', ignore, 0, nullptr, nullptr},
    {"no-gbt", FLAG, 1011, ignore, 0, nullptr, nullptr},
    {"no-getwork", FLAG, 1010, ignore, 0, nullptr, nullptr},
    {"no-longpoll", FLAG, 1003, ignore, 0, nullptr, nullptr},
    {"no-redirect", FLAG, 1009, [](const char *) { opt_no_redirect = true; }, 0, nullptr, nullptr},
    {"no-stratum", FLAG, 1007, [](const char *) { opt_no_stratum = true; }, 0, nullptr, nullptr},
    {"no-extranonce", FLAG, 1012, ignore, 0, nullptr, nullptr},
    {"max-temp", ARG, 1060, ignore, 0, nullptr, nullptr},
    {"max-diff", ARG, 1061, [](const char *a) { (void)read_real(a); }, 0, nullptr, nullptr},
    {"max-rate", ARG, 1062, ignore, 0, nullptr, nullptr},
    {"pass", ARG, 'p', apply_pass_option, 4, "  -p, --pass=PASSWORD", "password for mining server"},
    {"protocol", FLAG, 'P', [](const char *) { opt_protocol = true; }, 0, nullptr, nullptr},
    {"protocol-dump", FLAG, 'P', [](const char *) { opt_protocol = true; }, 23, "  -P, --protocol-dump", "verbose dump of protocol-level activities"},
    {"proxy", ARG, 'x', nullptr, 7, "  -x, --proxy=[PROTOCOL://]HOST[:PORT]", "connect through a proxy"},
    {"quiet", FLAG, 'q', [](const char *) { opt_quiet = true; }, 20, "  -q, --quiet", "disable per-thread hashmeter output"},
    {"retries", ARG, 'r', [](const char *a) { opt_retries = ranged(a, -1, 9999); }, 16, "  -r, --retries=N", "number of times to retry if a network call fails\n                             (default: retry indefinitely)"},
    {"stale-limit", ARG, K4("2017"), [](const char *a) { opt_stale_limit = ranged(a, -1, 64); }, 11, "      --stale-limit", "N - integer control for how staler share to submit (1-64) Default 10."},
    {"retry-pause", ARG, 'R', [](const char *a) { opt_retry_pause = ranged(a, 1, 9999); }, 17, "  -R, --retry-pause=N", "time to pause between retries, in seconds (default: 30)"},
    {"randomize", FLAG, 1024, ignore, 0, nullptr, nullptr},
    {"scantime", ARG, 's', [](const char *a) { opt_scantime = ranged(a, 1, 9999); }, 0, nullptr, nullptr},
    {"show-diff", FLAG, 1013, [](const char *) { opt_show_diff = true; }, 0, nullptr, nullptr},
    {"hide-diff", FLAG, 1014, [](const char *) { opt_show_diff = false; }, 0, nullptr, nullptr},
    {"max-log-rate", ARG, 1019, ignore, 0, nullptr, nullptr},
    {"show-hash-meter", FLAG, 'H', ignore, 0, nullptr, nullptr},
    {"use-gpu", FLAG, 'g', nullptr, 0, nullptr, nullptr},
    {"async-gpu", FLAG, 'A', [](const char *) { warn("ASYNC GPU support is experimental!!"); gpu_mode = true; }, 0, nullptr, nullptr},
    {"list-gpu", FLAG, 'l', [](const char *) { warn(gpu_experimental); cleanup_and_exit(102); }, 101, "  --list-gpu", "list gpus in system then exit"},
    {"use-msr", FLAG, 'M', [](const char *) { warn("MSR support is experimental"); opt_use_msr = true; }, 10, "      --use-msr", "Set MSR flags (AMD only) to increase hashrate on metal"},
    {"gpu-id", ARG, K4("2010"), set_gpu_ids, 102, "  --gpu-id=LIST", "only mine on comma separated list of GPU IDs"},
    {"slow-cpu", FLAG, K4("2012"), [](const char *) { warn("Enabling slow cpu mode, WILL reduce your GPU hashrate.  Use only on systems where  GPUs > CPU cores X2 "); opt_slow_cpu = true; }, 103, "  --slow-cpu", "reduce CPU overhead with many GPUs"},
    {"no-cpu-validate", FLAG, K4("2016"), [](const char *) { warn("Disabling CPU validation will result in more bridge level rejects"); }, 104, "  --no-cpu-validate", "do not validate solutions on CPU before submission"},
    {"allow-double-solve", FLAG, K4("2018"), [](const char *) { warn("Enabling double solutions will result in more bridge level rejects in solo mode"); opt_allow_double_solve = true; }, 12, "      --allow-double-solve", "Override normal behaviour to not submit multiple solutions per job"},
    {"rpc-url", ARG, K4("2019"), apply_rpc_url_option, 13, "      --rpc-url", "Optional URL (192.168.1.14:5556) to the bridge miner API to retrive block maturity stats"},
    {"exp-threshold", ARG, K4("2020"), set_exp_threshold, 105, "  --exp-threshold", "GPU tunable parameter (default 1.5) in the range 0.1 to 2.0"},
    {"batch-size", ARG, 'Z', set_batch_size, 0, nullptr, nullptr},
    {"gpu-oc", ARG, K4("2002"), set_gpu_oc, 106, "  --gpu-oc=SPEC", "Set GPU clocks: GPU:CORE[:MEM[:CORE_OFFSET]]"},
    {"gpu-fan", ARG, K4("2013"), set_gpu_fan, 0, nullptr, nullptr},
    {"fake-x", FLAG, K4("2014"), [](const char *) { warn("Enabling dummy X Server (for overclocking)"); }, 0, nullptr, nullptr},
    {"same-stratum", FLAG, K4("2015"), set_same_stratum, 5, "  --same-stratum", "Mine the DevFee to the same stratum as the user connection (default false)"},
    {"mclock", ARG, K4("2003"), [](const char *) { warn(gpu_experimental); warn("Trying to lock Memory clock"); }, 0, nullptr, nullptr},
    {"stage3_threads", ARG, K4("2004"), [](const char *a) { log_message(LOG_INFO, "Setting Stage3 threads to %d", read_int(a)); }, 0, nullptr, nullptr},
    {"lut-size", ARG, K4("2006"), [](const char *a) { log_message(LOG_WARNING, "LUT SUPPORT IS EXPERIMENTAL allocating %d MB of RAM to the LUT", read_int(a)); }, 0, nullptr, nullptr},
    {"numa", FLAG, K4("2007"), [](const char *) { warn("NUMA memory allocation may actually slow things down - please benchmark"); opt_numa = true; }, 9, "      --numa", "force NUMA aware memory allocation"},
    {"numa-never", FLAG, K4("2009"), [](const char *) { warn("Totally disabling NUMA awareness"); opt_numa_never = true; }, 8, "      --numa-never", "disable NUMA aware memory allocation"},
    {"detail-timing", FLAG, K4("2008"), [](const char *) { warn(gpu_experimental); warn("Trying to lock Core clock"); }, 0, nullptr, nullptr},
    {"blake3gpu", FLAG, K4("2005"), [](const char *) { warn(gpu_experimental); warn("Doing Final Blake3 only on GPU"); opt_blake3gpu = true; }, 0, nullptr, nullptr},
    {"bench", FLAG, K4("2001"), [](const char *) { warn(gpu_experimental); warn("Starting Benchmark"); gpu_mode = true; }, 0, nullptr, nullptr},
    {"syslog", FLAG, 'S', [](const char *) { opt_syslog = opt_no_color = true; }, 24, "  -S, --syslog", "use system log for output messages"},
    {"time-limit", ARG, 1008, [](const char *a) { opt_time_limit = read_int(a); }, 18, "      --time-limit=N", "maximum time [s] to mine before exiting the program"},
    {"cpu-threads", ARG, 't', [](const char *a) { opt_cpu_threads = ranged(a, 0, 9999); }, 14, "  -t, --cpu-threads=N", "number of miner threads (default: number of processors)"},
    {"cpu-threads-ignore", ARG, K4("2021"), set_cpu_threads_ignore, 15, "      --cpu-threads-ignore=N", "number of CPU threads to NOT mine on"},
    {"old-autotuner", FLAG, K4("2022"), [](const char *) { warn("Fast Autotuning may reduce hashrate"); }, 0, nullptr, nullptr},
    {"mrr", FLAG, K4("2023"), apply_mrr_option, 0, nullptr, nullptr},
    {"reset-autotune", FLAG, K4("2024"), [](const char *) { warn("Will retune - please be patient"); }, 0, nullptr, nullptr},
    {"xel", FLAG, K4("2025"), apply_xel_option, 0, nullptr, nullptr},
    {"dynamic-threads", FLAG, K4("2026"), [](const char *) { warn("Dynamic threads analysis will run, despite user specified threads"); opt_dynamic_threads = true; }, 0, nullptr, nullptr},
    {"devfee_mode", ARG, K4("2027"), set_devfee_mode, 0, nullptr, nullptr},
    {"pin_gpu_threads", FLAG, K4("2028"), [](const char *) { warn("Pinning GPU control threads is not generally needed now"); opt_pin_gpu_threads = false; }, 0, nullptr, nullptr},
    {"rejects-to-flip", ARG, K4("2029"), [](const char *a) { opt_rejects_to_flip = ranged(a, 1, 9999); log_message(LOG_INFO, "%d failures in a row needed to trigger stratum flip", opt_rejects_to_flip); }, 0, nullptr, nullptr},
    {"starvation-seconds", ARG, K4("2030"), [](const char *a) { opt_starvation_seconds = ranged(a, 5, 9999); log_message(LOG_INFO, "%d seconds of no jobs needed to trigger stratum flip", opt_starvation_seconds); }, 0, nullptr, nullptr},
    {"timeout", ARG, 'T', [](const char *a) { opt_timeout = ranged(a, 1, 99999); }, 19, "  -T, --timeout=N", "timeout for long poll and stratum (default: 300 seconds)"},
    {"stratum", ARG, 'o', apply_stratum_option, 1, "  -o, --stratum=URL", "URL of mining server"},
    {"backup-stratum", ARG, 'O', apply_backup_stratum_option, 2, "  -O, --backup-stratum=URL", "URL of backup stratum"},
    {"user", ARG, 'u', apply_user_option, 3, "  -u, --user=USERNAME", "username for mining server"},
    {"userpass", ARG, 'U', nullptr, 0, nullptr, nullptr},
    {"version", FLAG, 'V', [](const char *) { show_version_and_exit(); }, 29, "  -V, --version", "display version information and exit"},
};
// clang-format on
#undef K4
#undef ARG
#undef FLAG
