// Where each miner thread runs and at what priority. The CPU rule spreads
// threads over even-numbered CPUs first (one per physical core on the usual
// sibling numbering), then the odd ones; with NUMA awareness over the nodes
// round-robin. The GPU build pins its control threads to the last CPUs instead.
#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <numa.h>
#include <pthread.h>
#include <sched.h>
#include <sys/resource.h>
#include <unistd.h>
#include <vector>

#include "log.h"
#include "options.h"
#include "placement.h"
#include "scaling.h"
#include "shell.h"
#include "thread_info.h"

// Maps each miner thread index to a CPU, binds the thread there, then sets its nice value and
// scheduler class. The placement_cpu_* functions are pure index arithmetic. miner_bind_thread uses
// the GPU rule in a GPU build; otherwise it tries the NUMA rule when opt_numa is set and falls
// back to the non-NUMA rule when that yields -1. Binding uses the pthread handle in thread_table,
// so a thread whose entry is still empty stays unbound.
int placement_cpu_non_numa(int x, int cpus, int slots_total)
{
    int y = x;
    // Threads past the CPU count wrap around, and step spreads these extra threads over the CPU
    // indexes: 8 CPUs and 12 slots give step 2, so x 8 and 9 map to y 0 and 2.
    if (x >= cpus) {
        int step = slots_total > cpus ? std::max(1, cpus / (slots_total - cpus)) : 1;
        y = ((x - cpus) * step) % cpus;
    }
    // Index y takes the even CPUs first, then the odd ones: with 8 CPUs half is 4, so y 0..3 give
    // 0, 2, 4, 6 and y 4..7 give 1, 3, 5, 7.
    int half = (cpus + 1) / 2;
    return y < half ? 2 * y : 2 * (y - half) + 1;
}

int placement_cpu_numa(int x, int cpus, int slots_total, const std::vector<std::vector<int>> &node_cpus)
{
    int nodes = static_cast<int>(node_cpus.size());
    if (nodes <= 0)
        return -1;
    // Threads go round-robin over the nodes, and k counts the earlier threads on the same node:
    // with 2 nodes, threads 0, 2 and 4 land on node 0 with k 0, 1 and 2.
    int node = x % nodes, k = x / nodes;
    std::vector<int> list;
    for (int c : node_cpus[node])
        if (c < cpus)
            list.push_back(c);
    std::sort(list.begin(), list.end());
    int len = static_cast<int>(list.size());
    if (len == 0)
        return -1;
    if (x < cpus) {
        std::vector<int> even, odd;
        for (int c : list)
            (c % 2 == 0 ? even : odd).push_back(c);
        int j = k % len;
        return j < static_cast<int>(even.size()) ? even[j] : odd[j - even.size()];
    }
    // Threads past the CPU count are spread within each node by a stride: 8 CPUs, 12 slots and 2
    // nodes of 4 CPUs give per_node 2 and step 2, so x 8 and 10 take entries 0 and 2 of node 0's
    // list.
    int extra = slots_total > 0 ? slots_total - cpus : 0;
    int step = 1;
    if (extra > 0) {
        int per_node = (extra + nodes - 1) / nodes;
        step = std::max(1, len / per_node);
    }
    return list[(step * ((x - cpus) / nodes)) % len];
}

namespace {
int gpu_reserved_cpus(int n, int cpus)
{
    // One reserved CPU per eight threads, rounded up, at least one and at most cpus: 20 threads
    // give 3.
    return std::min((std::max(n, 1) + 7) / 8, cpus);
}
}  // namespace

int placement_cpu_gpu(int i, int n, int cpus)
{
    int reserved = gpu_reserved_cpus(n, cpus);
    // Control threads cycle over the reserved CPUs at the top: 16 CPUs and 20 threads reserve
    // 13..15, and thread 4 gets 13 + 4 % 3 = 14.
    return cpus - reserved + (i < 0 ? 0 : i) % reserved;
}

