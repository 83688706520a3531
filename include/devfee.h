// Dev-fee mining: the state the rest of the program reads (whether a dev-fee
// period or window is in force, the share accounting). Each part of the dev
// fee has a header of its own: devfee_user.h (the Hoosat dev-fee user),
// devfee_pool.h (Hoosat dev-fee pool selection), devfee_hoo.h (Hoosat dev-fee
// stratum thread), devfee_switch.h (share-based switching), devfee_nonce.h
// (Hoohash nonce split), devfee_xel.h (XELIS dev fee), devfee_window.h (XELIS
// window scheduler).
#pragma once
#include <atomic>
#include <cstdint>
#include <mutex>

struct stratum_ctx;

// The dev-fee pool's connection: the network layer's dev-fee side.
extern stratum_ctx *devfee_ctx;
// Fills in net_hook (net_hooks.h) with the dev fee's answers; once, at
// start-up before any thread starts.
void devfee_install_hooks();

// A dev-fee window or switch is active: shares and rebuilds go to devfee_ctx.
extern std::atomic<bool> devfee_active;
extern std::mutex devfee_window_lock;
extern bool devfee_window_active;             // XELIS window in force; under devfee_window_lock

// Dev-fee accounting: user-side share results, counted by share_result (every
// Hoohash result, each accepted XELIS share); atomic increments, read anywhere.
extern std::atomic<uint64_t> devfee_user_shares;

// Share accounting of the dev fee: user and dev-fee share results counted by
// share_result, and time credits of the switch-mode period limit (added by
// the dev-fee stratum thread). Atomic counters, read by the switch decision
// and the share lines of any thread.
extern std::atomic<uint64_t> devfee_shares;
extern std::atomic<uint64_t> devfee_time_credits;

// A fail-over moved the user's pool while --same-stratum is set: the dev-fee
// stratum thread follows it.
extern std::atomic<bool> devfee_follow_flip;
