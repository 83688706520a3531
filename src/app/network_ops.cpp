// The three network tables and their choice. The application fills them in
// because it sees every layer: the dev-fee policy (which Hoohash pass a
// miner runs, the nonce split's seed job), the node client (solo work and
// blocks) and the pool dialects all meet here, so the layers below call one
// another only downwards.
#include <mutex>
#include <string>

#include "devfee.h"
#include "devfee_nonce.h"
#include "devfee_switch.h"
#include "log.h"
#include "miner_pass.h"
#include "network_ops.h"
#include "options.h"
#include "pool_dialect.h"
#include "shell.h"
#include "workio.h"
#include "xelis_node.h"

namespace {
// Switch mode hashes the copy it took; the nonce split takes its own copies
// of the user and dev-fee jobs every pass.
bool hoohash_hash_pass(miner_state &ms, uint32_t max_nonce)
{
    if (opt_devfee_mode && !ms.wk.hoo_job_id[0]) {
        log_message(LOG_DEBUG, "[DEBUG] Mining thread %d: No valid work yet, hoo_job_id is not set. Sleeping.", ms.thr_id);
        miner_wait_for_restart(ms.thr_id, miner_idle_wait_ms);
        return true;
    }
    if (gpu_build)
        miner_gpu_pass(ms, max_nonce);
    else if (!opt_devfee_mode)
        nonce_split_pass(ms.thr_id, ms.mythr, &ms.split);
    else
        miner_switch_pass(ms);
    return true;
}

void hoohash_use_benchmark_work(const work *w)
{
    if (!opt_devfee_mode)
        nonce_split_use_job(w);
}

void no_benchmark_work(const work *)
{
}

bool no_window_pause()
{
    return false;
}

// Solo: no stratum thread holds the thread count during a dev-fee window.
bool solo_window_pauses_scaling()
{
    std::lock_guard<std::mutex> guard(devfee_window_lock);
    return devfee_window_active;
}

void no_after_seturl()
{
}

// No stratum thread in solo mode: the node connections follow the URL here.
void solo_after_seturl()
{
    std::string url = current_rpc_url();
    xelis_ws_move(url.c_str());
    solo_ws_move(url.c_str());
}

void no_stop()
{
}

void solo_stop()
{
    log_message(LOG_INFO, "Cleaning up XELIS WebSocket client");
    xelis_ws_disconnect();
}

void xelis_pool_build_work(stratum_ctx *sctx, work *w)
{
    xelis_build_work(sctx, w, xelis_pool_subscribed);
}

void xelis_solo_build_work(stratum_ctx *sctx, work *w)
{
    xelis_build_work(sctx, w, xelis_solo_subscribed);
}
}  // namespace

const network_ops hoohash_pool_ops = {
    .name = "Hoohash pool",
    .subscribe_request = hoohash_subscribe_request,
    .reads_subscribe_reply = false,
    .authorize_request = hoohash_authorize_request,
    .build_work = hoohash_build_work,
    .has_job = hoohash_has_job,
    .work_is_job = hoohash_work_is_job,
    .fast_line = hoohash_fast_line,
    .notify = hoohash_notify,
    .set_difficulty = hoohash_set_difficulty,
    .set_extranonce_text = hoohash_set_extranonce_text,
    .submit = hoohash_submit,
    .share_job_id = hoohash_share_job_id,
    .share_connection_gone = pool_share_connection_gone,
    .after_share = devfee_switch_check,
    .share_line_shows_net_diff = true,
    .job_step = hoohash_user_job_step,
    .take_work = miner_take_pool_work,
    .hash_pass = hoohash_hash_pass,
    .use_benchmark_work = hoohash_use_benchmark_work,
    .scratch_pad = false,
    .scales_threads = false,
    .window_pauses_scaling = no_window_pause,
    .after_seturl = no_after_seturl,
    .hides_devfee_url = false,
    .stop = no_stop,
};

const network_ops xelis_pool_ops = {
    .name = "XELIS pool",
    .subscribe_request = xelis_subscribe_request,
    .reads_subscribe_reply = true,
    .authorize_request = xelis_authorize_request,
    .build_work = xelis_pool_build_work,
    .has_job = xelis_has_job,
    .work_is_job = xelis_work_is_job,
    .fast_line = no_fast_line,
    .notify = xelis_notify,
    .set_difficulty = xelis_set_difficulty,
    .set_extranonce_text = no_set_extranonce_text,
    .submit = xelis_pool_submit,
    .share_job_id = xelis_share_job_id,
    .share_connection_gone = pool_share_connection_gone,
    .after_share = no_after_share,
    .share_line_shows_net_diff = false,
    .job_step = xelis_user_job_step,
    .take_work = miner_take_pool_work,
    .hash_pass = miner_hash_xelis,
    .use_benchmark_work = no_benchmark_work,
    .scratch_pad = true,
    .scales_threads = true,
    .window_pauses_scaling = no_window_pause,
    .after_seturl = no_after_seturl,
    .hides_devfee_url = true,
    .stop = no_stop,
};

// Solo: the node client publishes the user's work and takes its blocks; the
// dev-fee windows mine on the dev-fee pool in the XELIS pool dialect, so the
// rest is the pool table's.
namespace {
network_ops solo_from(network_ops ops)
{
    ops.name = "XELIS solo";
    ops.build_work = xelis_solo_build_work;
    ops.submit = xelis_solo_submit;
    ops.share_connection_gone = solo_share_connection_gone;
    ops.take_work = miner_take_solo_work;
    ops.window_pauses_scaling = solo_window_pauses_scaling;
    ops.after_seturl = solo_after_seturl;
    ops.stop = solo_stop;
    return ops;
}
}  // namespace

const network_ops xelis_solo_ops = solo_from(xelis_pool_ops);

const network_ops *network_ops_for(bool hoohash, bool solo)
{
    if (hoohash)
        return &hoohash_pool_ops;   // a node URL never makes a Hoohash run solo
    return solo ? &xelis_solo_ops : &xelis_pool_ops;
}
