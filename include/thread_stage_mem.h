// Scratch memory of one miner thread: a zeroed 256-byte header (the 112-byte
// XelisV3 hash input at its start) whose pointer at byte 128 addresses a
// 64-byte-aligned 2 MiB scratch block, in a huge page where the system has
// them and on the thread's NUMA node with NUMA awareness.
#pragma once

struct thread_stage;

thread_stage *thread_stage_alloc(int thr_id);   // nullptr: logged, the thread ends
void thread_stage_free(thread_stage *stage);

// The per-thread context of --blake3gpu and GPU mode (--async-gpu, --bench).
// This program drives no GPU: nothing reads the record; it is allocated and
// released as the GPU sibling's threads do, with their log lines.
struct gpu_context;
gpu_context *gpu_context_alloc(int thr_id);     // nullptr when refused
void gpu_context_free(gpu_context *ctx);        // logs its clean-up line; nullptr is ignored
