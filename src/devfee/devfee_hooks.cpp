// The dev fee's answers to the network layer (net_hooks.h): share accounting,
// following the user's pool, and whose work the miners hash. Installed once at start-up, before any thread starts.
#include <mutex>

#include "devfee.h"
#include "devfee_nonce.h"
#include "net_hooks.h"
#include "options.h"
#include "stratum_ctx.h"

namespace {
void count_share(int side)
{
    (side == DEVFEE ? devfee_shares : devfee_user_shares)++;
}

share_tally tally()
{
    share_tally t{};
    t.fee_shares = devfee_shares.load();
    t.time_credits = devfee_time_credits.load();
    t.user_shares = devfee_user_shares.load();
    t.split_user = nonce_user_count.load();
    t.split_fee = nonce_devfee_count.load();
    return t;
}

// With --same-stratum the dev fee mines on the user's pool, so it follows it.
void follow_user_pool()
{
    if (opt_same_stratum)
        devfee_follow_flip.store(true);
}

bool fee_mining()
{
    return devfee_active.load(std::memory_order_relaxed);
}

bool window_open()
{
    std::lock_guard<std::mutex> g(devfee_window_lock);
    return devfee_window_active;
}

work_slot split_user_job()
{
    return {&nonce_user_job_lock, &nonce_user_job};
}
}  // namespace

void devfee_install_hooks()
{
    net_hook = {count_share, tally, follow_user_pool, fee_mining, window_open, split_user_job};
}
