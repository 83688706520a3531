// Scratch memory of one miner thread: a zeroed 256-byte header (the 112-byte
// XelisV3 hash input at its start) whose pointer at byte 128 addresses a
// 64-byte-aligned 2 MiB scratch block, in a huge page where the system has
// them and on the thread's NUMA node with NUMA awareness.
#pragma once

struct thread_stage;

thread_stage *thread_stage_alloc(int thr_id);   // nullptr: logged, the thread ends
void thread_stage_free(thread_stage *stage);
