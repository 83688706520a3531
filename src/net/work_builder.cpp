// Work from a pool job: the only builder of pool work, for the user's pool and
// the dev-fee pool in both dialects. Every Hoohash job id it builds goes into
// that pool's ring of recent ids, which the work I/O thread consults before it
// sends a share in switch mode. A job belongs to the connection it came on:
// the work carries the connection's number and side, and its shares go there.
//
// Lock order: the target record's lock (held by the caller), the context's
// job_lock, then the ring's lock or url_lock (concurrency.h).
#include <cinttypes>
#include <cstring>
#include <mutex>
#include <string>

#include "hex.h"
#include "log.h"
#include "net_hooks.h"
#include "network_ops.h"
#include "options.h"
#include "shell.h"
#include "stratum.h"
#include "pool_dialect.h"
#include "xelis.h"

std::atomic<double> last_stratum_diff{0};
std::atomic<double> net_diff{0};

namespace {
constexpr int ring_slots = 64;
constexpr size_t ring_id_chars = 32;

struct recent_job_ring {
    char ids[ring_slots][ring_id_chars + 1] = {};
    int head = 0;
    int count = 0;
    std::mutex lock;
};
recent_job_ring rings[2];   // by side: USER, DEVFEE

recent_job_ring &ring_of(const stratum_ctx *sctx)
{
    return rings[sctx->side == DEVFEE ? DEVFEE : USER];
}

std::string hex_text(const uint8_t *p, size_t n)
{
    std::string out(2 * n + 1, '\0');
    bin2hex(out.data(), p, n);
    out.resize(2 * n);
    return out;
}

// Caller holds sctx->job_lock; false when the context holds no usable job.
bool build_hoohash(stratum_ctx *sctx, work *w)
{
    if (!sctx->hoo_job_ready) {
        log_message(LOG_WARNING, "HOOHASH: dropping or deferring job, subscribe not complete");
        return false;
    }
    w->job_id.clear();
    if (sctx->hoo_header_len < 40 || sctx->hoo_header_len > sizeof w->hoo_header) {
        log_message(LOG_ERR, "HOOHASH: Invalid hoo_header_len %zu, expected >= 40 and <= %zu", sctx->hoo_header_len,
                    sizeof w->hoo_header);
        return false;
    }
    snprintf(w->hoo_job_id, sizeof w->hoo_job_id, "%s", sctx->hoo_job_id);
    snprintf(w->hoo_extranonce, sizeof w->hoo_extranonce, "%s", sctx->hoo_extranonce);
    memcpy(w->hoo_target, sctx->hoo_target, 32);
    if (w->hoo_job_id[0])
        recent_job_push(sctx, w->hoo_job_id);
    w->hoo_header_len = sctx->hoo_header_len;
    memcpy(w->hoo_header, sctx->hoo_header, sctx->hoo_header_len);
    if (sctx->side == DEVFEE) {
        // Dev-fee shares go out under the name that connection authorised.
        snprintf(w->worker, sizeof w->worker, "%.127s", sctx->share_worker ? sctx->share_worker : "");
    } else {
        std::lock_guard<std::mutex> g(url_lock);
        snprintf(w->worker, sizeof w->worker, "%s", rpc_user ? rpc_user : "");
    }
    w->type = sctx->side;   // the connection its shares go to
    w->session = sctx->session.load();
    memcpy(w->target, sctx->hoo_target, 32);
    w->targetdiff = w->sharediff = sctx->sharediff;
    net_diff.store(sctx->sharediff, std::memory_order_relaxed);
    if (opt_debug) {
        log_message(LOG_DEBUG, "HOOHASH: job_id=%s extranonce=%s target=%s header_len=%zu", w->hoo_job_id,
                    w->hoo_extranonce, hex_text(w->hoo_target, 32).c_str(), w->hoo_header_len);
        log_message(LOG_DEBUG, "HOOHASH: header (hex): %s", hex_text(w->hoo_header, w->hoo_header_len).c_str());
    }
    w->hoo_start_nonce = nonce_rng_next();
    return true;
}

// One fixed piece of miner_work_text into a field; a fault stops that piece
// only (hex2bin logs it) and the field keeps what was decoded.
void decode_piece(uint8_t *out, const char *text, size_t offset, size_t bytes)
{
    char piece[2 * 32 + 1] = {};
    memcpy(piece, text + offset, 2 * bytes);
    size_t len = strnlen(piece, 2 * bytes);
    if (len == 0)
        return;
    (void)hex2bin(out, piece, bytes);
}

// Announces once per job that a job waits for its difficulty.
void warn_no_difficulty(const std::string &job_id)
{
    static std::mutex lock;
    static std::string last;
    std::lock_guard<std::mutex> g(lock);
    if (last == job_id)
        return;
    last = job_id;
    log_message(LOG_WARNING, "XELIS: job %s has no pool difficulty yet; waiting for mining.set_difficulty",
                job_id.c_str());
}

void log_xelis_fields(const stratum_ctx *sctx, const work *w)
{
    uint64_t ts = 0;
    for (int i = 7; i >= 0; i--)
        ts = ts << 8 | w->xelis_timestamp[i];
    log_message(LOG_DEBUG, "XELIS: header hash: %s", hex_text(w->xelis_header_hash, 32).c_str());
    log_message(LOG_DEBUG, "XELIS: timestamp (hex): %s", hex_text(w->xelis_timestamp, 8).c_str());
    log_message(LOG_DEBUG, "XELIS: timestamp (uint64): %lu", static_cast<unsigned long>(ts));
    log_message(LOG_DEBUG, "XELIS: nonce: %s", "0000000000000000");
    log_message(LOG_DEBUG, "XELIS: extranonce: %s", hex_text(w->xelis_extranonce, 32).c_str());
    log_message(LOG_DEBUG, "XELIS: pubkey: %s", hex_text(w->xelis_pubkey, 32).c_str());
    log_message(LOG_DEBUG, "XELIS: target: %s", hex_text(sctx->pool_job.target, 32).c_str());
}

// Caller holds sctx->job_lock. A job without a pool difficulty is not built:
// its target would let every hash through.
bool build_xelis(stratum_ctx *sctx, work *w, bool (*subscribed)(const stratum_ctx *))
{
    if (!subscribed(sctx))
        return false;
    if (sctx->pool_job.job_id.empty())
        return false;   // subscribed, no job yet: an empty job of difficulty 0 would pass every hash
    if (!sctx->pool_job.job_id.empty() && !stratum_difficulty_valid(sctx->pool_job.diff)) {
        warn_no_difficulty(sctx->pool_job.job_id);
        return false;
    }
    w->job_id = sctx->pool_job.job_id;
    const char *text = sctx->miner_work_text;
    if (opt_debug)
        log_message(LOG_DEBUG, "XELIS: miner_work buffer: %.224s", text);
    decode_piece(w->xelis_header_hash, text, 0, 32);
    decode_piece(w->xelis_timestamp, text, 64, 8);
    decode_piece(w->xelis_extranonce, text, 96, 32);
    decode_piece(w->xelis_pubkey, text, 160, 32);
    memcpy(w->target, sctx->pool_job.target, 32);
    work_build_miner_work(w);
    if (opt_debug) {
        log_xelis_fields(sctx, w);
        log_message(LOG_DEBUG, "XELIS: mining buffer built, len=%zu", w->miner_work_len);
        log_message(LOG_DEBUG, "XELIS: mining buffer: %s", hex_text(w->miner_work, miner_work_bytes).c_str());
        log_message(LOG_DEBUG, "XELIS: nonce injection offset: %d", static_cast<int>(w->nonce_offset));
    }
    w->data[0] = 1;
    w->type = sctx->side;   // the connection its shares go to
    w->session = sctx->session.load();
    // Pool work carries no compact bits, so the network difficulty is not
    // known here: the pool's share difficulty stands in for it.
    net_diff.store(sctx->pool_job.diff, std::memory_order_relaxed);
    xelis_diff_to_target(reinterpret_cast<uint8_t *>(w->target), sctx->pool_job.diff);
    w->targetdiff = sctx->pool_job.diff;
    return true;
}

void announce_xelis_diff(stratum_ctx *sctx, double diff, double targetdiff)
{
    if (last_stratum_diff.exchange(diff, std::memory_order_relaxed) == diff)
        return;
    if (strcmp(sctx->name, net_hook.fee_mining() ? "DevFee" : "User") != 0)
        return;
    char shown[48] = "";
    if (opt_show_diff)
        snprintf(shown, sizeof shown, " (%.8f)", targetdiff);
    log_message(LOG_WARNING, "[%s] New stratum difficulty %g%s", sctx->name, diff, shown);
}
}  // namespace

