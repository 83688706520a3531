// Benchmark runs and the orderly stop on signals, through the built executable
// on a fixture machine root (so nothing touches the real /proc/sys or /tmp).
#include <gtest/gtest.h>

#include <csignal>
#include <regex>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>

#include "run_process.h"

namespace {
struct benchmark_run : testing::Test {
    std::string root = make_machine_root("bench");
    std::map<std::string, std::string> env{{"HOME", root}, {"TARVIC_PLATFORM_ROOT", root}};
};

// The rate written to standard error as its last line.
long long reported_rate(const std::string &err)
{
    std::smatch m;
    static const std::regex last_number(R"((\d+)\n$)");
    return std::regex_search(err, m, last_number) ? std::stoll(m[1]) : -1;
}

void send_sigint_later(int pid, void *)
{
    std::thread([pid] {
        std::this_thread::sleep_for(std::chrono::seconds(3));
        kill(pid, SIGINT);
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        kill(pid, SIGINT);   // a second interrupt must not start a second stop
    }).detach();
}
}  // namespace

TEST_F(benchmark_run, both_networks_report_a_real_rate_at_the_time_limit)
{
    for (const char *user : {"hoosat:bench", "xel:bench"}) {
        auto r = run_process(TARVIC_EXE, {"--benchmark", "-u", user, "-t", "2", "--time-limit", "2", "--no-color"}, env, 60000);
        EXPECT_EQ(r.exit_code, 0) << user << "\n" << r.out << r.err;
        std::smatch m;
        EXPECT_TRUE(std::regex_search(r.out, m, std::regex(R"(Benchmark: \d+\.\d\d k?H/s)"))) << user << "\n" << r.out;
        EXPECT_GT(reported_rate(r.err), 0) << user << "\n" << r.err;
        EXPECT_EQ(r.out.find("Submitting"), std::string::npos);   // nothing is submitted
        EXPECT_NE(r.out.find("Cleaning up, please wait ..."), std::string::npos);
    }
}

TEST_F(benchmark_run, sigint_stops_once_with_code_0)
{
    auto r = run_process(TARVIC_EXE, {"--benchmark", "-u", "hoosattest:bench", "-t", "1", "--no-color"}, env, 30000,
                         send_sigint_later);
    EXPECT_EQ(r.exit_code, 0) << r.out;
    size_t first = r.out.find("SIGINT received, exiting");
    ASSERT_NE(first, std::string::npos) << r.out;
    EXPECT_EQ(r.out.find("SIGINT received, exiting", first + 1), std::string::npos);
    EXPECT_EQ(r.out.find("Benchmark:"), std::string::npos);
}

TEST_F(benchmark_run, background_parent_exits_at_once_and_the_child_mines)
{
    auto r = run_process(TARVIC_EXE, {"-B", "--benchmark", "-u", "hoosattest:bench", "-t", "1", "--time-limit", "1"}, env, 30000);
    EXPECT_EQ(r.exit_code, 0);
    // The child keeps the output pipe until its own time limit.
    EXPECT_NE(r.out.find("Benchmark:"), std::string::npos) << r.out;
    EXPECT_EQ(r.out.find("\x1b[31m"), std::string::npos);   // -B switches colours off
}
