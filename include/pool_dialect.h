// The two stratum dialects, one function per network operation; the network
// tables (network_ops.h) hold them, and the rest of the program calls through
// the table (src/net: work_builder.cpp, stratum_methods.cpp, workio_submit.cpp).
#pragma once
#include <string>

#include <jansson.h>

struct stratum_ctx;
struct work;
enum class submit_result;

// Work from a pool job (work_builder.cpp); the caller holds the record w
// belongs to under its lock. XELIS work is built only once subscribed() says
// the connection may take jobs (a pool's subscription, or the node's).
void hoohash_build_work(stratum_ctx *sctx, work *w);
void xelis_build_work(stratum_ctx *sctx, work *w, bool (*subscribed)(const stratum_ctx *));
bool xelis_pool_subscribed(const stratum_ctx *sctx);
// Under sctx->job_lock.
bool hoohash_has_job(const stratum_ctx *sctx);
bool hoohash_work_is_job(const stratum_ctx *sctx, const work *w);
bool xelis_has_job(const stratum_ctx *sctx);
bool xelis_work_is_job(const stratum_ctx *sctx, const work *w);

// Session requests (stratum_session.cpp); shown: the line as logged, the password masked.
std::string hoohash_subscribe_request(stratum_ctx *ctx, const char *user);
std::string xelis_subscribe_request(stratum_ctx *ctx, const char *user);
void hoohash_authorize_request(const char *user, const char *pass, std::string *line, std::string *shown);
void xelis_authorize_request(const char *user, const char *pass, std::string *line, std::string *shown);

// Pool methods (stratum_methods.cpp).
int hoohash_fast_line(stratum_ctx *ctx, const char *line);
int no_fast_line(stratum_ctx *ctx, const char *line);
bool hoohash_notify(stratum_ctx *ctx, json_t *params);   // Hoosat jobs come by the fast path only
bool xelis_notify(stratum_ctx *ctx, json_t *params);
void hoohash_set_difficulty(stratum_ctx *ctx, double diff);
void xelis_set_difficulty(stratum_ctx *ctx, double diff);
int hoohash_set_extranonce_text(stratum_ctx *ctx, const char *text);
int no_set_extranonce_text(stratum_ctx *ctx, const char *text);

// Shares (workio_submit.cpp).
submit_result hoohash_submit(work *w, bool retry);
submit_result xelis_pool_submit(work *w, bool retry);
// A dev-fee share found in a solo dev-fee window goes to the dev-fee pool.
submit_result xelis_solo_devfee_submit(work *w, bool retry);
const char *hoohash_share_job_id(const work *w);
const char *xelis_share_job_id(const work *w);
bool pool_share_connection_gone(const work *w);

void no_after_share();

// The user's stratum thread, once the dev-fee pool is ready: a new job of
// the user's pool into the miners' record (user_stratum.cpp).
void hoohash_user_job_step();
void xelis_user_job_step();
