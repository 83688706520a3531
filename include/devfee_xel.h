// XELIS dev fee: hourly windows mined on the built-in XELIS dev-fee pool
// (devfee_xel.cpp: the dev-fee stratum thread and the window's job).
#pragma once
#include <atomic>
#include <ctime>
#include <string>

constexpr double devfee_xel_fee_percent = 1.25;   // as announced: one 41-49 s window per hour

void *devfee_stratum_thread_xel(void *arg);
// The XELIS dev-fee pool: the built-in one ("stratum+tcps://" host ":" port,
// build settings) unless a test named another; and the dev-fee
// user "xel:" + wallet + ".DevFee".
std::string devfee_xel_pool_url();
std::string devfee_xel_user();
// Tests: points the dev-fee pool at a local fake; nullptr restores the built-in one.
void devfee_xel_set_pool_url(const char *url);
// A pool line the dispatcher did not take: true when it is the pool's answer
// to a keep-alive (ids from 100 up), which is never a share result.
bool devfee_xel_keepalive_reply(const std::string &line);
// Seconds between keep-alive lines on the dev-fee connection (120; tests shorten it).
extern std::atomic<int> devfee_keepalive_seconds;
// Caller holds shared_work_lock: rebuilds devfee_ctx->work from the pool's
// current job and, when that gave a job, makes shared_work a dev-fee copy of
// it (type DEVFEE, shared_work_time = now). False: no job to mine.
bool devfee_xel_load_job_locked(time_t now);
