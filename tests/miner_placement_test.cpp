// CPU choice of the miner threads and their nice values.
#include <gtest/gtest.h>

#include "network_ops.h"
#include "placement.h"

TEST(placement, even_cpus_first_without_numa)
{
    // With 8 CPUs, threads 0–3 take the even CPUs 0, 2, 4, 6 and threads 4–7 the odd ones; with 5
    // CPUs the odd half starts after 0, 2, 4.
    struct { int cpus, slots; std::vector<int> threads, expected; } cases[] = {
        {8, 0, {0, 1, 2, 3, 4, 5, 6, 7}, {0, 2, 4, 6, 1, 3, 5, 7}},
        {5, 0, {0, 1, 2, 3, 4}, {0, 2, 4, 1, 3}},
        {8, 12, {8, 9, 10, 11}, {0, 4, 1, 5}},   // dynamic-scaling extras, step 2
    };
    for (auto &c : cases)
        for (size_t k = 0; k < c.threads.size(); k++)
            EXPECT_EQ(placement_cpu_non_numa(c.threads[k], c.cpus, c.slots), c.expected[k])
                << c.cpus << " cpus, thread " << c.threads[k];
}

TEST(placement, numa_nodes_round_robin)
{
    std::vector<std::vector<int>> nodes = {{0, 1, 2, 3, 4, 5, 6, 7}, {8, 9, 10, 11, 12, 13, 14, 15}};
    // Threads alternate between the two nodes and fill each node's even positions first: thread 8
    // is the fifth on node 0, so it lands on CPU 1 after 0, 2, 4, 6.
    std::pair<int, int> cases[] = {{0, 0}, {1, 8}, {2, 2}, {3, 10}, {8, 1}, {9, 9}};
    for (auto [thread, cpu] : cases)
        EXPECT_EQ(placement_cpu_numa(thread, 16, 0, nodes), cpu) << "thread " << thread;
    EXPECT_EQ(placement_cpu_numa(0, 16, 0, {{}, {8}}), -1);   // empty node: caller falls back
}

TEST(placement, nice_values_by_priority)
{
    EXPECT_EQ(placement_nice_value(0, false), 19);
    EXPECT_EQ(placement_nice_value(0, true), 18);
    // From priority 1 each step lowers the value by 5, so priority 5 gives -15.
    EXPECT_EQ(placement_nice_value(1, false), 5);
    EXPECT_EQ(placement_nice_value(2, false), 0);
    EXPECT_EQ(placement_nice_value(5, false), -15);
}

#include <cstring>
#include "options.h"
#include "thread_stage_mem.h"

TEST(thread_stage_memory, header_points_at_an_aligned_zeroed_scratch_block)
{
    // Runs once per algorithm, setting opt_xel and net_ops to match before allocating.
    for (bool xel : {false, true}) {
        opt_xel = xel;
        net_ops = xel ? &xelis_pool_ops : &hoohash_pool_ops;
        thread_stage *st = thread_stage_alloc(0);
        ASSERT_NE(st, nullptr);
        auto *header = reinterpret_cast<unsigned char *>(st);
        unsigned char *scratch;
        // memcpy reads the pointer stored at byte 128 of the header without assuming that address
        // is aligned.
        memcpy(&scratch, header + 128, sizeof scratch);
        EXPECT_EQ(reinterpret_cast<uintptr_t>(scratch) % 64, 0u);
        for (int i = 0; i < 128; i++)
            ASSERT_EQ(header[i], 0);
        // Checks one byte per 4096-byte page of the scratch area.
        for (size_t i = 0; i < 543744; i += 4096)
            ASSERT_EQ(scratch[i], 0);
        memset(scratch, 0xab, 543744);   // the whole area XelisV3 uses is writable
        thread_stage_free(st);
    }
    // Restores the global default so later tests are not affected.
    opt_xel = false;
}
