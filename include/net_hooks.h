// What the pool and node code tells the dev fee, and asks of it, without
// knowing it: the dev fee sits above the network layer and fills this record
// in once at start-up (devfee_install_hooks, before any thread starts). Until
// then every entry acts as if there were no dev fee: nothing is counted, the
// user's work is all there is. Read-only once threads run (concurrency.h).
#pragma once
#include <cstdint>
#include <mutex>

#include "work.h"

// The dev fee's figures a share line shows, each read once.
struct share_tally {
    uint64_t user_shares;    // share results counted on the user's side
    uint64_t fee_shares;     // on the dev-fee side, time credits included
    uint64_t time_credits;   // the switch-mode period limit's credits
    uint64_t split_user;     // nonce split: attempts on the user's job
    uint64_t split_fee;      // nonce split: attempts on the dev-fee job
};

// A record the miners take work from, with the lock that guards it.
struct work_slot {
    std::mutex *lock;
    work *w;
};

struct net_hooks {
    // A share result on side's connection (USER, DEVFEE), counted before its line.
    void (*share_counted)(int side);
    share_tally (*tally)();
    // The user's pool changed (fail-over, probe, seturl).
    void (*user_pool_moved)();
    // The miners hash dev-fee work now: a switch-mode period or a window is
    // in force, so the user's jobs wait and a new user job restarts no miner.
    bool (*fee_mining)();
    // A XELIS dev-fee window is in force (the scheduler's own flag).
    bool (*fee_window_open)();
    // Nonce split: the record the user's job goes into beside the dev-fee job.
    work_slot (*split_user_job)();
};

extern net_hooks net_hook;
