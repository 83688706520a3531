// The GPU sibling's settings: the program started under a name beginning with
// "mervane" (here a symlink to the built executable, so the BLAKE3 plug-ins
// are still found beside the real file) has no GPU hashing of its own. Its
// miner threads are GPU control threads that hash nothing, placed on the
// CPUs reserved for them when pinning is asked for.
#include <gtest/gtest.h>

#include <string>
#include <unistd.h>

#include "placement.h"
#include "run_process.h"

TEST(gpu_build, mervane_name_runs_the_control_thread_path)
{
    std::string dir = make_temp_dir("mervane");
    std::string exe = dir + "/mervane-test";
    ASSERT_EQ(symlink(TARVIC_EXE, exe.c_str()), 0);
    // -b 0: no API (the GPU build's default port would be shared by parallel runs).
    process_result r = run_process(exe, {"--benchmark", "-u", "hoosattest:x", "-t", "2", "--time-limit", "3", "-b", "0",
                                         "--pin_gpu_threads", "--blake3gpu", "--no-color"},
                                   {}, 60000);
    EXPECT_EQ(r.exit_code, 0) << r.out << r.err;
    EXPECT_NE(r.out.find("mervane : A NVIDIA CDUA GPU only Miner for HooHash V110"), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("We are GPU mining, so skipping minimum SIMD checks."), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("XELIS GPU BROKEN ATM"), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("2 GPU miner control thread started, using hoohashv110 algorithm."), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("thread_stage is initialised for CPU fallback"), std::string::npos) << r.out;
    // The stub hashes nothing: the benchmark's rate is 0.
    EXPECT_NE(r.out.find("Benchmark: 0.00 H/s"), std::string::npos) << r.out;
    // Standard error holds the benchmark's rate, after one line for each thread
    // whose block could not be mapped from huge pages (none may be free: the
    // thread then mines from the heap and logs so).
    std::string err = r.err;
    const std::string refused = "mmap hugepages failed: ";
    int refusals = 0;
    for (size_t end; err.rfind(refused, 0) == 0 && (end = err.find('\n')) != std::string::npos; refusals++)
        err.erase(0, end + 1);
    EXPECT_EQ(err, "0\n") << r.err << r.out;
    int heap_blocks = 0;
    for (size_t at = r.out.find("NOT Using HugePages"); at != std::string::npos;
         at = r.out.find("NOT Using HugePages", at + 1))
        heap_blocks++;
    EXPECT_EQ(refusals, heap_blocks) << r.err << r.out;
    long cpus = sysconf(_SC_NPROCESSORS_CONF);
    if (cpus >= 2) {    // 2 threads: one reserved core, the last CPU
        for (int i : {0, 1}) {
            std::string line = "GPU control thread " + std::to_string(i) + ": pinned to CPU " +
                               std::to_string(cpus - 1) + " (reserved core 1/1 for GPUs)";
            EXPECT_NE(r.out.find(line), std::string::npos) << line << "\n" << r.out;
        }
    }
}

TEST(gpu_build, control_threads_take_the_last_cpus)
{
    struct { int n, cpus; std::vector<int> expected; } cases[] = {
        {2, 8, {7, 7}},                   // ceil(2 / 8) = 1 reserved core
        {9, 8, {6, 7, 6, 7}},             // 2 reserved: threads alternate
        {40, 4, {0, 1, 2, 3, 0}},         // ceil(40 / 8) = 5, at most the 4 CPUs
    };
    for (auto &c : cases)
        for (size_t i = 0; i < c.expected.size(); i++)
            EXPECT_EQ(placement_cpu_gpu(static_cast<int>(i), c.n, c.cpus), c.expected[i])
                << c.n << " threads, " << c.cpus << " cpus, thread " << i;
}
