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
        auto r = run_process(TARVIC_TESTBIN, {"--benchmark", "-u", user, "-t", "2", "--time-limit", "2", "--no-color"}, env, 60000);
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
    auto r = run_process(TARVIC_TESTBIN, {"--benchmark", "-u", "hoosattest:bench", "-t", "1", "--no-color"}, env, 30000,
                         send_sigint_later);
    EXPECT_EQ(r.exit_code, 0) << r.out;
    size_t first = r.out.find("SIGINT received, exiting");
    ASSERT_NE(first, std::string::npos) << r.out;
    EXPECT_EQ(r.out.find("SIGINT received, exiting", first + 1), std::string::npos);
    EXPECT_EQ(r.out.find("Benchmark:"), std::string::npos);
}

TEST_F(benchmark_run, background_parent_exits_at_once_and_the_child_mines)
{
    auto r = run_process(TARVIC_TESTBIN, {"-B", "--benchmark", "-u", "hoosattest:bench", "-t", "1", "--time-limit", "1"}, env, 30000);
    EXPECT_EQ(r.exit_code, 0);
    // The child keeps the output pipe until its own time limit.
    EXPECT_NE(r.out.find("Benchmark:"), std::string::npos) << r.out;
    EXPECT_EQ(r.out.find("\x1b[31m"), std::string::npos);   // -B switches colours off
}

// Colour belongs to a terminal: there the lines keep the colours of their
// texts; --no-color and a pipe give plain text without a single escape byte,
// the banner included.
TEST_F(benchmark_run, colour_only_on_a_terminal_without_no_color)
{
    std::vector<std::string> args = {"--benchmark", "-u", "hoosattest:bench", "-t", "1", "--time-limit", "1"};
    std::vector<std::string> no_color = args;
    no_color.push_back("--no-color");
    struct { const char *name; process_result r; bool colour; } cases[] = {
        {"terminal", run_in_terminal(TARVIC_TESTBIN, args, env), true},
        {"terminal with --no-color", run_in_terminal(TARVIC_TESTBIN, no_color, env), false},
        {"pipe", run_process(TARVIC_TESTBIN, args, env), false},
    };
    const std::string start_line =
        "\x1b[01;33m1 \x1b[01;32mCPU miner threads started, using \x1b[01;33mhoohashv110\x1b[01;32m algorithm.\x1b[0m\n";
    for (auto &c : cases) {
        EXPECT_EQ(c.r.exit_code, 0) << c.name << "\n" << c.r.out;
        EXPECT_NE(c.r.out.find("CPU miner threads started, using "), std::string::npos) << c.name << "\n" << c.r.out;
        if (c.colour)
            EXPECT_NE(c.r.out.find(start_line), std::string::npos) << c.name << "\n" << c.r.out;
        else
            EXPECT_EQ(c.r.out.find('\x1b'), std::string::npos) << c.name << "\n" << c.r.out;
    }
}
