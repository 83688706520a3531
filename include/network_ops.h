// The network and mode this run mines, reached through one table of
// operations: Hoohash on a pool, XELIS on a pool, XELIS solo against a node.
// The start-up sequence picks the table once, where it reads the user name
// and URL, before any thread that calls it starts; nothing asks "which
// network" after that. Every operation is set in every table (a mode with
// nothing to do has a function that does nothing), so a caller never tests a
// pointer. The tables live in the application, which sees every layer: the
// network code and the miners reach the dev-fee policy and the node client
// through them without calling up into those libraries.
#pragma once
#include <cstdint>
#include <string>

#include <jansson.h>

struct stratum_ctx;
struct work;
struct miner_state;
enum class submit_result;

struct network_ops {
    const char *name;                   // "Hoohash pool", "XELIS pool", "XELIS solo"

    // ---- pool dialect (the user's pool and the dev-fee pool)
    std::string (*subscribe_request)(stratum_ctx *sctx, const char *user);   // "mining.subscribe" with params
    bool reads_subscribe_reply;        // false: the pool's own reply forms; its jobs tell the rest
    void (*authorize_request)(const char *user, const char *pass, std::string *line, std::string *shown);
    // New work from the context's current job into w (the caller holds the
    // record w belongs to under its lock, never sctx->job_lock); w is left as
    // it was when the context holds no usable job.
    void (*build_work)(stratum_ctx *sctx, work *w);
    // Under sctx->job_lock: the context has a job, and w was built from it.
    bool (*has_job)(const stratum_ctx *sctx);
    bool (*work_is_job)(const stratum_ctx *sctx, const work *w);
    // A stratum line before it is parsed as JSON: 1 taken, 0 refused, -1 not
    // a line this dialect reads by hand.
    int (*fast_line)(stratum_ctx *sctx, const char *line);
    bool (*notify)(stratum_ctx *sctx, json_t *params);                // mining.notify, params checked here
    void (*set_difficulty)(stratum_ctx *sctx, double diff);          // a sound pool difficulty
    // The Hoosat pools' own "set_extranonce": 1 taken, 0 refused, -1 unknown method.
    int (*set_extranonce_text)(stratum_ctx *sctx, const char *text);

    // ---- shares (work I/O thread)
    submit_result (*submit)(work *w, bool retry);
    const char *(*share_job_id)(const work *w);
    bool (*share_connection_gone)(const work *w);   // true: the connection it was found on is gone
    void (*after_share)();                          // a share sent, or its answer counted: the dev-fee switch looks
    bool share_line_shows_net_diff;                 // the answer's line shows "diff .. / net .."

    // ---- the user's stratum thread: one step once the dev-fee pool is ready
    void (*job_step)();

    // ---- miners
    bool (*take_work)(miner_state &ms);             // false: nothing to hash, the pass ends
    bool (*hash_pass)(miner_state &ms, uint32_t max_nonce);   // false: the thread ends
    void (*use_benchmark_work)(const work *w);      // --benchmark: the built-in job, every pass
    bool scratch_pad;                               // each miner maps a huge-page scratch block
    bool scales_threads;                            // --dynamic-threads steps with the rolling report
    bool (*window_pauses_scaling)();                // a dev-fee window holds the thread count still

    // ---- the API, the log, the orderly stop
    void (*after_seturl)();                         // the API's seturl has replaced the URL
    bool hides_devfee_url;                          // the dev-fee pool's address stays out of the log
    void (*stop)();                                 // the orderly stop: the mode's own connections
};

extern const network_ops hoohash_pool_ops, xelis_pool_ops, xelis_solo_ops;

// Set once by the start-up sequence (network_ops_choose), read-only afterwards.
extern const network_ops *net_ops;