int recent_job_limit()
{
    int n = opt_stale_limit;
    return n < 1 ? 1 : n > ring_slots ? ring_slots : n;
}

void recent_job_push(const stratum_ctx *sctx, const char *id)
{
    recent_job_ring &r = ring_of(sctx);
    const int n = recent_job_limit();
    std::lock_guard<std::mutex> g(r.lock);
    if (r.head >= n)   // the limit shrank since the last push
        r.head = 0;
    snprintf(r.ids[r.head], sizeof r.ids[r.head], "%.32s", id);
    r.head = (r.head + 1) % n;
    if (r.count < n)
        r.count++;
}

bool recent_job_seen(const stratum_ctx *sctx, const char *id)
{
    recent_job_ring &r = ring_of(sctx);
    const int n = recent_job_limit();
    std::lock_guard<std::mutex> g(r.lock);
    int held = r.count < n ? r.count : n;
    for (int k = 0; k < held; k++) {
        int slot = ((r.head - 1 - k) % n + n) % n;
        if (strncmp(r.ids[slot], id, ring_id_chars) == 0)
            return true;
    }
    return false;
}

void build_work_from_job(stratum_ctx *sctx, work *w)
{
    if (!sctx || !w)
        return;
    net_ops->build_work(sctx, w);
}

void hoohash_build_work(stratum_ctx *sctx, work *w)
{
    double sharediff;
    {
        std::lock_guard<std::mutex> g(sctx->job_lock);
        if (!build_hoohash(sctx, w))
            return;
        sharediff = sctx->sharediff;
    }
    last_stratum_diff.store(sharediff, std::memory_order_relaxed);
}

