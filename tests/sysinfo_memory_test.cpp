// The XELIS free-memory and huge-page check against a fixture /proc.
#include <gtest/gtest.h>

#include <string>
#include <sys/stat.h>

#include "options.h"
#include "platform.h"
#include "run_process.h"
#include "shell.h"
#include "sysinfo.h"

namespace {
// One scenario: the files and globals to set up, the lines xelis_memory_check must print, and what
// nr_hugepages must hold afterwards.
struct memory_case {
    const char *what;
    const char *meminfo;          // nullptr: no /proc/meminfo
    int cpus, threads_option;
    bool sysctl_writable;
    std::vector<std::string> lines;   // expected in this order
    // The "" value works because read_file of a missing file returns an empty string.
    const char *written;          // nr_hugepages afterwards ("" : untouched)
};

// A negative available value drops the MemAvailable line, and a null huge_total drops both
// huge-page lines. MemFree is always 500000 kB, so a case without MemAvailable expects 500000 /
// 1024 = 488 MB.
std::string meminfo(long available, const char *huge_total, const char *huge_free)
{
    std::string text = "MemTotal:       64000000 kB\nMemFree:          500000 kB\n";
    if (available >= 0)
        text += "MemAvailable:   " + std::to_string(available) + " kB\n";
    if (huge_total)
        text += std::string("HugePages_Total:   ") + huge_total + "\nHugePages_Free:    " + huge_free + "\n";
    return text;
}
}  // namespace

TEST(xelis_memory_check, outcomes)
{
    // The expected RAM figures are kB / 1024 rounded down: 2000000 gives 1953 MB and 8000000 gives
    // 7812 MB.
    const std::string low = meminfo(2000000, "0", "0");
    const std::string rich_30_free = meminfo(8000000, "30", "30");
    // A pool of 100 pages with 30 free falls 7 short of the 37 needed, so the expected total
    // written is 100 + 7 = 107.
    const std::string shared_pool = meminfo(8000000, "100", "30");
    const std::string enough = meminfo(8000000, "40", "37");
    const std::string no_huge = meminfo(8000000, nullptr, nullptr);
    const std::string free_only = meminfo(-1, "0", "0");
    const std::string nothing = "MemTotal: 1 kB\n";
    memory_case cases[] = {
        {"too little memory", low.c_str(), 16, 0, true,
         {"Available RAM: 1953 MB", "HugePages Total: 0, Free: 0", "Not enough free memory (need 2048 MB)"}, ""},
        {"16 CPUs, no -t: 24 threads want 37 pages", rich_30_free.c_str(), 16, 0, true,
         {"Available RAM: 7812 MB", "Not enough hugepages (need 37, have 30). Attempting to increase...",
          "Increased hugepages. Check /proc/meminfo to verify."},
         "37\n"},
        // Pages other programs hold stay: the total grows by what is missing.
        {"busy pool grows by the shortfall", shared_pool.c_str(), 16, 0, true,
         {"HugePages Total: 100, Free: 30", "Not enough hugepages (need 37, have 30)"}, "107\n"},
        {"-t 8 wants 13 pages", rich_30_free.c_str(), 16, 8, true, {"Enough hugepages available."}, ""},
        {"enough free pages", enough.c_str(), 16, 0, true, {"Enough hugepages available."}, ""},
        {"sysctl not writable", rich_30_free.c_str(), 16, 0, false,
         {"Attempting to increase...", "Failed to set nr_hugepages (try running as root)"}, ""},
        {"MemFree when MemAvailable is missing", free_only.c_str(), 4, 0, true,
         {"Available RAM: 488 MB", "Not enough free memory"}, ""},
        {"kernel without huge pages", no_huge.c_str(), 4, 0, true,
         {"Failed to read hugepages info from /proc/meminfo\n"}, ""},
        {"no memory figures", nothing.c_str(), 4, 0, true, {"Failed to read free memory from /proc/meminfo\n"}, ""},
        {"no /proc/meminfo", nullptr, 4, 0, true, {"Failed to read free memory from /proc/meminfo\n"}, ""},
    };
    // Colour is turned off so that lines compare as plain text. The globals set here and in the
    // loop are reset after it.
    opt_no_color = true;
    for (auto &c : cases) {
        // Each case gets its own directory, so an nr_hugepages written by one case cannot reach
        // the next.
        std::string root = make_temp_dir("hugepages");
        mkdir((root + "/proc").c_str(), 0700);
        // Leaving out /proc/sys/vm makes nr_hugepages impossible to create, which is how the
        // "sysctl not writable" case is produced.
        if (c.sysctl_writable) {
            mkdir((root + "/proc/sys").c_str(), 0700);
            mkdir((root + "/proc/sys/vm").c_str(), 0700);
        }
        if (c.meminfo)
            write_file(root + "/proc/meminfo", c.meminfo);
        platform_set_root(root.c_str());
        cpu_count = c.cpus;
        opt_cpu_threads = c.threads_option;

        testing::internal::CaptureStdout();
        xelis_memory_check();
        std::string out = testing::internal::GetCapturedStdout();
        // The root is cleared before the assertions, so a failing ASSERT cannot leave later tests
        // reading the fixture.
        platform_set_root(nullptr);

        // Each expected line is searched for from where the previous one was found, so the lines
        // must appear in this order, possibly with other text between them.
        size_t at = 0;
        for (auto &line : c.lines) {
            at = out.find(line, at);
            ASSERT_NE(at, std::string::npos) << c.what << ": missing '" << line << "' in\n" << out;
        }
        // When reading fails, the check must stop before printing any RAM figure.
        if (c.lines[0].rfind("Failed to read", 0) == 0) {
            EXPECT_EQ(out.find("Available RAM"), std::string::npos) << c.what;
        }
        EXPECT_EQ(read_file(root + "/proc/sys/vm/nr_hugepages"), c.written) << c.what;
        EXPECT_EQ(opt_cpu_threads, c.threads_option) << c.what << ": the check must leave -t alone";
    }
    opt_no_color = false;
    cpu_count = 1;
    opt_cpu_threads = 0;
}
