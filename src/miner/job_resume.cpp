// Resume points of the miner threads: which jobs a thread hashed last and
// where it stopped in each. Only the owning thread reads or writes its table.
#include <cstring>

#include "job_resume.h"


namespace {
// Remembers, per miner thread, a few jobs and the next nonce in each, so a job that comes back
// resumes where it stopped instead of starting over. resume_point looks the work up by job_key,
// which copies and compares every field that identifies the work. A hit stamps the slot with the
// table's rising use counter. A miss overwrites the least recently used slot, and the caller
// writes its stop point back through the returned reference.
size_t header_bytes(const work &w)
{
    return w.hoo_header_len < sizeof w.hoo_header ? w.hoo_header_len : sizeof w.hoo_header;
}
}  // namespace

void job_key_set(job_key *k, const work &w)
{
    memcpy(k->hoo_job_id, w.hoo_job_id, sizeof k->hoo_job_id);
    memcpy(k->hoo_header, w.hoo_header, header_bytes(w));
    k->hoo_header_len = w.hoo_header_len;
    memcpy(k->hoo_target, w.hoo_target, sizeof k->hoo_target);
    k->hoo_start_nonce = w.hoo_start_nonce;
    k->job_id = w.job_id;
    memcpy(k->miner_work, w.miner_work, sizeof k->miner_work);
    memcpy(k->target, w.target, sizeof k->target);
    k->type = w.type;
    k->session = w.session;
}

bool job_key_matches(const job_key &k, const work &w)
{
    // Headers are compared only up to header_bytes, the length clamped to the buffer. The length
    // itself is compared separately, so bytes past it never affect a match.
    return k.session == w.session && k.hoo_start_nonce == w.hoo_start_nonce && k.hoo_header_len == w.hoo_header_len &&
           k.type == w.type && k.job_id == w.job_id &&
           strncmp(k.hoo_job_id, w.hoo_job_id, sizeof k.hoo_job_id) == 0 &&
           memcmp(k.hoo_header, w.hoo_header, header_bytes(w)) == 0 &&
           memcmp(k.hoo_target, w.hoo_target, sizeof k.hoo_target) == 0 &&
           memcmp(k.miner_work, w.miner_work, sizeof k.miner_work) == 0 &&
           memcmp(k.target, w.target, sizeof k.target) == 0;
}

uint64_t &resume_point(resume_table *t, const work &w, uint64_t fresh, bool *found)
{
    resume_table::slot *oldest = &t->slots[0];
    for (resume_table::slot &s : t->slots) {
        if (s.last_use && job_key_matches(s.key, w)) {
            s.last_use = ++t->uses;
            if (found)
                *found = true;
            return s.next;
        }
        if (s.last_use < oldest->last_use)
            oldest = &s;
    }
    job_key_set(&oldest->key, w);
    oldest->next = fresh;
    oldest->last_use = ++t->uses;
    if (found)
        *found = false;
    return oldest->next;
}
