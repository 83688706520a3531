// Share-based dev-fee switching (switch mode): when a dev-fee period starts and
// ends, and how shared_work changes hands between the user's and the dev-fee
// connection (the XELIS windows use the same hand-over).
#pragma once
#include <atomic>
#include <ctime>

// The start of the current switch-mode period (seconds, 0 = never), set by the
// switch decision when a period starts and kept after it ends; the dev-fee
// stratum thread's 30-minute limit reads it.
extern std::atomic<time_t> devfee_switch_time;
// Caller holds shared_work_lock: shared_work becomes a copy of devfee_ctx->work.
void load_devfee_work();
// Takes shared_work_lock itself: shared_work zeroed with type DEVFEE, no
// published work, every miner restarted; they idle until a dev-fee job comes.
void idle_shared_work();
// The dev-fee connection closed: dev-fee work of it in shared_work can no
// longer be submitted, so while a period or window is in force the miners
// idle until the next connection's job. Takes shared_work_lock itself.
void devfee_forget_connection_work();
// The 30-minute limit of a switch-mode period, one pass of the dev-fee stratum
// thread at time now: a time credit and a switch check; true when it acted.
bool devfee_period_limit_step(time_t now);
void devfee_switch_set_clock(time_t (*clock)());   // tests; nullptr: time()
// Switch-mode decision after each Hoohash share result or sent share.
void devfee_switch_check();
// The Hoosat dev-fee stratum thread lost its pool for now (its start-up
// attempts or --retries were used up: false) or reached it again (true).
// While it cannot be reached no period starts, and one in force ends at
// once: the miners go back to the user's job.
void devfee_switch_pool_reachable(bool reachable);
