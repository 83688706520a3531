// Hand-over of a found share from a miner thread to the work I/O thread, and
// the sending of each share on the connection it belongs to: "mining.submit"
// on the user or dev-fee pool in each dialect, or a block to the XELIS node.
//
// Only the work I/O thread calls submit_upstream_work, one share at a time.
// A share whose send failed is tried again by that thread's retry loop; on
// those later attempts it is sent only while its job is still the current
// job of its connection (after a reconnect the pool gives the job again), and
// its job id joins the one-share-per-job filter only once a send succeeded.
#include <cstring>
#include <mutex>
#include <new>
#include <string>

#include "devfee.h"
#include "hex.h"
#include "log.h"
#include "miner.h"
#include "options.h"
#include "stratum.h"
#include "thread_info.h"
#include "work.h"
#include "workio.h"
#include "xelis_node.h"

double last_share_diff;

namespace {
constexpr int submitted_ids_max = 128;
constexpr size_t submitted_id_chars = 63;
constexpr double hoo_share_numerator = 4294901760.0;   // 0xFFFF0000

// Job ids already submitted on one pool connection, oldest first. One list
// per context, so user and dev-fee shares never block each other even when
// both pools hand out the same job ids (--same-stratum).
struct submitted_jobs {
    char ids[submitted_ids_max][submitted_id_chars + 1] = {};
    int count = 0;
    std::mutex lock;
};
submitted_jobs user_submitted, devfee_submitted;

submitted_jobs &submitted_of(const stratum_ctx *ctx)
{
    return ctx == devfee_ctx ? devfee_submitted : user_submitted;
}

bool already_submitted(const stratum_ctx *ctx, const char *id)
{
    submitted_jobs &s = submitted_of(ctx);
    std::lock_guard<std::mutex> g(s.lock);
    for (int i = 0; i < s.count; i++)
        if (strncmp(s.ids[i], id, submitted_id_chars) == 0)
            return true;
    return false;
}

void record_submitted(const stratum_ctx *ctx, const char *id)
{
    submitted_jobs &s = submitted_of(ctx);
    std::lock_guard<std::mutex> g(s.lock);
    if (s.count == submitted_ids_max) {
        memmove(s.ids[0], s.ids[1], sizeof s.ids[0] * (submitted_ids_max - 1));
        s.count--;
    }
    snprintf(s.ids[s.count++], submitted_id_chars + 1, "%s", id);
}

// Set while the share in hand failed its last attempt (work I/O thread only).
bool retrying;

// On a retry: true to go on, false with *result set when the share is done
// (false: try again later, the connection is not back yet; true: dropped,
// the pool has moved on to another job).
bool still_current(stratum_ctx *ctx, const work *w, bool *result)
{
    if (!retrying)
        return true;
    bool have_job;
    bool same;
    {
        std::lock_guard<std::mutex> g(ctx->job_lock);
        if (opt_hoo) {
            have_job = ctx->hoo_job_ready && ctx->hoo_job_id[0];
            same = strcmp(ctx->hoo_job_id, w->hoo_job_id) == 0;
        } else {
            have_job = !ctx->pool_job.job_id.empty();
            same = w->job_id && ctx->pool_job.job_id == w->job_id;
        }
    }
    if (!stratum_connected(ctx) || !have_job) {
        *result = false;
        return false;
    }
    if (same)
        return true;
    log_message(LOG_WARNING, "Not resending share: job %s is no longer current on this pool",
                opt_hoo ? w->hoo_job_id : (w->job_id ? w->job_id : ""));
    *result = true;
    return false;
}

void log_other_side(int type)
{
    if (type == USER)
        log_message(LOG_DEBUG, "Stale work after pool switch, dropping share work has type USER.");
    else if (type == DEVFEE)
        log_message(LOG_DEBUG, "Stale work after pool switch, dropping share work has type DEVFEE.");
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
    memcpy(b, &w->xelis_nonce, 8);
    char text[17];
    bin2hex(text, b, 8);
    return text;
}

bool submit_hoohash(work *w)
{
    stratum_ctx *ctx;
    if (opt_devfee_mode) {
        bool devfee = devfee_active.load(std::memory_order_relaxed);
        ctx = devfee ? devfee_ctx : &stratum;
        if (w->type != (devfee ? DEVFEE : USER)) {
            log_other_side(w->type);
            return true;
        }
        if (!w->hoo_job_id[0] || !recent_job_seen(ctx, w->hoo_job_id)) {
            log_message(LOG_WARNING, "Not submitting stale share: job %s not in recent %d IDs for this pool",
                        w->hoo_job_id, recent_job_limit());
            return true;
        }
    } else {
        ctx = w->type == DEVFEE ? devfee_ctx : &stratum;
    }
    bool result;
    if (!still_current(ctx, w, &result))
        return result;
    if (!opt_allow_double_solve && already_submitted(ctx, w->hoo_job_id)) {
        log_message(LOG_WARNING, "Not submitting duplicate share for job %s (already submitted)", w->hoo_job_id);
        return true;
    }
    char nonce[17], hash[65];
    snprintf(nonce, sizeof nonce, "%016llx", static_cast<unsigned long long>(w->hoo_nonce));
    bin2hex(hash, w->pow_hash, 32);
    uint64_t v;
    memcpy(&v, w->pow_hash + 24, 8);
    w->sharediff = v ? hoo_share_numerator / static_cast<double>(v) : 0;
    last_share_diff = w->sharediff;
    std::string worker = json_escape(w->worker);
    if (opt_debug)
        log_message(LOG_DEBUG, "HOO submit: worker=%s job_id=%s nonce=%s pow_hash=%s", worker.c_str(), w->hoo_job_id,
                    nonce, hash);
    char line[512];
    snprintf(line, sizeof line, R"({"id":4,"method":"mining.submit","params":["%s","%s","%s","%s"]})", worker.c_str(),
             w->hoo_job_id, nonce, hash);
    if (opt_debug)
        log_message(LOG_DEBUG, "Submitting JSON: %s", line);
    if (!stratum_send_line(ctx, line)) {
        log_message(LOG_ERR, "submit_upstream_work stratum_send_line failed (Hoohash)");
        return false;
    }
    record_submitted(ctx, w->hoo_job_id);
    devfee_switch_check();
    return true;
}

bool send_xelis_share(stratum_ctx *ctx, work *w, const char *fail_text)
{
    bool result;
    if (!still_current(ctx, w, &result))
        return result;
    std::string worker = json_escape(worker_of(ctx).c_str());
    std::string nonce = xelis_nonce_text(w);
    const char *job_id = w->job_id ? w->job_id : "";
    if (opt_debug && ctx == devfee_ctx && xel_ws_solo)
        log_message(LOG_DEBUG, "DEVFEE XELIS WS submit: nonce=%s job_id=%s", nonce.c_str(), job_id);
    else if (opt_debug) {
        log_message(LOG_DEBUG, "XELIS submit: nonce=%s job_id=%s worker=%s", nonce.c_str(), job_id, worker.c_str());
        if (devfee_active.load(std::memory_order_relaxed))
            log_message(LOG_DEBUG, "XELIS submit: WAS TO DEVFEE");
    }
    char line[512];
    snprintf(line, sizeof line, R"({"id":4,"method":"mining.submit","params":["%s","%s","%s"]})", worker.c_str(),
             job_id, nonce.c_str());
    if (opt_debug)
        log_message(LOG_DEBUG, "Submitting JSON: %s", line);
    if (!stratum_send_line(ctx, line)) {
        log_message(LOG_ERR, "%s", fail_text);
        return false;
    }
    return true;
}

bool submit_xelis_solo(work *w)
{
    bool window;
    {
        std::lock_guard<std::mutex> g(devfee_window_lock);
        window = devfee_window_active;
    }
    if (window && w->type == DEVFEE)
        return send_xelis_share(devfee_ctx, w, "DEVFEE: submit_upstream_work stratum_send_line failed");
    if (window || w->type != USER) {
        log_message(LOG_DEBUG, "Stale work after mode switch, dropping share.");
        log_other_side(w->type);
        return true;
    }
    return xelis_ws_submit_block(w);
}

bool submit_xelis_pool(work *w)
{
    bool devfee = devfee_active.load(std::memory_order_relaxed);
    if (w->type != (devfee ? DEVFEE : USER)) {
        log_other_side(w->type);
        return true;
    }
    update_rolling_hashrate(opt_cpu_threads);
    return send_xelis_share(devfee ? devfee_ctx : &stratum, w, "submit_upstream_work stratum_send_line failed");
}
}  // namespace

bool queue_work_submission(thread_info *requester, const work *w)
{
    auto *wc = new (std::nothrow) workio_command{};
    if (!wc)
        return false;
    wc->work = new (std::nothrow) work{};
    if (!wc->work) {
        delete wc;
        return false;
    }
    wc->command = WORKIO_CMD_SUBMIT_WORK;
    wc->requester = requester;
    work_copy(wc->work, w);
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
    if (wc->command == WORKIO_CMD_SUBMIT_WORK && wc->work) {
        work_release(wc->work);
        delete wc->work;
    }
    delete wc;
}

bool submit_upstream_work(void *, work *w)
{
    bool done;
    if (opt_hoo)
        done = submit_hoohash(w);
    else if (xel_ws_solo)
        done = submit_xelis_solo(w);
    else
        done = submit_xelis_pool(w);
    retrying = !done;
    return done;
}

void submitted_jobs_reset()
{
    for (submitted_jobs *s : {&user_submitted, &devfee_submitted}) {
        std::lock_guard<std::mutex> g(s->lock);
        s->count = 0;
    }
    retrying = false;
}