namespace {
std::vector<std::vector<int>> numa_node_cpu_lists()
{
    std::vector<std::vector<int>> out;
    if (numa_available() == -1 || numa_max_node() < 0)
        return out;
    // Every node gets an entry, empty when its mask cannot be allocated or read, so the outer
    // index stays the node number that placement_cpu_numa takes modulo.
    for (int node = 0; node <= numa_max_node(); node++) {
        std::vector<int> cpus;
        if (bitmask *mask = numa_allocate_cpumask()) {
            if (numa_node_to_cpus(node, mask) == 0)
                for (unsigned c = 0; c < mask->size && c < 1024; c++)
                    if (numa_bitmask_isbitset(mask, c))
                        cpus.push_back(static_cast<int>(c));
            numa_free_cpumask(mask);
        }
        out.push_back(std::move(cpus));
    }
    return out;
}

void bind_to_set(int i, const cpu_set_t &set)
{
    pthread_t handle = thread_table ? thread_table[i].thread : 0;
    if (!handle) {
        fprintf(stderr, "ERROR: thread handle is NULL for id=%d\n", i);
        return;
    }
    int rc = pthread_setaffinity_np(handle, sizeof set, &set);
    if (rc != 0)
        fprintf(stderr, "pthread_setaffinity_np failed for thread %d: %s\n", i, strerror(rc));
}

// GPU build: the control threads go to the last CPUs, reserved for feeding
// the GPUs, and only when pinning was asked for (--pin_gpu_threads).
void bind_gpu_control_thread(int i)
{
    if (cpu_count < 2 || opt_pin_gpu_threads)
        return;
    int reserved = gpu_reserved_cpus(opt_cpu_threads, cpu_count);
    int cpu = placement_cpu_gpu(i, opt_cpu_threads, cpu_count);
    pthread_t handle = thread_table ? thread_table[i].thread : 0;
    if (!handle) {
        log_message(LOG_WARNING, "GPU control thread %d: pthread handle not ready for affinity", i);
        return;
    }
    if (cpu >= CPU_SETSIZE) {
        log_message(LOG_ERR, "Invalid cpu_id=%d (CPU_SETSIZE=%d)", cpu, CPU_SETSIZE);
        return;
    }
    cpu_set_t set;
    CPU_ZERO(&set);
    CPU_SET(cpu, &set);
    int rc = pthread_setaffinity_np(handle, sizeof set, &set);
    if (rc != 0)
        log_message(LOG_WARNING, "GPU control thread %d: failed to set affinity to CPU %d: %s", i, cpu, strerror(rc));
    else
        log_message(LOG_INFO, COL_ORANGE "GPU control thread %d: pinned to CPU %d (reserved core %d/%d for GPUs)", i, cpu,
                    (i < 0 ? 0 : i) % reserved + 1, reserved);
}
}  // namespace

void miner_bind_thread(int i)
{
    if (gpu_build) {
        bind_gpu_control_thread(i);
        return;
    }
    if (cpu_count < 2)
        return;
    int x = i < 0 ? 0 : i;
    int cpu = -1;
    if (opt_numa) {
        auto lists = numa_node_cpu_lists();
        if (!lists.empty())
            cpu = placement_cpu_numa(x, cpu_count, thread_slots_total, lists);
    }
    if (cpu < 0)
        cpu = placement_cpu_non_numa(x, cpu_count, thread_slots_total);

    // All bits set means no user mask. With at least two miner threads, each thread is pinned to
    // its computed CPU. Otherwise the mask bits below cpu_count and 64 form one set, and an empty
    // set binds nothing.
    if (opt_cpu_affinity == ~0ULL) {
        if (opt_cpu_threads >= 2) {
            if (opt_debug)
                log_message(LOG_DEBUG, "Binding thread %d to cpu %d", i, cpu);
            if (cpu >= CPU_SETSIZE) {
                log_message(LOG_ERR, "Invalid cpu_id=%d (CPU_SETSIZE=%d)\n", cpu, CPU_SETSIZE);
            } else {
                cpu_set_t set;
                CPU_ZERO(&set);
                CPU_SET(cpu, &set);
                bind_to_set(i, set);
            }
        }
    } else {
        if (opt_debug)
            log_message(LOG_DEBUG, "Binding thread %d to cpu mask %lx\n", i, static_cast<unsigned long>(opt_cpu_affinity));
        cpu_set_t set;
        CPU_ZERO(&set);
        bool any = false;
        for (int c = 0; c < cpu_count && c < 64; c++)
            if (opt_cpu_affinity & (1ULL << c))
                CPU_SET(c, &set), any = true;
        if (any)
            bind_to_set(i, set);
    }
    if (opt_debug) {
        int running = sched_getcpu();
        if (opt_numa && numa_available() != -1)
            log_message(LOG_DEBUG, "Thread %d running on CPU %d (NUMA node %d)\n", i, running, numa_node_of_cpu(running));
        else
            log_message(LOG_DEBUG, "Thread %d running on CPU %d (non-NUMA mode)\n", i, running);
    }
}

int placement_nice_value(int priority, bool benchmark)
{
    // Priorities 1..5 map to nice 5, 0, -5, -10, -15. Any other nonzero priority, or benchmark
    // with priority 0, gives 18; priority 0 outside benchmark gives 19.
    if (priority != 0 || benchmark)
        return priority >= 1 && priority <= 5 ? 10 - 5 * priority : 18;
    return 19;
}

void miner_set_priority(int i)
{
    int p = opt_cpu_priority;
    int nice_value = placement_nice_value(p, opt_benchmark);
    if ((p != 0 || opt_benchmark) && opt_debug)
        log_message(LOG_DEBUG, "Thread %d priority %d (nice %d)", i, p, nice_value);
    // Per-thread nice: Linux applies PRIO_PROCESS with a thread id to that thread alone.
    setpriority(PRIO_PROCESS, static_cast<id_t>(gettid()), nice_value);
    // Priority 0 also asks for the idle scheduling class for the calling thread, and settles for
    // the batch class when that is refused.
    if (p == 0) {
        struct sched_param param{};
        if (sched_setscheduler(0, SCHED_IDLE, &param) != 0)
            sched_setscheduler(0, SCHED_BATCH, &param);
    }
}
