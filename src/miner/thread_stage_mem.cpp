// Allocation of the per-thread scratch memory, matched at release by the call
// that fits each piece (munmap for huge pages, free for heap blocks,
// numa_free for node-local memory). The pieces are remembered here so that
// the record itself keeps the layout the hash code reads.
#include "network_ops.h"
#include "thread_stage_mem.h"

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <new>
#include <mutex>
#include <numa.h>
#include <numaif.h>
#include <sched.h>
#include <sys/mman.h>

#include "log.h"
#include "options.h"

namespace {
// Gives each mining thread a zeroed header record whose byte 128 holds a pointer to its scratch
// memory, and releases both later. thread_stage_alloc picks the path: with opt_blake3gpu, or
// without usable NUMA, one 2 MiB block (a huge page or a 64-byte-aligned heap block) holds the
// header and, from byte 256 on, the scratch. Otherwise a 256-byte node-local header points at a
// separate 2 MiB block on the same node. finish stores every allocation in records, under
// records_lock, so that thread_stage_free can give each piece back with the call that matches how
// it was obtained.
constexpr size_t header_bytes = 256;
constexpr size_t block_bytes = 2u << 20;   // one 2 MiB huge page
// The pointer stored here fits inside the 256-byte header, which finish zeroes first, so every
// other header byte reads as zero.
constexpr size_t scratch_pointer_offset = 128;

enum class mem_kind { heap, hugepage, numa };
struct piece { void *ptr; size_t size; mem_kind kind; };
// When header and scratch share one block, as in alloc_plain, block stays empty with a null
// pointer, and release skips it.
struct stage_record { piece header, block; };

std::mutex records_lock;
std::map<void *, stage_record> records;   // keyed by the header address
std::atomic<bool> hugepages_logged{false};

// munmap and numa_free need the size recorded at allocation; free ignores it.
void release(const piece &p)
{
    if (!p.ptr)
        return;
    switch (p.kind) {
    case mem_kind::heap: free(p.ptr); break;
    case mem_kind::hugepage: munmap(p.ptr, p.size); break;
    case mem_kind::numa: numa_free(p.ptr, p.size); break;
    }
}

void *map_hugepage()
{
    void *p = mmap(nullptr, block_bytes, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_HUGETLB, -1, 0);
    if (p == MAP_FAILED) {
        fprintf(stderr, "mmap hugepages failed: %s\n", strerror(errno));
        return nullptr;
    }
    return p;
}

// One flag serves every huge-page notice, so only the first thread to reach any of them logs, and
// only once per run.
void log_once(int level, const char *text)
{
    if (!hugepages_logged.exchange(true))
        log_message(level, "%s", text);
}

thread_stage *finish(stage_record rec, void *scratch)
{
    memset(rec.header.ptr, 0, header_bytes);
    memcpy(static_cast<char *>(rec.header.ptr) + scratch_pointer_offset, &scratch, sizeof scratch);
    std::lock_guard<std::mutex> guard(records_lock);
    records[rec.header.ptr] = rec;
    return static_cast<thread_stage *>(rec.header.ptr);
}

thread_stage *alloc_numa(int thr_id)
{
    if (thr_id == 1)
        log_message(LOG_INFO, "Allocating memory in a " COL_GREEN "NUMA aware way");
    // If sched_getcpu fails or the CPU maps to no node, node 0 is used.
    int cpu = sched_getcpu();
    int node = cpu >= 0 ? numa_node_of_cpu(cpu) : 0;
    if (node < 0)
        node = 0;
    stage_record rec{};
    rec.header = {numa_alloc_onnode(header_bytes, node), header_bytes, mem_kind::numa};
    if (!rec.header.ptr)
        return nullptr;
    if (net_ops->scratch_pad) {
        void *block = map_hugepage();
        if (block) {
            // One unsigned long serves as a mask of 64 nodes. A failed bind is only logged, and
            // the huge page is kept unbound.
            unsigned long mask = 1UL << (node % 64);
            if (mbind(block, block_bytes, MPOL_BIND, &mask, 64, 0) != 0) {
                fprintf(stderr, "mbind failed for hugepages: %s\n", strerror(errno));
                log_message(LOG_ERR, "Hugepages NUMA bind failed, but will continue");
            }
            rec.block = {block, block_bytes, mem_kind::hugepage};
            log_once(LOG_HIGHLIGHT, "Using HugePages for HooHash");
        } else {
            // No huge page: node-local memory keeps the thread mining.
            log_message(LOG_ERR, "NOT Using HugePages");
            rec.block = {numa_alloc_onnode(block_bytes, node), block_bytes, mem_kind::numa};
        }
    } else {
        rec.block = {numa_alloc_onnode(block_bytes, node), block_bytes, mem_kind::numa};
        if (!rec.block.ptr) {
            fprintf(stderr, "numa_alloc_onnode failed: %s\n", strerror(errno));
            log_message(LOG_ERR, "NUMA-local memory allocation failed for HooHash");
        } else {
            log_once(LOG_INFO, "Not Using HugePages for HooHash");
        }
    }
    // Either branch can leave the block null, including a failed node-local fallback. The header
    // is then freed and nothing is recorded.
    if (!rec.block.ptr) {
        release(rec.header);
        return nullptr;
    }
    memset(rec.block.ptr, 0, block_bytes);
    return finish(rec, rec.block.ptr);
}

thread_stage *alloc_plain(int thr_id, bool announce)
{
    if (announce && thr_id == 1)
        log_message(LOG_INFO, "Allocating in the normal (non-NUMA) way");
    stage_record rec{};
    if (void *block = map_hugepage()) {
        rec.header = {block, block_bytes, mem_kind::hugepage};
        log_once(LOG_HIGHLIGHT, "Using HugePages");
    } else {
        log_message(LOG_ERR, "NOT Using HugePages\n");
        void *heap = nullptr;
        if (posix_memalign(&heap, 64, block_bytes) != 0)
            return nullptr;
        rec.header = {heap, block_bytes, mem_kind::heap};
    }
    // This zeroes all 2 MiB, scratch included, not only the header.
    memset(rec.header.ptr, 0, block_bytes);
    // Header and scratch share the block; the scratch starts at byte 256.
    return finish(rec, static_cast<char *>(rec.header.ptr) + header_bytes);
}
}  // namespace

