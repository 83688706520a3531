// Per-miner-thread XelisV3 state: a 256-byte header whose first 112 bytes are
// the hash input of the nonce being tried (the scan's first lane) and which
// points at the thread's scratch area (2 MiB, of which the scan uses one
// 543,744-byte pad per lane, xelisv3_lanes pads one after the other). Owned by
// one miner thread; nothing else reads or writes it while the thread runs.
#pragma once
#include <cstddef>
#include <cstdint>

constexpr size_t thread_stage_header_bytes = 256;
constexpr size_t thread_stage_scratch_bytes = 2u << 20;   // one 2 MiB (huge) page

struct alignas(64) thread_stage {
    uint8_t hash_input[112];     // miner work with the nonce being tried in bytes 40-43
    uint8_t reserved0[16];
    uint8_t *scratchpad;         // 64-byte aligned; at least thread_stage_scratch_bytes - 256 long
    uint8_t reserved1[120];
};
static_assert(sizeof(thread_stage) == thread_stage_header_bytes);
static_assert(offsetof(thread_stage, scratchpad) == 128);

// Plain heap layout for tests and benchmarks: one zeroed 2 MiB block, header at
// its start and scratchpad at byte 256 (the miner threads place theirs on their
// NUMA node and in huge pages). nullptr when the memory is refused.
thread_stage *thread_stage_heap_alloc();
void thread_stage_heap_free(thread_stage *st);
