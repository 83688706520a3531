// The application: the entry point, the start-up sequence that chooses the
// network and starts every thread, and the orderly stop (src/app). Code below
// the application calls up into it only through app_hooks.h.
#pragma once
#include "app_hooks.h"

// The entry point proper, so tests and the executable share one main.
int tarvic_main(int argc, char **argv);

// Installs the handlers below for the calls from the lower layers. tarvic_main
// does it first; a test that runs the option layer or the orderly stop
// without tarvic_main does it itself.
void app_install_hooks();
[[noreturn]] void app_cleanup_and_exit(int code);
[[noreturn]] void app_startup_exit(int code);
void signal_handler(int sig);

// Hooks the orderly stop calls when their subsystems are in use.
int msr_restore_if_tuned();                 // restores registers this run tuned; how many

// The network table of a run (network_ops.h): Hoohash always on a pool, XELIS
// on a pool or, with a node URL, solo. Start-up sets net_ops from it once.
struct network_ops;
const network_ops *network_ops_for(bool hoohash, bool solo);
