// The one Hoohash scan loop of the miners (hoohash_scan.h). No lock, log or
// allocation inside: the restart flag is a relaxed load once a batch, the
// counters relaxed adds, and a found share goes to the caller's function.
#include <cstring>

#include "hoohash_scan.h"
#include "shell.h"

bool hoohash_share_found(const uint8_t out[32], const uint8_t target[32])
{
    return hoohash_below_target(out, target);
}

void hoohash_ctx_fill(hoohash_ctx *ctx, const work *w)
{
    memcpy(ctx->header_hash, w->hoo_header, 32);
    memcpy(&ctx->timestamp, w->hoo_header + 32, 8);
    memcpy(ctx->target, w->hoo_target, 32);
    hoohash_generate_matrix(ctx->header_hash, ctx->matrix);
}

void hoohash_job_ctx_use(hoohash_job_ctx *j, const work &w)
{
    if (j->filled && job_key_matches(j->job, w))
        return;
    hoohash_ctx_fill(&j->ctx, &w);
    job_key_set(&j->job, w);
    j->filled = true;
}

bool hoohash_scan(int thr_id, const hoohash_scan_job &job, uint64_t *next, uint64_t count)
{
    const bool bounded = count != 0;
    const uint64_t batches = bounded ? (count + hoohash_scan_batch - 1) / hoohash_scan_batch : 0;
    hoohash_share shares[hoohash_scan_batch];
    uint64_t nonce = *next;
    for (uint64_t b = 0; !bounded || b < batches; b++) {
        if (restart_flags[thr_id].flag.load(std::memory_order_relaxed)) {
            *next = nonce;
            return false;
        }
        unsigned size = bounded ? static_cast<unsigned>(count / batches + (b < count % batches ? 1 : 0))
                                : hoohash_scan_batch;
        unsigned found = hoohash_scan_nonces(job.ctx, nonce, job.step, size, shares);
        for (std::atomic<uint64_t> *c : job.counts)
            if (c)
                c->fetch_add(size, std::memory_order_relaxed);
        for (unsigned i = 0; i < found; i++)
            job.found(job.arg, shares[i].nonce, shares[i].hash);
        nonce += job.step * size;
    }
    *next = nonce;
    return true;
}
