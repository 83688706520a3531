// The plain heap layout of a thread_stage, for tests and benchmarks.
#include <sys/mman.h>

#include <cstdlib>
#include <cstring>

#include "thread_stage.h"

thread_stage *thread_stage_heap_alloc()
{
    // 2 MiB aligned so that transparent huge pages can back it.
    void *block = aligned_alloc(thread_stage_scratch_bytes, thread_stage_scratch_bytes);
    if (!block)
        return nullptr;
    madvise(block, thread_stage_scratch_bytes, MADV_HUGEPAGE);   // a hint; refusal is fine
    memset(block, 0, thread_stage_scratch_bytes);
    auto *st = static_cast<thread_stage *>(block);
    st->scratchpad = static_cast<uint8_t *>(block) + thread_stage_header_bytes;
    return st;
}

void thread_stage_heap_free(thread_stage *st)
{
    free(st);
}