thread_stage *thread_stage_alloc(int thr_id)
{
    if (opt_blake3gpu) {    // the CPU does the work the GPU would: one plain block
        thread_stage *st = alloc_plain(thr_id, false);
        if (st)
            log_message(LOG_INFO, "thread_stage is initialised for CPU fallback");
        return st;
    }
    if (opt_numa && numa_available() != -1)
        return alloc_numa(thr_id);
    return alloc_plain(thr_id, true);
}

struct gpu_context {
    int thr_id;
};

gpu_context *gpu_context_alloc(int thr_id)
{
    // With nothrow, a failed allocation yields null instead of throwing. The context carries only
    // the thread id.
    gpu_context *ctx = new (std::nothrow) gpu_context{};
    if (ctx)
        ctx->thr_id = thr_id;
    return ctx;
}

void gpu_context_free(gpu_context *ctx)
{
    if (!ctx)
        return;
    if (opt_blake3gpu)
        log_message(LOG_INFO, "Cleaning up GPU Blake3 ctx");
    if (gpu_mode)
        log_message(LOG_INFO, "Cleaning up async ctx");
    delete ctx;
}

void thread_stage_free(thread_stage *stage)
{
    if (!stage)
        return;
    // A pointer that is unknown or already freed finds no record and is ignored. The record is
    // taken out under the lock and released after it, block before header.
    stage_record rec;
    {
        std::lock_guard<std::mutex> guard(records_lock);
        auto it = records.find(stage);
        if (it == records.end())
            return;
        rec = it->second;
        records.erase(it);
    }
    release(rec.block);
    release(rec.header);
}
