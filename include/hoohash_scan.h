// The miners' Hoohash scan, shared by both dev-fee modes: the switch-mode pass
// (every thread on one job, nonces interleaved by thread) and the nonce split
// (each thread hashes a run of the user's job and a run of the dev-fee job).
// Both keep a context per job, its matrix built only when the job changes,
// and scan with the core's many-nonce entry in batches, testing the thread's
// restart flag before each batch.
#pragma once
#include <atomic>
#include <cstdint>

#include "hoohash.h"
#include "job_resume.h"
#include "work.h"

// Fills ctx from w's header, timestamp and target, and builds its matrix.
void hoohash_ctx_fill(hoohash_ctx *ctx, const work *w);
// The share rule: the result read from byte 31 down against the target from
// byte 0 up; strictly below is a share.
bool hoohash_share_found(const uint8_t out[32], const uint8_t target[32]);

// A context and the job it was filled from; a large record (the matrix), one
// per job stream of a thread, reused across passes.
struct hoohash_job_ctx {
    hoohash_ctx ctx;
    job_key job;
    bool filled;
};
// Makes j hold the context of w, building the matrix only when w's job differs.
void hoohash_job_ctx_use(hoohash_job_ctx *j, const work &w);

struct hoohash_scan_job {
    const hoohash_ctx *ctx;
    uint64_t step;                          // between one nonce and the next (1, or the thread count)
    std::atomic<uint64_t> *counts[2];       // hash counters to add each batch to (nullptr: none)
    void (*found)(void *arg, uint64_t nonce, const uint8_t hash[32]);   // a share, in nonce order
    void *arg;
};
// Hashes count nonces from *next, step apart (count 0: until the restart
// flag), in batches of at most hoohash_scan_batch of nearly equal size (a
// batch below the core's full width costs almost as much as a full one).
// False when thr_id's restart flag stopped it; *next is then the first nonce
// not hashed, else the nonce after the last one.
bool hoohash_scan(int thr_id, const hoohash_scan_job &job, uint64_t *next, uint64_t count);
