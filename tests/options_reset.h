// Test helpers for the option layer: put every option variable back to its
// default, and run a command line through parse_command_line in-process.
#pragma once
#include <getopt.h>

#include <cstdlib>
#include <cstring>
#include <initializer_list>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "app.h"
#include "network_ops.h"
#include "options.h"
#include "shell.h"

inline void reset_options(int cpus = 8)
{
    app_install_hooks();   // --xel, --mrr and the exits act as in the program
    opt_algo = ALGO_XELISV3;
    opt_retries = -1;
    opt_retry_pause = 15;
    opt_scantime = 5;
    opt_timeout = 360;
    opt_stale_limit = 10;
    opt_show_diff = true;
    opt_diff_factor = 1.0;
    opt_time_limit = 0;
    opt_cpu_threads = 0;
    opt_cpu_affinity = ~0ULL;
    opt_cpu_priority = 2;
    set_text_option(&opt_api_bind, "127.0.0.1");
    opt_api_port = 4048;
    opt_api_remote = 0;
    opt_benchmark = opt_debug = opt_quiet = opt_protocol = false;
    opt_syslog = opt_no_color = opt_background = false;
    opt_no_stratum = opt_no_redirect = opt_use_msr = false;
    opt_numa = opt_numa_never = opt_allow_double_solve = opt_same_stratum = false;
    opt_slow_cpu = opt_blake3gpu = gpu_mode = false;
    opt_pin_gpu_threads = true;
    opt_mrr = opt_dynamic_threads = false;
    opt_rejects_to_flip = 2;
    opt_starvation_seconds = 30;
    opt_devfee_mode = false;
    opt_hoo = opt_xel = network_chosen = false;
    net_ops = &xelis_pool_ops;   // the table of the default algorithm
    set_text_option(&rpc_url, nullptr);
    rpc_url_host = nullptr;
    set_text_option(&primary_url, nullptr);
    set_text_option(&rpc_user, "");
    set_text_option(&rpc_pass, "");
    set_text_option(&rpc_userpass, nullptr);
    for (int i = 0; i < MAX_BACKUP_URLS; i++)
        set_text_option(&backup_urls[i], nullptr);
    backup_url_count = 0;
    user_wallet[0] = user_worker[0] = '\0';
    have_stratum = xel_ws_solo = false;
    opt_rpc_url[0] = '\0';
    cpu_count = cpus;
    gpu_build = false;
}

// A mutable argument vector, as main receives it: argv[0] is "tarvic".
struct command_line {
    std::vector<std::vector<char>> storage;
    std::vector<char *> argv;
    explicit command_line(const std::vector<std::string> &args)
    {
        storage.emplace_back(std::vector<char>{'t', 'a', 'r', 'v', 'i', 'c', '\0'});
        for (const std::string &a : args)
            storage.emplace_back(std::vector<char>(a.c_str(), a.c_str() + a.size() + 1));
        for (auto &s : storage)
            argv.push_back(s.data());
        argv.push_back(nullptr);
    }
    int argc() const { return static_cast<int>(argv.size()) - 1; }
    // The bytes of argument i (1-based like argv), NULs included.
    std::string raw(int i) const { return std::string(storage[i].data(), storage[i].size() - 1); }
    std::string log;
    // Runs the scan and returns what it logged.
    std::string parse()
    {
        testing::internal::CaptureStdout();
        parse_command_line(argc(), argv.data());
        log = testing::internal::GetCapturedStdout();
        return log;
    }
};

inline std::string parse_args(const std::vector<std::string> &args)
{
    command_line cl(args);
    return cl.parse();
}

inline std::string str(const char *s)
{
    return s ? s : "(null)";
}
