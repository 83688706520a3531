// --time-limit ends the whole program on time whatever its connections do:
// the built program runs against a fake XELIS node (fakes/xelis_node.py) or a
// fake Hoosat pool (fakes/fake_pool.py) that goes away while the miners run,
// or that never gives them anything to hash. The run must end with code 0 and
// the timeout line soon after the limit; a run that does not is killed at
// limit + 15 s and fails.
#include <gtest/gtest.h>

#include <chrono>
#include <csignal>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "fake_process.h"
#include "fakes/pool_fixture.h"
#include "run_process.h"

namespace {
using namespace std::chrono_literals;

const std::string node_script = std::string(TARVIC_TEST_DIR) + "/fakes/xelis_node.py";
constexpr int limit_s = 8;
// Start-up, the one-second orderly stop and a loaded two-CPU machine.
constexpr int slack_s = 10;

// The peer side of one case: starts it, gives the miner's arguments, and runs
// beside the miner (on a thread of its own) until it has done its part.
struct peer {
    fake_process node;
    fake_pool pool;
    std::string note;   // what happened beside the miner, for the failure text

    bool start_node(const std::vector<std::string> &args) { return node.start(node_script, args); }
    std::vector<std::string> solo_args()
    {
        return {"-o", "http://127.0.0.1:" + std::to_string(fake_port(node)), "-u", "xet:solotestwallet"};
    }
    std::vector<std::string> pool_args() { return {"-o", pool.url, "-u", "hoosattest:qqtestaddress.w1", "-p", "x"}; }

    void kill_node_after_work()
    {
        note = node.wait_for("MINER_WORK_REQ ", 30000).empty() ? "the node handed out no work" : "";
        std::this_thread::sleep_for(1s);   // the miners hash it
        node.stop();
    }

    void kill_pool_after_login()
    {
        std::string line;
        note = "the pool saw no login";
        while (pool.peer.next_line(&line, 30000))
            if (line.find("mining.authorize") != std::string::npos) {
                note.clear();
                break;
            }
        std::this_thread::sleep_for(1s);   // the job is sent and hashed
        pool.peer.stop();
    }
};

struct time_limit_case {
    const char *name;
    std::function<bool(peer &)> start;
    std::function<std::vector<std::string>(peer &)> args;
    std::function<void(peer &)> beside;   // empty: the peer stays as it is
};

void PrintTo(const time_limit_case &c, std::ostream *os) { *os << c.name; }

const char *hoosat_job[] = {
    R"(SEND {"id":null,"method":"mining.set_difficulty","params":[1000000]})",
    R"(SEND {"id":null,"method":"mining.notify","params":["job1",[11,22,33,44],1700000000000]})",
};

const time_limit_case cases[] = {
    {"solo_node_killed_while_mining",
     [](peer &p) { return p.start_node({"--difficulty", "1000000000000000"}); },
     [](peer &p) { return p.solo_args(); }, [](peer &p) { p.kill_node_after_work(); }},
    // A difficulty of 0 is no work: the node stays connected and the miners never hash.
    {"solo_node_gives_no_work", [](peer &p) { return p.start_node({"--difficulty", "0"}); },
     [](peer &p) { return p.solo_args(); }, nullptr},
    {"pool_killed_while_mining",
     [](peer &p) {
         return p.pool.start("hoosat", {"SUBSCRIBE", "AUTHORIZE", hoosat_job[0], hoosat_job[1], "SLEEP 60000"}, false);
     },
     [](peer &p) { return p.pool_args(); }, [](peer &p) { p.kill_pool_after_login(); }},
    {"pool_sends_no_job",
     [](peer &p) { return p.pool.start("hoosat", {"SUBSCRIBE", "AUTHORIZE", "SLEEP 60000"}, false); },
     [](peer &p) { return p.pool_args(); }, nullptr},
};

struct beside_run {
    peer *p;
    const time_limit_case *c;
    std::thread thread;
    static void start(int, void *ctx)
    {
        auto *b = static_cast<beside_run *>(ctx);
        if (b->c->beside)
            b->thread = std::thread([b] { b->c->beside(*b->p); });
    }
};

class time_limit_run : public testing::TestWithParam<time_limit_case> {};
}  // namespace

TEST_P(time_limit_run, ends_the_program_on_time)
{
    const time_limit_case &c = GetParam();
    signal(SIGPIPE, SIG_IGN);
    for (const char *v : {"http_proxy", "HTTP_PROXY", "all_proxy", "ALL_PROXY"})
        unsetenv(v);
    std::string root = make_machine_root(std::string("time_limit_") + c.name);
    ASSERT_FALSE(root.empty());
    peer p;
    ASSERT_TRUE(c.start(p));
    std::vector<std::string> args = c.args(p);
    args.insert(args.end(), {"-t", "1", "-b", "0", "--no-color", "--time-limit", std::to_string(limit_s)});

    beside_run b{&p, &c, {}};
    auto t0 = std::chrono::steady_clock::now();
    process_result r = run_process(TARVIC_TESTBIN, args, {{"HOME", root}, {"TARVIC_PLATFORM_ROOT", root}},
                                   (limit_s + 15) * 1000, beside_run::start, &b);
    double took = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    if (b.thread.joinable())
        b.thread.join();

    EXPECT_TRUE(p.note.empty()) << p.note << "\n" << r.out;
    EXPECT_EQ(r.exit_code, 0) << "ran " << took << " s\n" << r.out;
    EXPECT_NE(r.out.find("Mining timeout of " + std::to_string(limit_s) + "s reached, exiting..."), std::string::npos)
        << r.out;
    EXPECT_LT(took, limit_s + slack_s) << r.out;
}

INSTANTIATE_TEST_SUITE_P(modes, time_limit_run, testing::ValuesIn(cases),
                         [](const auto &info) { return std::string(info.param.name); });
