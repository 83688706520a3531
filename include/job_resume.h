// Resume points. A miner restarted on a job it has already hashed (handed
// back after a reconnect or at the end of a dev-fee period, or woken by the
// time-limit clock) goes on where it stopped, so no nonce of a job is hashed
// twice. A job is named by the connection it came on and everything that
// decides its hashes: the Hoohash job id, header, target and start nonce;
// the XELIS job id, miner work and target; and its side. A new session's
// work always counts as new.
#pragma once
#include <cstddef>
#include <cstdint>
#include <string>

#include "work.h"

struct job_key {
    char hoo_job_id[sizeof work{}.hoo_job_id];
    uint8_t hoo_header[sizeof work{}.hoo_header];
    size_t hoo_header_len;
    uint8_t hoo_target[32];
    uint64_t hoo_start_nonce;
    std::string job_id;
    uint8_t miner_work[miner_work_bytes];
    uint32_t target[8];
    int type;
    uint64_t session;
};
void job_key_set(job_key *k, const work &w);
bool job_key_matches(const job_key &k, const work &w);

// The last jobs one miner thread hashed, each with the first nonce it has
// not hashed yet. Private to its thread; a few slots, so that a job handed
// back after a dev-fee period still finds its place.
struct resume_table {
    static constexpr int slot_count = 4;
    struct slot {
        job_key key;
        uint64_t next;        // the first nonce not hashed yet
        uint64_t last_use;    // 0: empty
    } slots[slot_count];
    uint64_t uses;
};
// The resume point of w's job. A job not in the table takes the slot used
// longest ago, with its resume point set to fresh; *found tells which.
uint64_t &resume_point(resume_table *t, const work &w, uint64_t fresh, bool *found = nullptr);

// Where one miner thread stands in the nonce split of its user job, kept by
// the thread across its passes. A pass on the same user job goes on from
// here, so a restart never hashes a nonce twice; a pass on another job
// starts its cycles afresh. Starts zeroed.
struct split_cursor {
    bool valid;
    job_key job;           // the user job
    uint64_t base;         // first nonce of the cycle in hand
    bool begun;            // the cycle's split is fixed
    bool with_fee;         // it has a dev-fee part
    bool fee_first;        // it hashes its dev-fee part first
    uint64_t user_next;    // its first user nonce not hashed yet
    uint64_t fee_next;     // its first dev-fee nonce not hashed yet
};
