// The handlers the application installs for the layers below it.
#include "app_hooks.h"

#include <cstdlib>

namespace {
// The one copy every forwarder below reads; a member left null makes its forwarder fall back to
// plain exit, or to doing nothing for the option and report hooks.
app_hooks installed;
}  // namespace

void app_hooks_set(const app_hooks &hooks)
{
    installed = hooks;
}

// The installed handler runs first; exit(code) is reached only when that handler returns or none
// is installed, so this function never returns.
void cleanup_and_exit(int code)
{
    if (installed.cleanup_and_exit)
        installed.cleanup_and_exit(code);
    exit(code);
}

void startup_exit(int code)
{
    if (installed.startup_exit)
        installed.startup_exit(code);
    exit(code);
}

void apply_xel_option(const char *arg)
{
    if (installed.xel_option)
        installed.xel_option(arg);
}

void apply_mrr_option(const char *arg)
{
    if (installed.mrr_option)
        installed.mrr_option(arg);
}

void rolling_report(int thread_count)
{
    if (installed.rolling_report)
        installed.rolling_report(thread_count);
}