void xelis_build_work(stratum_ctx *sctx, work *w, bool (*subscribed)(const stratum_ctx *))
{
    double diff, targetdiff;
    {
        std::lock_guard<std::mutex> g(sctx->job_lock);
        if (!build_xelis(sctx, w, subscribed))
            return;
        diff = sctx->pool_job.diff;
        targetdiff = w->targetdiff;
    }
    announce_xelis_diff(sctx, diff, targetdiff);
}

bool xelis_pool_subscribed(const stratum_ctx *sctx)
{
    if (sctx->xelis_ready.load())
        return true;
    log_message(LOG_INFO, "XELIS: dropping or deferring job, subscribe not complete");
    return false;
}

bool stratum_work_current(stratum_ctx *sctx, const work *w)
{
    std::lock_guard<std::mutex> g(sctx->job_lock);
    return w->session == sctx->session.load() && net_ops->work_is_job(sctx, w);
}

bool stratum_has_job(stratum_ctx *sctx)
{
    if (!sctx)
        return false;
    std::lock_guard<std::mutex> g(sctx->job_lock);
    return net_ops->has_job(sctx);
}

bool hoohash_has_job(const stratum_ctx *sctx)
{
    return sctx->hoo_job_ready && sctx->hoo_job_id[0] != '\0';
}

bool hoohash_work_is_job(const stratum_ctx *sctx, const work *w)
{
    return hoohash_has_job(sctx) && strcmp(w->hoo_job_id, sctx->hoo_job_id) == 0;
}

bool xelis_has_job(const stratum_ctx *sctx)
{
    return !sctx->pool_job.job_id.empty();
}

bool xelis_work_is_job(const stratum_ctx *sctx, const work *w)
{
    return xelis_has_job(sctx) && sctx->pool_job.job_id == w->job_id;
}
