// One miner thread's state and the pieces of its pass that differ by network
// and mode; the network table (network_ops.h) names which ones a run uses:
// how the thread takes work for a pass and how it hashes it.
#pragma once
#include <cstdint>

#include "job_resume.h"
#include "work.h"

struct thread_info;
struct thread_stage;

struct miner_state {
    int thr_id;
    thread_info *mythr;
    thread_stage *stage;
    uint32_t end_nonce;
    double first_work_time;     // mono_seconds() of the first pass that takes work, 0 until then
    work wk;
    resume_table resume;        // where this thread stopped in the jobs it hashed last
    split_cursor split;         // the same in the nonce split of its user job
};

// Taking work; false: nothing to hash, the pass ends.
bool miner_take_pool_work(miner_state &ms);    // the pool's work, or (no stratum) what was published
bool miner_take_solo_work(miner_state &ms);    // XELIS solo: the node's work, or the dev-fee pool's
// Hashing a pass; false: the thread ends.
bool miner_hash_xelis(miner_state &ms, uint32_t max_nonce);
// Hoohash: the GPU build's control thread (hashes nothing), the switch-mode pass.
void miner_gpu_pass(miner_state &ms, uint32_t max_nonce);
void miner_switch_pass(miner_state &ms);
