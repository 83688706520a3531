// The flow of work around the hashing, end to end against fake pools on
// 127.0.0.1: a pool that hands out one job for the whole run (no nonce is
// hashed or submitted twice, however many shares it accepts), and a pool that
// hands out none (idle miners cost no CPU).
#include <gtest/gtest.h>

#include <chrono>
#include <csignal>
#include <fstream>
#include <map>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <unistd.h>
#include <vector>

#include "fakes/pool_fixture.h"
#include "run_process.h"

namespace {
// Many shares a second on two threads: a loaded machine still finds a few.
const char *share_difficulty = "0.000002";

std::string hoosat_job_lines()
{
    return std::string(R"(SEND {"id":null,"method":"mining.set_difficulty","params":[)") + share_difficulty + "]}";
}

const std::string one_hoosat_job =
    R"(SEND {"id":null,"method":"mining.notify","params":["only1",[11,22,33,44],1700000000000]})";

std::vector<std::string> miner_args(const std::string &url, const char *mode, const std::vector<std::string> &more)
{
    std::vector<std::string> args = {"-o", url, "-u", "hoosattest:qqtestaddress.w1", "-p", "x", "-t", "2",
                                     "--devfee_mode", mode, "-b", "0", "--no-color"};
    args.insert(args.end(), more.begin(), more.end());
    return args;
}

// The nonces of every "mining.submit" the pool received, in order.
std::vector<std::string> submitted_nonces(fake_pool &pool)
{
    std::vector<std::string> nonces;
    std::regex submit(R"re("mining\.submit".*"params":\["[^"]*","[^"]*","([0-9a-f]+)")re");
    std::string line;
    while (pool.peer.next_line(&line, 5000) && line != "DONE") {
        std::smatch m;
        if (line.rfind("RECV ", 0) == 0 && std::regex_search(line, m, submit))
            nonces.push_back(m[1]);
    }
    return nonces;
}

// The nonce of every "found ... solution with nonce N" line, in order.
std::vector<std::string> found_nonces(const std::string &out)
{
    std::vector<std::string> nonces;
    std::regex found(R"(found (?:USER )?solution with nonce (\d+))");
    for (auto it = std::sregex_iterator(out.begin(), out.end(), found); it != std::sregex_iterator(); ++it)
        nonces.push_back((*it)[1]);
    return nonces;
}

// The first value seen twice, or "".
std::string first_repeat(const std::vector<std::string> &values)
{
    std::set<std::string> seen;
    for (const std::string &v : values)
        if (!seen.insert(v).second)
            return v;
    return "";
}

class one_job_pool : public testing::TestWithParam<const char *> {};
}  // namespace

// Every accepted share used to restart the miners at the job's first nonce:
// with --allow-double-solve the first share came back again and again.
TEST_P(one_job_pool, double_solve_submissions_keep_coming_and_never_repeat_a_nonce)
{
    fake_pool pool;
    ASSERT_TRUE(pool.start("hoosat", {"SUBSCRIBE", "AUTHORIZE", hoosat_job_lines(), one_hoosat_job}, false));
    process_result r = run_process(
        TARVIC_EXE, miner_args(pool.url, GetParam(), {"--allow-double-solve", "--time-limit", "20"}), {}, 60000);
    std::vector<std::string> nonces = submitted_nonces(pool);

    EXPECT_EQ(r.exit_code, 0) << r.out;
    EXPECT_NE(r.out.find("Mining timeout of 20s reached"), std::string::npos) << r.out;
    // Hundreds on an idle machine; a miner stuck on its first shares finds no new ones.
    EXPECT_GE(nonces.size(), 10u) << r.out;
    EXPECT_EQ(first_repeat(nonces), "") << nonces.size() << " submissions\n" << r.out;
    EXPECT_EQ(first_repeat(found_nonces(r.out)), "") << r.out;
}

// Without the option the pool gets one share of the job; the miners go on
// hashing it all the same, and never a nonce they already hashed.
TEST_P(one_job_pool, no_nonce_of_the_job_is_hashed_twice)
{
    fake_pool pool;
    ASSERT_TRUE(pool.start("hoosat", {"SUBSCRIBE", "AUTHORIZE", hoosat_job_lines(), one_hoosat_job}, false));
    process_result r = run_process(TARVIC_EXE, miner_args(pool.url, GetParam(), {"--time-limit", "8"}), {}, 60000);
    std::vector<std::string> sent = submitted_nonces(pool);
    std::vector<std::string> found = found_nonces(r.out);

    EXPECT_EQ(r.exit_code, 0) << r.out;
    EXPECT_EQ(sent.size(), 1u) << r.out;
    EXPECT_GE(found.size(), 3u) << r.out;
    EXPECT_EQ(first_repeat(found), "") << r.out;
}

