// One pool connection: the user's (stratum, "User") and the dev-fee pool's
// (devfee_ctx, "DevFee").
#pragma once
#include <atomic>
#include <mutex>
#include "work.h"

struct stratum_ctx {
    char name[16];
    std::mutex socket_lock;          // the connection and its TLS state
    std::mutex job_lock;             // the current job
    std::atomic<bool> xelis_ready;   // XELIS subscription answered
    ::work work;                     // built from the current job, under shared_work_lock
};

extern stratum_ctx stratum;
extern stratum_ctx *devfee_ctx;
extern bool stratum_stats_allowed;

// Caller holds the lock of the target record; takes sctx->job_lock itself.
void build_work_from_job(stratum_ctx *sctx, work *w);
void *user_stratum_thread(void *arg);

extern double last_stratum_diff;     // difficulty of the last job or node work (plain double)
extern double net_diff;              // network difficulty of the current Hoohash job (plain double)
// Set by whoever changes rpc_url (fail-over, API seturl); the user stratum
// thread consumes it and reconnects.
extern std::atomic<bool> stratum_url_changed;

// True when the context holds a current pool job.
bool stratum_has_job(stratum_ctx *sctx);
