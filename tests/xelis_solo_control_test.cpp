// XELIS solo mode around the mining itself: the rolling report (status line,
// scaling step, rewards query with the worker name) that miner thread 0 runs,
// and the API's seturl moving the node client and the block-notification
// thread to another node. The built program runs against fake nodes
// (fakes/xelis_node.py) whose difficulty no hash meets, so the only restarts
// are the new blocks the test announces.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <csignal>
#include <functional>
#include <netinet/in.h>
#include <poll.h>
#include <string>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>

#include "fake_process.h"
#include "run_process.h"

namespace {
using namespace std::chrono_literals;
using steady = std::chrono::steady_clock;

const std::string node_script = std::string(TARVIC_TEST_DIR) + "/fakes/xelis_node.py";
const std::string rewards_script = std::string(TARVIC_TEST_DIR) + "/fakes/rewards_service.py";
const char *unreachable_difficulty = "1000000000000000";

bool start_node(fake_process &node, int height, int *port)
{
    if (!node.start(node_script, {"--height", std::to_string(height), "--difficulty", unreachable_difficulty}))
        return false;
    *port = fake_port(node);
    return *port > 0;
}

int free_port()
{
    int fd = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    int port = 0;
    if (bind(fd, reinterpret_cast<sockaddr *>(&a), sizeof a) == 0 &&
        getsockname(fd, reinterpret_cast<sockaddr *>(&a), &len) == 0)
        port = ntohs(a.sin_port);
    close(fd);
    return port;
}

// One plain API request; the reply with its NUL, or "" (no server, no reply).
std::string api_plain(int port, const std::string &request)
{
    auto deadline = steady::now() + 15s;
    int fd = -1;
    while (steady::now() < deadline) {    // the API starts listening a second after start-up
        fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_port = htons(static_cast<uint16_t>(port));
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        if (connect(fd, reinterpret_cast<sockaddr *>(&a), sizeof a) == 0)
            break;
        close(fd);
        fd = -1;
        std::this_thread::sleep_for(100ms);
    }
    if (fd < 0)
        return "";
    (void)!send(fd, request.data(), request.size(), MSG_NOSIGNAL);
    std::string out;
    pollfd p{fd, POLLIN, 0};
    char buf[512];
    ssize_t n;
    while (poll(&p, 1, 8000) > 0 && (n = recv(fd, buf, sizeof buf, 0)) > 0)
        out.append(buf, static_cast<size_t>(n));
    close(fd);
    return out;
}

struct solo_control : testing::Test {
    std::string root = make_machine_root("solo-control");
    std::map<std::string, std::string> env{{"HOME", root}, {"TARVIC_PLATFORM_ROOT", root}};

    void SetUp() override
    {
        signal(SIGPIPE, SIG_IGN);
        for (const char *v : {"http_proxy", "HTTP_PROXY", "all_proxy", "ALL_PROXY"})
            unsetenv(v);
    }
};

// Runs body on a thread of its own with the miner's pid while run_process
// collects what the miner prints.
struct beside {
    std::function<void(int)> body;
    std::thread thread;
    static void start(int pid, void *ctx)
    {
        auto *b = static_cast<beside *>(ctx);
        b->thread = std::thread([b, pid] { b->body(pid); });
    }
};
}  // namespace

// Miner thread 0 runs the rolling report on each pass that takes the node's
// work: within 35 s of the first work the status line is printed, the scaling
// step starts, and the rewards service is asked for the wallet with the worker
// name the solo wallet was stripped of.
TEST_F(solo_control, rolling_report_runs_with_the_worker_name)
{
    fake_process node, rewards;
    int node_port = 0;
    ASSERT_TRUE(start_node(node, 100, &node_port));
    ASSERT_TRUE(rewards.start(rewards_script, {}));
    int rewards_port = fake_port(rewards);
    ASSERT_GT(rewards_port, 0);

    std::string rewards_request, first_work;
    beside b;
    b.body = [&](int pid) {
        first_work = node.wait_for("MINER_WORK_REQ ", 30000);
        auto deadline = steady::now() + 38s;
        while (!first_work.empty() && rewards_request.empty() && steady::now() < deadline) {
            node.command("newblock");    // one pass of every miner, thread 0's report call with it
            rewards_request = rewards.wait_for("GET ", 2000);
        }
        kill(pid, SIGINT);
    };
    // Two CPUs at most, however many miner slots scaling spawns.
    process_result r = run_process(TARVIC_TESTBIN,
                                   {"-o", "http://127.0.0.1:" + std::to_string(node_port), "-u",
                                    "xet:solotestwallet.rig_1!", "--rpc-url", "127.0.0.1:" + std::to_string(rewards_port),
                                    "--cpu-affinity", "0x3", "--no-color"},
                                   env, 90000, beside::start, &b);
    b.thread.join();

    ASSERT_FALSE(first_work.empty()) << r.out;
    EXPECT_NE(r.out.find("Solo wallet sanitized to 'xet:solotestwallet' (worker stripped)"), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("Dynamic Thread Scaling: Enabled"), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("Rolling hashrate:"), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("Dynamic Scaling: Initialized with"), std::string::npos) << r.out;
    EXPECT_EQ(rewards_request, "GET /miner/rewards?address=xet%3Asolotestwallet&worker=rig_1&limit=400 UA vesk-agent/1.0")
        << r.out;
    EXPECT_NE(r.out.find("[REWARDS] "), std::string::npos) << r.out;
    EXPECT_EQ(r.exit_code, 0) << r.out;
}

