// Copy and release rules of the work record.
#include "work.h"

#include <cstdlib>
#include <cstring>

namespace {
char *dup_text(const char *s)
{
    return s ? strdup(s) : nullptr;
}
}  // namespace

void work_release(work *w)
{
    free(w->txs);
    free(w->workid);
    free(w->job_id);
    free(w->xnonce2);
    w->txs = w->workid = w->job_id = nullptr;
    w->xnonce2 = nullptr;
}

void work_clear(work *w)
{
    work_release(w);
    memset(w, 0, sizeof *w);
}

void work_copy(work *dst, const work *src)
{
    if (dst == src)
        return;
    work_release(dst);
    memcpy(dst, src, sizeof *dst);
    dst->txs = dup_text(src->txs);
    dst->workid = dup_text(src->workid);
    dst->job_id = dup_text(src->job_id);
    dst->xnonce2 = nullptr;
    if (src->xnonce2 && src->xnonce2_size) {
        dst->xnonce2 = static_cast<unsigned char *>(malloc(src->xnonce2_size));
        if (dst->xnonce2)
            memcpy(dst->xnonce2, src->xnonce2, src->xnonce2_size);
        else
            dst->xnonce2_size = 0;
    }
}

void work_build_miner_work(work *w)
{
    memcpy(w->miner_work, w->xelis_header_hash, 32);
    memcpy(w->miner_work + 32, w->xelis_timestamp, 8);
    memset(w->miner_work + 40, 0, 8);
    memcpy(w->miner_work + 48, w->xelis_extranonce, 32);
    memcpy(w->miner_work + 80, w->xelis_pubkey, 32);
    w->miner_work_len = miner_work_bytes;
    w->nonce_offset = miner_work_nonce_offset;
}
