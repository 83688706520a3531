// XELIS solo mining end to end: the built program mines XelisV3 against the fake
// node (fakes/xelis_node.py) over WebSocket JSON-RPC, from block template to
// submitted block. The node recomputes the hash of every block with its own
// XelisV3 (fakes/xelisv3_check.py) and answers by it; it announces a new block
// and is killed and started again on the same port while the miner runs.
//
// The run uses a test-network user ("xet:"): the miners then take work without
// waiting for a dev-fee pool.
#include <gtest/gtest.h>

#include <csignal>
#include <regex>
#include <string>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>
#include <vector>

#include "fake_process.h"
#include "network_ops.h"
#include "options.h"
#include "run_process.h"
#include "shell.h"
#include "workio.h"
#include "xelis_node.h"

namespace {
const std::string node_script = std::string(TARVIC_TEST_DIR) + "/fakes/xelis_node.py";
// About one block every few seconds on two threads; the node's pure-Python
// check takes about a second a block, so it keeps up.
const char *block_difficulty = "2000";
// The three blocks together, and each wait for the node's checks.
const int blocks_limit_ms = 420000, check_limit_ms = 150000;

int count_of(const std::string &text, const std::string &needle)
{
    int n = 0;
    for (size_t at = text.find(needle); at != std::string::npos; at = text.find(needle, at + 1))
        n++;
    return n;
}

// The node side of the run, on a thread of its own while run_process collects
// the miner's output.
struct scenario {
    int miner_pid = 0;
    int port = 0;
    std::thread thread;
    fake_process first, second;
    std::vector<std::string> submits, pow;    // of both node instances
    bool first_block = false, new_template_block = false, restarted_block = false, all_checked = false;
    std::string trouble;

    bool start_node(fake_process &node, int height)
    {
        if (!node.start(node_script, {"--port", std::to_string(port), "--height", std::to_string(height),
                                      "--difficulty", block_difficulty, "--check-pow"}))
            return false;
        int got = fake_port(node);
        if (port == 0)
            port = got;
        return got > 0 && got == port;
    }

    // Waits for a block on the template of the given height; blocks of the
    // previous template (found before the miners switched) may come first.
    static bool block_at(fake_process &node, int height, int timeout_ms)
    {
        auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
        std::string want = " height=" + std::to_string(height) + " ";
        for (;;) {
            int left = static_cast<int>(std::chrono::duration_cast<std::chrono::milliseconds>(
                                            deadline - std::chrono::steady_clock::now()).count());
            std::string line = left > 0 ? node.wait_for("SUBMIT ", left) : "";
            if (line.empty())
                return false;
            if (line.find(want) != std::string::npos)
                return true;
        }
    }

    // Waits until the node has checked every block it got, then keeps its report.
    bool collect(fake_process &node, int timeout_ms)
    {
        auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
        bool done = false;
        while (!done && std::chrono::steady_clock::now() < deadline) {
            if (!node.command("stats"))
                break;
            done = node.wait_for("STATS ").find(" pending=0") != std::string::npos;
            if (!done)
                std::this_thread::sleep_for(std::chrono::milliseconds(200));
        }
        for (auto [prefix, out] : {std::pair{"SUBMIT ", &submits}, std::pair{"POW ", &pow}})
            for (std::string &line : node.lines(prefix))
                out->push_back(line);
        return done;
    }

    // What is left of the time the three blocks share.
    std::chrono::steady_clock::time_point blocks_deadline;
    int left_ms() const
    {
        return static_cast<int>(std::chrono::duration_cast<std::chrono::milliseconds>(
                                    blocks_deadline - std::chrono::steady_clock::now()).count());
    }

    // Each wait ends with its event; the limits only stop a run that hangs.
    // On a loaded machine two miner threads may find a block a minute, and
    // the node's check (in Python) take half a minute a block.
    void run()
    {
        blocks_deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(blocks_limit_ms);
        if (!(first_block = block_at(first, 100, left_ms()))) {
            trouble = "no block on the first template";
        } else if (!first.command("newblock") || !(new_template_block = block_at(first, 101, left_ms()))) {
            trouble = "no block on the announced template";
        } else {
            collect(first, check_limit_ms);
            first.stop();    // the node dies: blocks it has not answered are lost with it
            std::this_thread::sleep_for(std::chrono::milliseconds(300));
            if (!start_node(second, 200))
                trouble = "second node did not start on the same port";
            else if (!(restarted_block = block_at(second, 200, left_ms())))
                trouble = "no block after the node came back";
        }
        kill(miner_pid, SIGINT);
        if (second.running())
            all_checked = collect(second, check_limit_ms);
        else
            collect(first, check_limit_ms);
    }
};

void start_scenario(int pid, void *ctx)
{
    auto *s = static_cast<scenario *>(ctx);
    s->miner_pid = pid;
    s->thread = std::thread([s] { s->run(); });
}

struct solo_mining : testing::Test {
    std::string root = make_machine_root("solo");
    std::map<std::string, std::string> env{{"HOME", root}, {"TARVIC_PLATFORM_ROOT", root}};