INSTANTIATE_TEST_SUITE_P(devfee_modes, one_job_pool, testing::Values("nonce", "switch"),
                         [](const auto &info) { return std::string(info.param); });

namespace {
// utime + stime of a process in seconds.
double cpu_seconds(int pid)
{
    std::ifstream f("/proc/" + std::to_string(pid) + "/stat");
    std::string text((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
    size_t paren = text.rfind(')');
    if (paren == std::string::npos)
        return -1;
    std::vector<std::string> fields;
    std::string rest = text.substr(paren + 2), field;
    for (std::istringstream in(rest); in >> field;)
        fields.push_back(field);
    // After the name: state is field 3, utime field 14, stime field 15.
    if (fields.size() < 13)
        return -1;
    return static_cast<double>(std::stoull(fields[11]) + std::stoull(fields[12])) / static_cast<double>(sysconf(_SC_CLK_TCK));
}

struct idle_probe {
    fake_pool *pool;
    double cpu_used = -1;
    bool logged_in = false;
};

// Once the pool has the login, the miner's CPU time over 5 seconds; then the
// miner is stopped.
void measure_idle(int pid, void *arg)
{
    auto *probe = static_cast<idle_probe *>(arg);
    std::string line;
    while (probe->pool->peer.next_line(&line, 20000))
        if (line.find("mining.authorize") != std::string::npos) {
            probe->logged_in = true;
            break;
        }
    if (probe->logged_in) {
        std::this_thread::sleep_for(std::chrono::seconds(1));   // the miners are up and waiting
        double before = cpu_seconds(pid);
        std::this_thread::sleep_for(std::chrono::seconds(5));
        double after = cpu_seconds(pid);
        if (before >= 0 && after >= 0)
            probe->cpu_used = after - before;
    }
    kill(pid, SIGKILL);
}

struct idle_case {
    const char *name;
    const char *dialect;
    std::vector<std::string> args;
};

void PrintTo(const idle_case &c, std::ostream *os) { *os << c.name; }

class idle_miner : public testing::TestWithParam<idle_case> {};
}  // namespace

// A pool that takes the login and then sends no job: every miner waits for
// work instead of looping. Two busy threads would use 10 s of CPU here.
TEST_P(idle_miner, costs_no_cpu_while_the_pool_sends_no_job)
{
    const idle_case &c = GetParam();
    std::string root = make_machine_root(std::string("idle_") + c.name);
    ASSERT_FALSE(root.empty());
    fake_pool pool, devfee_pool;
    ASSERT_TRUE(pool.start(c.dialect, {"SUBSCRIBE", "AUTHORIZE", "SLEEP 30000"}, false));
    ASSERT_TRUE(devfee_pool.start(c.dialect, {"SUBSCRIBE", "AUTHORIZE", "SLEEP 30000"}, false));
    std::vector<std::string> args = {"-o", pool.url, "-p", "x", "-t", "2", "-b", "0", "--no-color"};
    args.insert(args.end(), c.args.begin(), c.args.end());
    idle_probe probe{&pool};
    process_result r = run_process(TARVIC_EXE, args,
                                   {{"HOME", root}, {"TARVIC_PLATFORM_ROOT", root}, {"TARVIC_DEVFEE_POOL", devfee_pool.url}},
                                   40000, measure_idle, &probe);
    ASSERT_TRUE(probe.logged_in) << r.out;
    ASSERT_GE(probe.cpu_used, 0) << r.out;
    RecordProperty("cpu_seconds_in_5s", std::to_string(probe.cpu_used));
    EXPECT_LT(probe.cpu_used, 0.5) << r.out;
}

INSTANTIATE_TEST_SUITE_P(
    modes, idle_miner,
    testing::Values(idle_case{"hoosat_nonce_split", "hoosat", {"-u", "hoosattest:qqidle.w1"}},
                    idle_case{"hoosat_switch", "hoosat", {"-u", "hoosattest:qqidle.w1", "--devfee_mode", "switch"}},
                    idle_case{"xelis_pool", "xelis", {"-u", "xel:idlewallet.rig1"}}),
    [](const auto &info) { return std::string(info.param.name); });