// seturl in solo mode moves the node client and the block-notification thread
// to the new node; a pool URL, which would change the mining mode, is refused.
TEST_F(solo_control, seturl_moves_to_another_node)
{
    fake_process first, second;
    int first_port = 0, second_port = 0;
    ASSERT_TRUE(start_node(first, 100, &first_port));
    ASSERT_TRUE(start_node(second, 300, &second_port));
    int api_port = free_port();
    ASSERT_GT(api_port, 0);

    std::string first_notify, pool_reply, node_reply, second_notify, second_work, second_newblock;
    bool first_left = false;
    // The last line of a node's output with prefix ("" before there is one); the
    // miner's two connections come in either order.
    auto seen = [](fake_process &node, const char *prefix) {
        std::vector<std::string> lines = node.lines(prefix);
        return lines.empty() ? std::string() : lines.back();
    };
    beside b;
    b.body = [&](int pid) {
        if (eventually([&] { return !seen(first, "MINER_WORK_REQ ").empty() &&
                                    !seen(first, "HANDSHAKE /json_rpc tarvic/solo-ws").empty(); },
                       30000))
            first_notify = seen(first, "HANDSHAKE /json_rpc tarvic/solo-ws");
        if (!first_notify.empty()) {
            pool_reply = api_plain(api_port, "seturl|stratum+tcp://127.0.0.1:1\n");
            node_reply = api_plain(api_port, "seturl|http://127.0.0.1:" + std::to_string(second_port) + "\n");
        }
        if (node_reply == std::string("ok|") + '\0' &&
            eventually([&] { return !seen(second, "HANDSHAKE /json_rpc tarvic/solo-ws").empty() &&
                                    !seen(second, "MINER_WORK_REQ ").empty(); },
                       15000)) {
            second_notify = seen(second, "HANDSHAKE /json_rpc tarvic/solo-ws");
            second_work = seen(second, "MINER_WORK_REQ ");
            // A new block of the second node reaches the miner.
            if (second.command("newblock"))
                eventually([&] { return (second_newblock = seen(second, "MINER_WORK_REQ ")) != second_work; }, 15000);
            first_left = eventually([&] { return first.count("CLOSE ") + first.count("DISCONNECT ") >= 2; }, 10000);
        }
        kill(pid, SIGINT);
    };
    process_result r = run_process(TARVIC_TESTBIN,
                                   {"-o", "http://127.0.0.1:" + std::to_string(first_port), "-u", "xet:solotestwallet",
                                    "-t", "1", "--api-remote", "-b", "127.0.0.1:" + std::to_string(api_port), "--no-color"},
                                   env, 90000, beside::start, &b);
    b.thread.join();

    ASSERT_FALSE(first_notify.empty()) << r.out;
    EXPECT_EQ(pool_reply, std::string("error=URL would change the mining mode|") + '\0');
    EXPECT_EQ(node_reply, std::string("ok|") + '\0') << r.out;
    EXPECT_FALSE(second_notify.empty()) << "the block-notification thread moved\n" << r.out;
    EXPECT_NE(second_work.find("height=300"), std::string::npos) << second_work << "\n" << r.out;
    EXPECT_NE(second_newblock.find("height=301"), std::string::npos) << second_newblock << "\n" << r.out;
    EXPECT_TRUE(first_left) << "both connections to the first node were closed";
    EXPECT_NE(r.out.find("XELIS WS: New solo work (height=300,"), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("XELIS WS: New solo work (height=301,"), std::string::npos) << r.out;
    EXPECT_EQ(r.exit_code, 0) << r.out;
}
