// The application: the entry point, the start-up sequence that chooses the
// network and starts every thread, and the orderly stop (src/app). Code below
// the application that includes this header calls up into it.
#pragma once

// The entry point proper, so tests and the executable share one main.
int tarvic_main(int argc, char **argv);

[[noreturn]] void cleanup_and_exit(int code);
// Ends the process from start-up (usage errors, help, version, no URL) without
// the orderly stop, but never with registers left tuned by --use-msr.
[[noreturn]] void startup_exit(int code);
void signal_handler(int sig);

// Hooks the orderly stop calls when their subsystems are in use.
int msr_restore_if_tuned();                 // restores registers this run tuned; how many

// The network options (--xel, --mrr): part of start-up's network choice, which
// also binds the hash build and, for Hoosat, builds the dev-fee user.
void apply_xel_option(const char *arg);
void apply_mrr_option(const char *arg);

// The network table of a run (network_ops.h): Hoohash always on a pool, XELIS
// on a pool or, with a node URL, solo. Start-up sets net_ops from it once.
struct network_ops;
const network_ops *network_ops_for(bool hoohash, bool solo);
