// Start-up: the whole life of the main thread. It reports the machine, reads
// the options, chooses the network, starts every thread in a fixed order,
// builds the first work, starts the miners and then only waits for the work
// I/O thread. When that thread ends, main logs one line and returns.
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <curl/curl.h>
#include <libgen.h>
#include <mutex>
#include <new>
#include <numa.h>
#include <sched.h>
#include <string>
#include <sys/stat.h>
#include <syslog.h>
#include <unistd.h>

#include "api.h"
#include "app.h"
#include "build_config.h"
#include "devfee.h"
#include "devfee_hoo.h"
#include "devfee_user.h"
#include "devfee_window.h"
#include "devfee_xel.h"
#include "hashrate.h"
#include "hoohash.h"
#include "log.h"
#include "miner.h"
#include "network_ops.h"
#include "options.h"
#include "platform.h"
#include "scaling.h"
#include "sensors.h"
#include "shell.h"
#include "stratum_ctx.h"
#include "sysinfo.h"
#include "thread_info.h"
#include "workio.h"
#include "xelis.h"
#include "xelis_node.h"

// Declared here rather than through a header; it is called from go_background for a detached run
// and again from start_and_wait before SIGINT is installed.
void start_signal_watcher();   // stop.cpp

namespace {
bool user_set_threads;   // -t given: XELIS mines without dynamic scaling (unless --dynamic-threads)

// Each banner line goes through log_colour_text before it is printed, so the colour choice made in
// start_and_wait must already be settled. A gpu_build run prints a different second line.
void print_banner()
{
    static const char *const lines[] = {
        COL_CYAN_B "              **tarvic" COL_YELLOW_B " " TARVIC_VERSION COL_CYAN_B " by Ostrev**",
        COL_CYAN_B "              A Fast AVX2 CPU Miner for Hoohash v110 and XelisV3              ",
        COL_CYAN_B "              Built for X64 with a 1.5% DevFee Hoohash / 1.25% DevFee XelisV3",
        COL_RESET "######################################################################\n",
        COL_CYAN_B "  Author  " COL_YELLOW_B "           : Ostrev",
        COL_BLUE_B "  Credit   " COL_BLUE_B "          : the Hoosat developers, for Hoohash",
        COL_BLUE_B "  Credit   " COL_BLUE_B "          : the XELIS developers, for XelisV3",
        COL_BLUE_B "  Credit   " COL_BLUE_B "          : the BLAKE3 team, for BLAKE3",
        COL_BLUE_B "  Credit   " COL_BLUE_B "          : the cpuminer authors, for the miner's shape",
        COL_RESET "######################################################################",
    };
    puts("==================_______________==========================");
    if (gpu_build)
        puts("  mervane : A NVIDIA CDUA GPU only Miner for HooHash V110");
    else
        puts("================_______________============================\n");
    puts("");
    for (const char *line : lines)
        puts(log_colour_text(line).c_str());
    fflush(stdout);
}

// Network choice from the prefix of the user name (four independent tests).
void choose_network()
{
    // A null user name is tested as an empty string: no prefix matches, and the run ends at the
    // unsupported-algorithm check below.
    const char *user = rpc_user ? rpc_user : "";
    // The prefixes cannot overlap: "hoosattest:" has 't' where "hoosat:" has ':'. So at most one
    // block runs, but each still sets its own flags.
    if (strncmp(user, "xel:", 4) == 0) {
        log_message(LOG_INFO, "XELIS detected from username ");
        opt_xel = true;
        xelisv3_dispatch_init();
    }
    if (strncmp(user, "xet:", 4) == 0) {
        log_message(LOG_WARNING, "XELIS TESTNET detected from username - not SUPPORTED");
        opt_xel = true;
        network_testnet = true;
        xelisv3_dispatch_init();
    }
    if (strncmp(user, "hoosat:", 7) == 0) {
        log_message(LOG_INFO, "HTN detected from username");
        opt_hoo = true;
        hoohash_dispatch_init();
        opt_algo = ALGO_HOOHASHV110;
        build_devfee_user();
        log_message(LOG_INFO, "DevFee runtime user: %s", devfee_user);
    }
    if (strncmp(user, "hoosattest:", 11) == 0) {
        log_message(LOG_WARNING, "HTN TESTNET detected from username");
        opt_hoo = true;
        // Only the Hoosat testnet marks the dev-fee stratum as ready at this point.
        devfee_stratum_ready.store(true, std::memory_order_relaxed);
        hoohash_dispatch_init();
        opt_algo = ALGO_HOOHASHV110;
        build_devfee_user();
        network_testnet = true;
        log_message(LOG_INFO, "DevFee runtime user: %s", devfee_user);
    }
    // No prefix matched and neither --xel nor --mrr set a network during the option pass, so the
    // run ends with code 2.
    if (!opt_hoo && !opt_xel) {
        log_message(LOG_ERR, "UNSUPPORTED ALGO");
        cleanup_and_exit(2);
    }
    // xel_option and mrr_option read this to tell a clash between two options from a clash with
    // the chosen network.
    network_chosen = true;
}

// The default configuration file: beside the executable as found through
// /proc/self/exe, after the HOME form.
void read_default_config(int argc, char **argv)
{
    // An explicit URL or a benchmark run needs no configuration file.
    if (opt_benchmark || rpc_url)
        return;
    std::string path;
    struct stat st;
    if (const char *home = getenv("HOME")) {
        path = std::string(home) + "\\.halvard\\halvard-conf.json";
    }
    if (path.empty() || stat(path.c_str(), &st) != 0) {
        char exe[4096];
        // readlink does not write a terminating NUL, so one byte is kept free and the terminator
        // is set after a positive length.
        ssize_t n = readlink(platform_path("/proc/self/exe").c_str(), exe, sizeof exe - 1);
        if (n <= 0)
            return;
        exe[n] = '\0';
        // dirname may change its argument in place; the result is copied at once into a
        // std::string.
        std::string dir = dirname(exe);
        // The separator follows the form of the directory: a backslash anywhere in it means
        // backslashes are used.
        const char *sep = dir.find('\\') != std::string::npos ? "\\" : "/";
        path = dir + sep + "halvard-conf.json";
        if (stat(path.c_str(), &st) != 0)
            return;
    }
    if (opt_debug)
        log_message(LOG_DEBUG, "Using config %s", path.c_str());
    // After the file is applied, the command line is parsed a second time, so its values are
    // applied after the file's. A network option in either pass meets the refusal in xel_option or
    // mrr_option.
    apply_option('c', path.c_str(), nullptr);
    parse_command_line(argc, argv);
}

// Solo wallet: keep "xel:" and the address, move a worker name aside. -u has
// already split the user name at its first '.' (or '/'), so the wallet and
// the worker it gave are joined again: the worker is kept for the rewards query.
void sanitize_solo_wallet()
{
    std::string source;
    if (user_wallet[0])
        source = std::string(user_wallet) + (user_worker[0] ? std::string(".") + user_worker : "");
    else if (rpc_user && rpc_user[0])
        source = rpc_user;
    else
        return;
    // The "xel:" prefix only moves where the dot search starts; the wallet keeps it. Example:
    // "xel:abc.rig#1" gives start 4 and dot 7, so the wallet is "xel:abc" and the worker is
    // "rig1".
    size_t start = source.rfind("xel:", 0) == 0 ? 4 : 0;
    size_t dot = source.find('.', start);
    std::string wallet = source.substr(0, dot == std::string::npos ? source.size() : dot).substr(0, 255);
    std::string worker;
    if (dot != std::string::npos) {
        // The worker keeps only letters, digits, '_' and '-', and at most 31 of them; other
        // characters are dropped, not replaced.
        for (size_t i = dot + 1; i < source.size() && worker.size() < 31; i++) {
            char c = source[i];
            if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' || c == '-')
                worker += c;
        }
    }
    snprintf(user_worker, sizeof user_worker, "%s", worker.c_str());
    snprintf(user_wallet, sizeof user_wallet, "%s", wallet.c_str());
    // From here the user name sent to the node is the bare wallet.
    set_text_option(&rpc_user, user_wallet);
    log_message(LOG_WARNING, "Solo wallet sanitized to '%s'%s", user_wallet, user_worker[0] ? " (worker stripped)" : "");
}

void setup_thread_scaling()
{
    if (opt_cpu_threads > 0)
        user_set_threads = true;
    // A thread count of 0 means one thread per configured CPU.
    int n = opt_cpu_threads > 0 ? opt_cpu_threads : (opt_cpu_threads == 0 ? cpu_count : opt_cpu_threads);
    // Scaling needs XELIS and either no explicit -t, no benchmark and no GPU mode, or
    // --dynamic-threads, which overrides all three.
    if (opt_xel && ((!user_set_threads && !opt_benchmark && !gpu_mode) || opt_dynamic_threads)) {
        // There are max(cpu_count + 1, cpu_count * 1.5) slots. Example: 8 CPUs give 12 slots, 8 of
        // them active and 4 idle. With 1 CPU, 1.5 truncates to 1, so the +1 term gives 2 slots.
        int by_ratio = static_cast<int>(cpu_count * 1.5);
        thread_slots_total = cpu_count + 1 > by_ratio ? cpu_count + 1 : by_ratio;
        active_thread_flags = new (std::nothrow) std::atomic<uint8_t>[thread_slots_total];
        if (!active_thread_flags) {
            log_message(LOG_ERR, "Failed to allocate thread active flags");
            cleanup_and_exit(1);
        }
        for (int i = 0; i < thread_slots_total; i++)
            active_thread_flags[i].exchange(i < cpu_count ? 1 : 0);
        active_thread_count.exchange(cpu_count);
        scaling_enabled = true;
        // One miner thread is spawned per slot, so every array sized by n below covers the reserve
        // slots too.
        n = thread_slots_total;
        log_message(LOG_INFO, COL_ORANGE "Dynamic Thread Scaling: Enabled");
        log_message(LOG_INFO, COL_ORANGE "  Spawning %d total threads (%d active, %d idle initially)",
                    thread_slots_total, cpu_count, thread_slots_total - cpu_count);
        log_message(LOG_INFO, COL_ORANGE "  Will optimize thread count at runtime");
    } else if (opt_xel && user_set_threads) {
        log_message(LOG_INFO, "Dynamic Thread Scaling: Disabled (user specified -t %d)", n);
    }
    opt_cpu_threads = n;
}

void go_background()
{
    // The parent exits and only the child goes on; a failed fork ends start-up with code 1.
    pid_t pid = fork();
    if (pid < 0)
        startup_exit(1);
    if (pid > 0)
        exit(0);   // the child mines on with the tuned registers
    if (setsid() < 0)
        log_message(LOG_ERR, "setsid() failed (errno = %d)", errno);
    if (chdir("/") < 0)
        log_message(LOG_ERR, "chdir() failed (errno = %d)", errno);
    start_signal_watcher();
    signal(SIGHUP, signal_handler);
    signal(SIGTERM, signal_handler);
}

void bind_process_affinity()
{
    // An all-ones mask means no affinity was asked for, and the process keeps the scheduler's
    // default.
    if (opt_cpu_affinity == ~0ULL)
        return;
    if (!opt_quiet)
        log_message(LOG_DEBUG, "Binding process to cpu mask %x", static_cast<unsigned>(opt_cpu_affinity));
    cpu_set_t set;
    CPU_ZERO(&set);
    // The mask is 64 bits wide, so CPUs beyond 63 can never be selected.
    for (int i = 0; i < cpu_count && i < 64; i++)
        if (opt_cpu_affinity & (1ULL << i))
            CPU_SET(i, &set);
    sched_setaffinity(0, sizeof set, &set);
}

void log_start_line(int n)
{
    const char *name = algorithm_names[opt_algo];
    // With scaling, the active count is cpu_count and the reserve is the rest of the n slots.
    if (scaling_enabled)
        log_message(LOG_INFO,
                    COL_YELLOW_B "%d " COL_GREEN_B "Active CPU miner threads started, using " COL_YELLOW_B "%s" COL_GREEN_B " algorithm, "
                    "with " COL_AZURE "%d " COL_YELLOW_B "dynamic threads in reserve",
                    cpu_count, name, n - cpu_count);
    else if (gpu_mode || opt_blake3gpu || gpu_build)
        log_message(LOG_INFO, COL_YELLOW_B "%d " COL_GREEN_B "GPU miner control thread started, using " COL_YELLOW_B "%s" COL_GREEN_B " algorithm.", n, name);
    else
        log_message(LOG_INFO, COL_YELLOW_B "%d " COL_GREEN_B "CPU miner threads started, using " COL_YELLOW_B "%s" COL_GREEN_B " algorithm.", n, name);
    // The Hoohash dev-fee summary is printed only when not in GPU mode. The split figures shown
    // are fixed literals.
    if (opt_hoo && !gpu_mode) {
        if (!opt_devfee_mode) {
            log_message(LOG_INFO, COL_ORANGE "DevFee Mode: " COL_WHITE_B "nonce scheduler " COL_CYAN "(CPU Hoohash only)");
            log_message(LOG_INFO, COL_ORANGE "DevFee Split: " COL_WHITE_B "%.2f%% " COL_CYAN "of nonce attempts", 1.5);
            log_message(LOG_INFO, COL_ORANGE "Cycle Length: " COL_WHITE_B "%d " COL_CYAN "nonces per cycle", 10000);
        } else {
            log_message(LOG_INFO, COL_ORANGE "DevFee Mode: " COL_WHITE_B "share based windows ");
        }
    }
}

// The slot's id is its table index. This returns false if the requested queue cannot be made or
// start_thread returns non-zero; the caller chooses the exit code.
bool start_table_thread(int index, thread_start_fn fn, bool with_queue)
{
    thread_info *thr = &thread_table[index];
    thr->id = index;
    if (with_queue && !(thr->queue = thread_queue_new()))
        return false;
    return start_thread(thr, fn) == 0;
}
}  // namespace

