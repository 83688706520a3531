// What start-up has set up by the time a thread hands a parser its input:
// the hooks the application and the dev fee install, the two contexts'
// names, one slot per miner, and the network of the run with its URL and
// network table. A harness that skips any of it runs the parser in a state
// the program never has (a null network table, inert --xel and --mrr, no dev
// fee), and what it finds there says nothing about the program.
#pragma once
#include <cstdio>

#include "app.h"
#include "devfee.h"
#include "miner.h"
#include "network_ops.h"
#include "options.h"
#include "platform.h"
#include "shell.h"
#include "stratum_ctx.h"
#include "xelis_node.h"

// The three kinds of run: their URLs lead nowhere (port 1 of loopback), and
// no harness connects anyway.
enum class fuzz_run { hoohash_pool, xelis_pool, xelis_solo };

inline constexpr int fuzz_miners = 2;

// Once, before the first input: what start-up sets before the network choice.
// The processor count is fixed, so that every machine gives one answer.
inline void fuzz_startup()
{
    platform_set_root(TARVIC_FUZZ_EMPTY_ROOT);   // no real /proc, /sys or /tmp
    app_install_hooks();
    devfee_install_hooks();
    snprintf(stratum.name, sizeof stratum.name, "User");
    snprintf(devfee_ctx->name, sizeof devfee_ctx->name, "DevFee");
    set_text_option(&rpc_user, "");
    set_text_option(&rpc_pass, "");
    cpu_count = 4;
    static miner_stats stats[fuzz_miners];
    static restart_slot flags[fuzz_miners];
    static double rates[fuzz_miners];
    opt_cpu_threads = fuzz_miners;
    thread_stats = stats;
    restart_flags = flags;
    thread_hashrates = rates;
}

// The network, URL and mode of one kind of run, as the command line and the
// network choice leave them, its network table and, solo, the node client
// (made, never connected). May be called again to switch: what an earlier
// run left (backups, solo flags, the client) is cleared first.
inline void fuzz_choose_run(fuzz_run run)
{
    static const struct {
        const char *user, *url;
    } runs[] = {
        {"hoosat:fuzz.rig", "stratum+tcp://127.0.0.1:1"},
        {"xel:fuzz.rig", "stratum+tcp://127.0.0.1:1"},
        {"xel:fuzz.rig", "ws://127.0.0.1:1/json_rpc"},
    };
    const auto &r = runs[static_cast<int>(run)];
    opt_hoo = opt_xel = network_chosen = false;
    opt_algo = ALGO_XELISV3;
    have_stratum = xel_ws_solo = opt_no_stratum = false;
    for (int i = 0; i < MAX_BACKUP_URLS; i++)
        set_text_option(&backup_urls[i], nullptr);
    backup_url_count = 0;
    stratum_scan_begin();
    apply_option('u', r.user, nullptr);
    apply_option('o', r.url, nullptr);
    stratum_scan_end();
    if (run == fuzz_run::hoohash_pool) {
        opt_hoo = true;
        opt_algo = ALGO_HOOHASHV110;
    } else {
        opt_xel = true;
    }
    network_chosen = true;
    net_ops = network_ops_for(opt_hoo, xel_ws_solo);
    if (xel_ws_solo)
        xelis_ws_init(r.url, r.user);
    else
        xelis_ws = nullptr;   // no node client in a pool run
}
