// A scaling set-up for tests: cpu_count CPUs, a given number of slots with
// the first cpu_count active, XELIS mode, and /proc/self/exe pointing into a
// fresh directory under the build tree, where the cache "xel_scale.cfg" lives.
#pragma once
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <sys/stat.h>
#include <unistd.h>

#include "devfee.h"
#include "network_ops.h"
#include "options.h"
#include "platform.h"
#include "run_process.h"
#include "scaling.h"
#include "shell.h"

// Every test runs against a fresh temporary root given to platform_set_root. SetUp must run
// use_slots before scaling_reset, so that the reset sees the slot globals this fixture set.
class scaling_fixture : public testing::Test {
protected:
    std::string root, bin_dir, cache_file;
    // The fixture owns the flag array that the global active_thread_flags points into. TearDown
    // clears that pointer so nothing reads the array after it is freed.
    std::unique_ptr<std::atomic<uint8_t>[]> flags;
    std::string log;

    // For example, use_slots(8, 12) sets slots 0 to 7 to 1 and slots 8 to 11 to 0, with an active
    // count of 8. Replacing the array frees the old one, so the global pointer is set again
    // straight after.
    void use_slots(int cpus, int slots)
    {
        cpu_count = cpus;
        thread_slots_total = slots;
        flags.reset(new std::atomic<uint8_t>[slots]);
        for (int i = 0; i < slots; i++)
            flags[i].store(i < cpus ? 1 : 0);
        active_thread_flags = flags.get();
        active_thread_count.store(cpus);
        scaling_enabled = true;
    }
    void SetUp() override
    {
        root = make_temp_dir("scaling");
        ASSERT_FALSE(root.empty());
        bin_dir = root + "/bin";
        cache_file = bin_dir + "/xel_scale.cfg";
        mkdir(bin_dir.c_str(), 0755);
        mkdir((root + "/proc").c_str(), 0755);
        mkdir((root + "/proc/self").c_str(), 0755);
        // The link target root/bin/tarvic is never created. The link only has to point into
        // bin_dir, where the cache file lives.
        ASSERT_EQ(symlink((bin_dir + "/tarvic").c_str(), (root + "/proc/self/exe").c_str()), 0);
        platform_set_root(root.c_str());
        opt_xel = true;
        xel_ws_solo = false;
        net_ops = &xelis_pool_ops;
        devfee_active.store(false);
        use_slots(8, 12);
        scaling_reset();
    }
    void TearDown() override
    {
        scaling_reset();
        platform_set_root(nullptr);
        scaling_enabled = false;
        active_thread_flags = nullptr;
        devfee_active.store(false);
        // devfee_window_active is cleared while holding devfee_window_lock.
        std::lock_guard<std::mutex> guard(devfee_window_lock);
        devfee_window_active = false;
    }
    // Counts the slots whose flag is exactly 1, across thread_slots_total entries.
    int active_count_of_flags() const
    {
        int n = 0;
        for (int i = 0; i < thread_slots_total; i++)
            n += flags[i].load() == 1;
        return n;
    }
};