namespace {
// A run mines one network: --xel and --mrr together, or the one the network
// choice did not take (from the configuration file or the second pass), are
// refused.
[[noreturn]] void refuse_second_network(const char *text)
{
    fprintf(stderr, "%s\n", text);
    usage_error_exit();
}

// The network options (--xel, --mrr): part of the network choice, which also
// binds the hash build and, for Hoosat, builds the dev-fee user.
void xel_option(const char *)
{
    // If Hoosat is already chosen, by prefix or by --mrr, a second network is refused with a usage
    // error.
    if (opt_hoo)
        refuse_second_network(network_chosen ? "--xel selects XELIS, but this run mines Hoosat"
                                             : "--xel and --mrr select two networks");
    log_message(LOG_WARNING, "XELIS enabled by --xel ");
    opt_xel = true;
    xelisv3_dispatch_init();
}

// Mirrors xel_option. It also builds the dev-fee user, as the "hoosat:" prefix does, because the
// network choice may not run that block.
void mrr_option(const char *)
{
    if (opt_xel)
        refuse_second_network(network_chosen ? "--mrr selects Hoosat, but this run mines XELIS"
                                             : "--xel and --mrr select two networks");
    log_message(LOG_WARNING, "MRR compatablity mode enabled");
    opt_hoo = true;
    opt_algo = ALGO_HOOHASHV110;
    build_devfee_user();
    opt_mrr = true;
}

int start_and_wait(int argc, char **argv)
{
    // Identity: the GPU sibling's name selects its settings.
    char name[4096];
    // argv[0] is copied, so the basename search changes no caller memory. The basename is the text
    // after the last '/'.
    snprintf(name, sizeof name, "%s", argc > 0 && argv[0] ? argv[0] : "tarvic");
    const char *base = strrchr(name, '/');
    base = base ? base + 1 : name;
    // A program name starting with "mervane" selects the GPU build, share-based dev-fee windows
    // and API port 4049 before any option is read, so options can still change them.
    if (strncmp(base, "mervane", 7) == 0) {
        gpu_build = true;
        opt_devfee_mode = true;
        opt_api_port = 4049;
    }
    signal(SIGPIPE, SIG_IGN);   // a pool closing its socket mid-write must not kill the miner

    // Colour is for a terminal; the banner comes before the option pass, so a
    // colour-off option is looked for first.
    if (!isatty(STDOUT_FILENO) || command_line_turns_colour_off(argc, argv))
        opt_no_color = true;
    print_banner();
    // Curl must be initialised before any network thread starts; failure returns 1 without
    // starting anything.
    if (curl_global_init(CURL_GLOBAL_ALL) != CURLE_OK) {
        log_message(LOG_ERR, "CURL initialization failed");
        return 1;
    }

    sysinfo_report_numa();
    sysinfo_report_cores();
    sysinfo_check_simd();
    sysinfo_report_virtualisation();

    snprintf(stratum.name, sizeof stratum.name, "User");
    snprintf(devfee_ctx->name, sizeof devfee_ctx->name, "DevFee");
    devfee_install_hooks();
    // These defaults are set before the option pass so that options can replace them and later
    // code never sees null for them.
    set_text_option(&rpc_user, "");
    set_text_option(&rpc_pass, "");
    set_text_option(&opt_api_bind, "127.0.0.1");
    srand(static_cast<unsigned>(time(nullptr)) ^ static_cast<unsigned>(getpid()));
    long conf = sysconf(_SC_NPROCESSORS_CONF);
    // If the configured CPU count cannot be read, one CPU is assumed.
    cpu_count = conf > 0 ? static_cast<int>(conf) : 1;

    parse_command_line(argc, argv);
    // The network is chosen from the user name the first option pass set, before the configuration
    // file is read.
    choose_network();

    if (opt_debug)
        log_message(LOG_DEBUG, "SET xelis_ready to false in stratum ctx");
    stratum.xelis_ready.store(false);
    // NUMA-aware allocation is turned on only with more than one node and without the never-NUMA
    // option.
    if (numa_available() != -1 && numa_max_node() > 0 && !opt_numa_never) {
        log_message(LOG_INFO, "Multiple Physical CPUs detected, enabling " COL_GREEN "NUMA aware alloc");
        opt_numa = true;
    }
    if (gpu_mode || opt_blake3gpu)
        log_message(LOG_WARNING, "XELIS GPU BROKEN ATM");
    // Registers tuned here are put back by msr_restore_if_tuned in tarvic_main on every return
    // from start_and_wait.
    if (opt_use_msr)
        msr_tune();
    read_default_config(argc, argv);
    // The network is fixed from here on (the API's seturl never changes it).
    net_ops = network_ops_for(opt_hoo, xel_ws_solo);
    if (opt_xel)
        xelis_memory_check();
    if (opt_xel && xel_ws_solo)
        sanitize_solo_wallet();

    setup_thread_scaling();
    const int n = opt_cpu_threads;

    if (!opt_benchmark && !rpc_url) {
        fprintf(stderr, "%s: no URL supplied\n", argv[0]);
        fprintf(stderr, "Try `tarvic --help' for more information.\n");
        startup_exit(1);
    }
    if (!rpc_userpass) {
        std::string up = std::string(rpc_user ? rpc_user : "") + ":" + (rpc_pass ? rpc_pass : "");
        set_text_option(&rpc_userpass, up.c_str());
    }
    // The stats array is allocated only for a positive count; zero or a failed allocation ends the
    // run with code 1.
    if (n <= 0 || !(thread_stats = new (std::nothrow) miner_stats[n]())) {
        log_message(LOG_ERR, "Failed to allocate thread stats array");
        cleanup_and_exit(1);
    }

    // Detaching comes before signal handlers and CPU binding, so these belong to the child.
    if (opt_background)
        go_background();
    start_signal_watcher();
    signal(SIGINT, signal_handler);
    bind_process_affinity();
    if (opt_syslog)
        openlog("halvard", LOG_PID, LOG_USER);

    restart_flags = new (std::nothrow) restart_slot[n]();
    // Ten extra slots hold the service threads at fixed indices: work I/O at n, user stratum at n
    // + 2, dev-fee at n + 3, API at n + 4 and sensors at n + 5.
    thread_table = new (std::nothrow) thread_info[n + 10]();
    thread_hashrates = new (std::nothrow) double[n]();
    if (!restart_flags || !thread_table || !thread_hashrates)
        return 1;

    workio_thread_index = n;
    // Stratum statistics are allowed when the password contains "stats" or the user is
    // "benchmark".
    stratum_stats_allowed = (rpc_pass && strstr(rpc_pass, "stats")) || (rpc_user && strcmp(rpc_user, "benchmark") == 0);
    // The work I/O thread starts first, and start_and_wait later joins it.
    if (!start_table_thread(n, workio_thread, true)) {
        log_message(LOG_ERR, "work thread create failed");
        return 1;
    }

    // In solo mode the node client must connect and run its receiver before the stratum and
    // dev-fee threads start. If the receiver fails, the connection is closed before returning.
    if (xel_ws_solo) {
        log_message(LOG_INFO, "Initializing XELIS WebSocket SOLO client");
        std::string url = current_rpc_url();
        if (!xelis_ws_init(url.c_str(), rpc_user)) {
            log_message(LOG_ERR, "Failed to initialize XELIS WebSocket client");
            return 1;
        }
        if (!xelis_ws_connect(xelis_ws)) {
            log_message(LOG_ERR, "Failed to connect to XELIS node via WebSocket");
            return 1;
        }
        if (!xelis_ws_start_receiver()) {
            log_message(LOG_ERR, "Failed to start XELIS WebSocket receiver thread");
            xelis_ws_disconnect();
            return 1;
        }
        log_message(LOG_INFO, "XELIS WebSocket SOLO client started successfully");
    }

    if (!opt_no_stratum) {
        stratum_thread_index = n + 2;
        if (!start_table_thread(n + 2, user_stratum_thread, true)) {
            log_message(LOG_ERR, "stratum thread create failed");
            return 1;
        }
        if (have_stratum) {
            // The URL is handed to the stratum thread through its queue, which then owns the copy;
            // a failed push frees it here.
            char *url = strdup(current_rpc_url().c_str());
            if (!url || !thread_queue_push(thread_table[n + 2].queue, url))
                free(url);
        }
        if (opt_debug)
            log_message(LOG_INFO, "MAIN stratum thread started");
    }

    bool devfee_started = false;
    // The dev-fee thread is skipped for benchmarks and for a Hoosat run without stratum. A Hoosat
    // thread failure exits with code 12, and a XELIS failure returns 1.
    if (!opt_benchmark && !(opt_no_stratum && !opt_xel)) {
        if (opt_xel) {
            if (!start_table_thread(n + 3, devfee_stratum_thread_xel, false)) {
                log_message(LOG_ERR, "DevFee stratum thread create failed");
                return 1;
            }
        } else if (!start_table_thread(n + 3, devfee_stratum_thread_hoo, false)) {
            log_message(LOG_ERR, "HooHash DevFee stratum thread create failed");
            cleanup_and_exit(12);
        }
        devfee_started = true;
    }
    // The time-based scheduler runs only for XELIS. Solo without stratum also starts block-notify
    // subscriptions; a failed subscription is logged and start-up goes on.
    if (devfee_started && opt_xel) {
        if (xel_ws_solo && !have_stratum) {
            log_message(LOG_INFO, "Starting SOLO XEL block notify subscriptions");
            std::string url = current_rpc_url();
            if (!solo_ws_subscribe_start(url.c_str(), rpc_user))
                log_message(LOG_ERR, "Solo XEL: failed to start WS subscription; consider polling as fallback");
            log_message(LOG_INFO, "Solo WebSocket mode detected, starting time-based devfee scheduler");
            if (!start_devfee_scheduler())
                log_message(LOG_WARNING, "Failed to start solo devfee scheduler");
        } else if (have_stratum) {
            log_message(LOG_INFO, "Pool XEL mining: starting time-based devfee scheduler");
            if (!start_devfee_scheduler())
                log_message(LOG_WARNING, "Failed to start devfee scheduler");
        }
    }

    // The API thread starts only for a non-zero port.
    if (opt_api_port != 0 && !start_table_thread(n + 4, api_thread, true)) {
        log_message(LOG_ERR, "api thread create failed");
        return 1;
    }
    if (!start_table_thread(n + 5, sensors_thread, false)) {
        log_message(LOG_ERR, "sensor thread create failed");
        return 1;
    }

    {
        // The first work is built under the shared lock before any miner exists, so every miner
        // starts with work already in place.
        std::lock_guard<std::mutex> guard(shared_work_lock);
        build_work_from_job(&stratum, &shared_work);
    }

    // Miners take indices 0 to n - 1, each with its own queue; the first one that fails to start
    // ends start-up.
    for (int i = 0; i < n; i++) {
        if (!start_table_thread(i, miner_thread, true)) {
            log_message(LOG_ERR, "thread %d create failed", i);
            return 1;
        }
    }
    log_start_line(n);

    // From here the main thread only blocks until the work I/O thread ends; its exit code becomes
    // the program's.
    pthread_join(thread_table[workio_thread_index].thread, nullptr);
    log_message(LOG_WARNING, "workio thread dead, exiting.");
    return workio_exit_code();
}
}  // namespace

// Every return (a thread or the node client that cannot start, the end of the
// work I/O thread) puts tuned registers back, as only the orderly stop would.
void app_install_hooks()
{
    // The hooks include the option callbacks for --xel and --mrr, so they must be installed before
    // the first option pass.
    app_hooks_set({app_cleanup_and_exit, app_startup_exit, xel_option, mrr_option, update_rolling_hashrate});
}

// Installs the hooks, runs start-up and waits, then puts tuned registers back. A positive result
// from msr_restore_if_tuned means something was restored, and this is logged.
int tarvic_main(int argc, char **argv)
{
    app_install_hooks();
    int code = start_and_wait(argc, argv);
    if (msr_restore_if_tuned() > 0)
        log_message(LOG_HIGHLIGHT, "Restoring MSRs to pre miner state");
    return code;
}
