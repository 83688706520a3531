// Hoohash nonce split: each miner cycle hashes the user job and, for its
// dev-fee part, the dev-fee job.
#pragma once
#include <atomic>
#include <cstdint>
#include <mutex>

#include "job_resume.h"
#include "work.h"

struct thread_info;

// The two job copies, each under its own lock (user first, never both at
// once), and the process-wide attempt counts.
extern work nonce_user_job;
extern std::mutex nonce_user_job_lock;
extern work nonce_devfee_job;
extern bool nonce_devfee_job_valid;
// Raised under nonce_devfee_job_lock whenever the dev-fee job or its valid
// flag changes: a miner takes the new dev-fee job at its next cycle, without
// a restart.
extern std::atomic<uint64_t> nonce_devfee_job_gen;
extern std::mutex nonce_devfee_job_lock;
extern std::atomic<uint64_t> nonce_user_count;
extern std::atomic<uint64_t> nonce_devfee_count;

bool nonce_split_devfee_on(bool currently_on);     // the 1.504 % / 1.488 % hysteresis
void nonce_split_use_job(const work *w);          // seeds the user job when none is there (benchmark)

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
// One pass: both jobs copied, cycles hashed from *at until the restart flag.
void nonce_split_pass(int thr_id, thread_info *mythr, split_cursor *at);
