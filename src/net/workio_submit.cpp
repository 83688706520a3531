// Hand-over of a found share from a miner thread to the work I/O thread, and
// the sending of each share on the connection it belongs to: "mining.submit"
// on the user or dev-fee pool in each dialect, or a block to the XELIS node.
//
// A share carries its connection: its type names the side (the user's pool or
// node, the dev-fee pool) and its session the pool connection its job came on.
// It is sent there and nowhere else, whatever is being mined meanwhile; a
// share whose connection has closed since is dropped, since its job went with
// the connection (a pool hands out a new extranonce on the next one, and may
// give the same job id again). Only the work I/O thread calls
// submit_upstream_work, one share at a time; a share whose send failed waits
// with its connection in that thread (workio.cpp), and is sent again only on
// the same connection while its job is still current there. A job id joins
// the one-share-per-job filter only once a send succeeded.
#include <cstring>
#include <mutex>
#include <new>
#include <string>

#include "app_hooks.h"
#include "hex.h"
#include "log.h"
#include "net_hooks.h"
#include "network_ops.h"
#include "options.h"
#include "pool_dialect.h"
#include "stratum.h"
#include "thread_info.h"
#include "work.h"
#include "workio.h"

std::atomic<double> last_share_diff{0};

namespace {
constexpr int submitted_ids_max = 128;
constexpr size_t submitted_id_chars = 63;
constexpr double hoo_share_numerator = 4294901760.0;   // 0xFFFF0000

// Jobs already submitted on one pool, oldest first: the connection number and
// the job id, since a pool may give an id again on its next connection. One
// list per side, so user and dev-fee shares never block each other even when
// both pools hand out the same job ids (--same-stratum).
struct submitted_jobs {
    struct entry {
        uint64_t session;
        char id[submitted_id_chars + 1];
    };
    entry ids[submitted_ids_max] = {};
    int count = 0;
    std::mutex lock;
};
submitted_jobs submitted[2];   // by side: USER, DEVFEE

submitted_jobs &submitted_of(const stratum_ctx *ctx)
{
    return submitted[ctx->side == DEVFEE ? DEVFEE : USER];
}

bool already_submitted(const stratum_ctx *ctx, const work *w)
{
    submitted_jobs &s = submitted_of(ctx);
    std::lock_guard<std::mutex> g(s.lock);
    for (int i = 0; i < s.count; i++)
        if (s.ids[i].session == w->session && strncmp(s.ids[i].id, w->hoo_job_id, submitted_id_chars) == 0)
            return true;
    return false;
}

void record_submitted(const stratum_ctx *ctx, const work *w)
{
    submitted_jobs &s = submitted_of(ctx);
    std::lock_guard<std::mutex> g(s.lock);
    if (s.count == submitted_ids_max) {
        memmove(&s.ids[0], &s.ids[1], sizeof s.ids[0] * (submitted_ids_max - 1));
        s.count--;
    }
    s.ids[s.count].session = w->session;
    snprintf(s.ids[s.count++].id, submitted_id_chars + 1, "%s", w->hoo_job_id);
}

// The pool connection of a share's side.
stratum_ctx *ctx_of(const work *w)
{
    return stratum_of_side(w->type == DEVFEE ? DEVFEE : USER);
}

const char *job_of(const work *w)
{
    return net_ops->share_job_id(w);
}

const char *pool_name(const stratum_ctx *ctx)
{
    return ctx->name[0] ? ctx->name : (ctx->side == DEVFEE ? "DevFee" : "User");
}

// A retry on the connection the share was found for: false (logged) when the
// pool has moved on to another job there.
bool still_current(stratum_ctx *ctx, const work *w)
{
    if (w->session != ctx->session.load() || stratum_work_current(ctx, w))
        return true;   // a closed connection is told by the send itself
    log_message(LOG_WARNING, "Not resending share: job %s is no longer current on this pool", job_of(w));
    return false;
}

// Sends a built submit line on the share's connection.
submit_result send_share(stratum_ctx *ctx, const work *w, const std::string &line, const char *fail_text)
{
    if (opt_debug)
        log_message(LOG_DEBUG, "Submitting JSON: %s", line.c_str());
    switch (stratum_send_submit(ctx, w->session, line)) {
    case stratum_submit::sent:
        return submit_result::sent;
    case stratum_submit::gone:
        log_message(LOG_WARNING, "Share dropped: job %s was found on an earlier connection to the %s pool", job_of(w),
                    pool_name(ctx));
        return submit_result::dropped;
    case stratum_submit::failed:
        break;
    }
    log_message(LOG_ERR, "%s", fail_text);
    return submit_result::failed;
}

std::string worker_of(stratum_ctx *ctx)
{
    std::lock_guard<std::mutex> g(ctx->job_lock);
    return ctx->worker_name;
}

// The 8 nonce bytes in memory order (least significant first).
std::string xelis_nonce_text(const work *w)
{
    uint8_t b[8];
    memcpy(b, &w->nonce, 8);
    char text[17];
    bin2hex(text, b, 8);
    return text;
}

submit_result submit_hoohash(work *w, bool retry)
{
    stratum_ctx *ctx = ctx_of(w);
    if (opt_devfee_mode && (!w->hoo_job_id[0] || !recent_job_seen(ctx, w->hoo_job_id))) {
        log_message(LOG_WARNING, "Not submitting stale share: job %s not in recent %d IDs for this pool",
                    w->hoo_job_id, recent_job_limit());
        return submit_result::dropped;
    }
    if (retry && !still_current(ctx, w))
        return submit_result::dropped;
    if (!opt_allow_double_solve && already_submitted(ctx, w)) {
        log_message(LOG_WARNING, "Not submitting duplicate share for job %s (already submitted)", w->hoo_job_id);
        return submit_result::dropped;
    }
    char nonce[17], hash[65];
    snprintf(nonce, sizeof nonce, "%016llx", static_cast<unsigned long long>(w->nonce));
    bin2hex(hash, w->pow_hash, 32);
    uint64_t v;
    memcpy(&v, w->pow_hash + 24, 8);
    w->sharediff = v ? hoo_share_numerator / static_cast<double>(v) : 0;
    last_share_diff.store(w->sharediff, std::memory_order_relaxed);
    std::string worker = json_escape(w->worker), job = json_escape(w->hoo_job_id);
    if (opt_debug)
        log_message(LOG_DEBUG, "HOO submit: worker=%s job_id=%s nonce=%s pow_hash=%s", worker.c_str(), w->hoo_job_id,
                    nonce, hash);
    // Built whole: an escaped worker name has no length limit a fixed buffer could hold.
    std::string line = R"({"id":4,"method":"mining.submit","params":[")" + worker + R"(",")" + job + R"(",")" + nonce +
                       R"(",")" + hash + R"("]})";
    submit_result r = send_share(ctx, w, line, "submit_upstream_work stratum_send_line failed (Hoohash)");
    if (r == submit_result::sent) {
        record_submitted(ctx, w);
        net_ops->after_share();
    }
    return r;
}

