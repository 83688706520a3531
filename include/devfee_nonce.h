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

// One pass (split_cursor: job_resume.h): both jobs copied, cycles hashed from *at until the restart flag.
void nonce_split_pass(int thr_id, thread_info *mythr, split_cursor *at);
