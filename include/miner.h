// Miner threads and their statistics. The other parts of the mining engine
// have headers of their own: placement.h (CPU and priority of a thread),
// scaling.h (dynamic thread scaling), job_resume.h (where a thread stopped in
// a job), share_ratio.h, hashrate.h (rolling report), rewards.h, sensors.h.
#pragma once
#include <atomic>
#include <cstdint>
#include <mutex>
#include "shell.h"   // thread_stats

extern double *thread_hashrates;     // n doubles (XelisV3 scan rates), under thread_hashrates_lock
extern std::mutex thread_hashrates_lock;

void *miner_thread(void *arg);

// Switch mode, one pass on w: thread thr_id hashes w's start nonce + thr_id,
// stepping by opt_cpu_threads, from its resume point on w's job, until its
// restart flag is raised; a share goes to the work I/O thread.
struct thread_info;
struct work;
struct resume_table;
void hoohash_switch_pass(int thr_id, thread_info *mythr, work *w, resume_table *resume);

// The Hoohash context fill and share test: hoohash_scan.h.
// --time-limit of limit_s seconds, counted from first_work_time (seconds on the
// steady clock): has it been reached at now?
bool time_limit_reached(double first_work_time, int limit_s, double now);