// solo_devfee: a dev-fee share of a solo run's dev-fee window.
submit_result send_xelis_share(stratum_ctx *ctx, work *w, bool retry, const char *fail_text, bool solo_devfee)
{
    if (retry && !still_current(ctx, w))
        return submit_result::dropped;
    std::string worker = json_escape(worker_of(ctx).c_str());
    std::string nonce = xelis_nonce_text(w);
    std::string job = json_escape(job_of(w));
    if (opt_debug && solo_devfee)
        log_message(LOG_DEBUG, "DEVFEE XELIS WS submit: nonce=%s job_id=%s", nonce.c_str(), job_of(w));
    else if (opt_debug) {
        log_message(LOG_DEBUG, "XELIS submit: nonce=%s job_id=%s worker=%s", nonce.c_str(), job_of(w), worker.c_str());
        if (ctx->side == DEVFEE)
            log_message(LOG_DEBUG, "XELIS submit: WAS TO DEVFEE");
    }
    std::string line = R"({"id":4,"method":"mining.submit","params":[")" + worker + R"(",")" + job + R"(",")" + nonce +
                       R"("]})";
    return send_share(ctx, w, line, fail_text);
}

}  // namespace

submit_result xelis_solo_devfee_submit(work *w, bool retry)
{
    return send_xelis_share(ctx_of(w), w, retry, "DEVFEE: submit_upstream_work stratum_send_line failed", true);
}

submit_result xelis_pool_submit(work *w, bool retry)
{
    rolling_report(opt_cpu_threads);
    return send_xelis_share(ctx_of(w), w, retry, "submit_upstream_work stratum_send_line failed", false);
}

submit_result hoohash_submit(work *w, bool retry)
{
    return submit_hoohash(w, retry);
}

const char *hoohash_share_job_id(const work *w)
{
    return w->hoo_job_id;
}

const char *xelis_share_job_id(const work *w)
{
    return w->job_id.c_str();
}

bool pool_share_connection_gone(const work *w)
{
    return w->session != ctx_of(w)->session.load();
}

bool queue_work_submission(thread_info *requester, const work *w)
{
    auto *wc = new (std::nothrow) workio_command{};
    if (!wc)
        return false;
    wc->work = new (std::nothrow) work(*w);
    if (!wc->work) {
        delete wc;
        return false;
    }
    wc->command = WORKIO_CMD_SUBMIT_WORK;
    wc->requester = requester;
    thread_queue *q = thread_table ? thread_table[workio_thread_index].queue : nullptr;
    if (!q || !thread_queue_push(q, wc)) {   // frozen: the work I/O thread has ended
        workio_command_free(wc);
        return false;
    }
    return true;
}

void workio_command_free(workio_command *wc)
{
    if (!wc)
        return;
    if (wc->command == WORKIO_CMD_SUBMIT_WORK)
        delete wc->work;
    delete wc;
}

submit_result submit_upstream_work(work *w, bool retry)
{
    return net_ops->submit(w, retry);
}

bool share_connection_gone(const work *w)
{
    return net_ops->share_connection_gone(w);
}

void submitted_jobs_reset()
{
    for (submitted_jobs &s : submitted) {
        std::lock_guard<std::mutex> g(s.lock);
        s.count = 0;
    }
}

void no_after_share()
{
}
