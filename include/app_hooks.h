// The calls code below the application makes up into it: the two ways to end
// the process, the network options (--xel, --mrr), whose effect reaches the
// hash builds and the dev fee, and the rolling report of the mining engine,
// which the pool threads run too. The application installs its handlers
// (app_install_hooks, app.h) before it reads the command line, so the layers
// below it never link against it. Start-up only: written before any thread
// starts, read-only afterwards.
#pragma once

struct app_hooks {
    void (*cleanup_and_exit)(int code);   // the orderly stop
    void (*startup_exit)(int code);       // an exit from start-up
    void (*xel_option)(const char *arg);
    void (*mrr_option)(const char *arg);
    void (*rolling_report)(int thread_count);
};
void app_hooks_set(const app_hooks &hooks);

// Through the installed handlers. Before the application installs them the
// exits end the process with exit() and the network options do nothing.
[[noreturn]] void cleanup_and_exit(int code);
// Ends the process from start-up (usage errors, help, version, no URL) without
// the orderly stop, but never with registers left tuned by --use-msr.
[[noreturn]] void startup_exit(int code);
void apply_xel_option(const char *arg);
void apply_mrr_option(const char *arg);
// The rolling report over thread_count miners (update_rolling_hashrate, a
// try-lock inside lets one caller in); nothing before the handler is installed.
void rolling_report(int thread_count);