    void SetUp() override
    {
        signal(SIGPIPE, SIG_IGN);
        unsetenv("http_proxy");
        unsetenv("all_proxy");
        unsetenv("ALL_PROXY");
    }
};
}  // namespace

TEST_F(solo_mining, blocks_from_template_to_node_across_a_new_block_and_a_node_restart)
{
    scenario s;
    ASSERT_TRUE(s.start_node(s.first, 100));    // picks the port the second instance takes over
    std::string url = "http://127.0.0.1:" + std::to_string(s.port);
    process_result r = run_process(TARVIC_TESTBIN, {"-o", url, "-u", "xet:solotestwallet", "-t", "2", "--no-color"}, env,
                                   blocks_limit_ms + 2 * check_limit_ms + 60000, start_scenario,
                                   &s);    // beyond every wait of the scenario
    s.thread.join();

    EXPECT_TRUE(s.trouble.empty()) << s.trouble << "\n" << r.out;
    EXPECT_TRUE(s.first_block && s.new_template_block && s.restarted_block) << r.out;
    EXPECT_TRUE(s.all_checked);
    for (const std::string &line : s.submits)    // each block names its own work's template
        EXPECT_EQ(line.rfind("SUBMIT ok ", 0), 0u) << line;
    for (const std::string &line : s.pow)
        EXPECT_EQ(line.rfind("POW valid ", 0), 0u) << line;
    int valid = static_cast<int>(s.pow.size());
    EXPECT_GE(valid, 3);
    EXPECT_NE(r.out.find("XELIS WS: New solo work (height=101,"), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("XELIS WS: Reconnected successfully"), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("XELIS WS: New solo work (height=200,"), std::string::npos) << r.out;
    EXPECT_GE(count_of(r.out, "Block submitted successfully"), valid - 2) << r.out;   // the last answers may come after the stop
    EXPECT_EQ(count_of(r.out, "Block submission failed: node did not accept"), 0) << r.out;
    // No stratum in solo mode: the start-up's job build leaves the node's work alone.
    EXPECT_EQ(r.out.find("New stratum difficulty"), std::string::npos) << r.out;
    EXPECT_EQ(r.exit_code, 0) << r.out;
}

// The other answer of the node's check: a block whose hash misses the target
// is refused, and the client counts it as failed, not accepted.
TEST(solo_node_check, a_block_that_misses_its_target_is_refused)
{
    fake_process node;
    ASSERT_TRUE(node.start(node_script, {"--difficulty", "1000000000000", "--check-pow"}));
    int port = fake_port(node);
    ASSERT_GT(port, 0);
    restart_slot flags[2];
    opt_xel = true;
    net_ops = &xelis_solo_ops;
    opt_cpu_threads = 2;
    restart_flags = flags;
    ASSERT_TRUE(xelis_ws_init(("ws://127.0.0.1:" + std::to_string(port)).c_str(), "xet:wallet"));
    ASSERT_TRUE(xelis_ws_connect(xelis_ws));
    ASSERT_TRUE(xelis_ws_start_receiver());
    work w{};
    ASSERT_TRUE(eventually([&] { return xelis_ws_get_work(&w); }, 5000));
    w.nonce = 12345;    // one chance in 10^12 of meeting the target
    testing::internal::CaptureStdout();
    ASSERT_EQ(xelis_ws_submit_block(&w), submit_result::sent);
    EXPECT_EQ(node.wait_for("SUBMIT "), "SUBMIT ok height=100 nonce=12345 template_len=300");
    EXPECT_EQ(node.wait_for("POW ", 30000).rfind("POW invalid height=100 nonce=12345 hash=", 0), 0u);
    xelis_ws_status st{};
    EXPECT_TRUE(eventually([&] { xelis_ws_get_status(&st); return st.blocks_failed == 1; }, 5000));
    xelis_ws_disconnect();
    std::string log = testing::internal::GetCapturedStdout();
    EXPECT_EQ(st.blocks_accepted, 0u);
    EXPECT_NE(log.find("XELIS WS: Block submission failed: node did not accept the block"), std::string::npos) << log;
    ASSERT_TRUE(node.command("stats"));
    EXPECT_EQ(node.wait_for("STATS "), "STATS submitted=1 valid=0 invalid=1 pending=0");
    restart_flags = nullptr;
}
