// XELIS node client end to end against the fake node on 127.0.0.1: solo work
// published from templates, new blocks, found blocks submitted with their own
// template, the node's answers counted, reconnection after the node restarts.
#include <gtest/gtest.h>

#include <chrono>
#include <cstring>
#include <string>
#include <thread>

#include "fake_process.h"
#include "network_ops.h"
#include "options.h"
#include "run_process.h"
#include "shell.h"
#include "workio.h"
#include "xelis_node.h"

namespace {
const std::string node_script = std::string(TARVIC_TEST_DIR) + "/fakes/xelis_node.py";
constexpr int template_hex = 70000;    // far over any fixed buffer; 64-bit frame lengths both ways

struct owned_work {
    work w{};
};

xelis_ws_status status()
{
    xelis_ws_status s;
    xelis_ws_get_status(&s);
    return s;
}

class xelis_node_test : public testing::Test {
protected:
    fake_process node;
    int port = 0;
    restart_slot flags[2];

    void SetUp() override
    {
        opt_xel = true;
        net_ops = &xelis_solo_ops;
        opt_cpu_threads = 2;
        restart_flags = flags;
        start_node(0);
        ASSERT_TRUE(xelis_ws_init(("http://127.0.0.1:" + std::to_string(port)).c_str(), "xel:wallet"));
        ASSERT_TRUE(xelis_ws_connect(xelis_ws));
        ASSERT_TRUE(xelis_ws_start_receiver());
        ASSERT_TRUE(eventually([] { return xelis_ws_work_ready(); }));
    }

    void TearDown() override
    {
        xelis_ws_disconnect();
        restart_flags = nullptr;
    }

    void start_node(int want_port)
    {
        ASSERT_TRUE(node.start(node_script, {"--port", std::to_string(want_port), "--template-hex",
                                             std::to_string(template_hex)}));
        port = fake_port(node);
        ASSERT_GT(port, 0);
    }

    void clear_flags()
    {
        for (auto &f : flags)
            f.flag.store(0);
    }

    bool flags_raised() { return flags[0].flag.load() && flags[1].flag.load(); }

    int work_height()
    {
        owned_work o;
        return xelis_ws_get_work(&o.w) ? o.w.height : -1;
    }

    // Waits until the client publishes work for the given height.
    bool work_for(int height) { return eventually([&] { return work_height() == height; }); }
};
}  // namespace

TEST_F(xelis_node_test, publishes_solo_work_from_the_template)
{
    EXPECT_EQ(node.wait_for("HANDSHAKE"), "HANDSHAKE /json_rpc tarvic");    // "/json_rpc" added to the bare URL
    EXPECT_EQ(node.wait_for("SUBSCRIBE"), "SUBSCRIBE 100 True");
    EXPECT_EQ(node.wait_for("TEMPLATE_REQ"), "TEMPLATE_REQ 200 xel:wallet height=100");
    EXPECT_NE(node.wait_for("MINER_WORK_REQ"), "");
    owned_work o;
    ASSERT_TRUE(xelis_ws_get_work(&o.w));
    ASSERT_FALSE(o.w.job_id.empty());
    EXPECT_EQ(o.w.job_id.size(), static_cast<size_t>(template_hex));
    EXPECT_EQ(o.w.job_id.substr(0, 16), "0000000000000064");    // height 100 leads the fake's template
    EXPECT_EQ(o.w.height, 100);
    EXPECT_EQ(o.w.targetdiff, 3.0);
    EXPECT_EQ(o.w.miner_work_len, 112u);
    EXPECT_EQ(o.w.nonce_offset, 40u);
    EXPECT_EQ(memcmp(o.w.data, o.w.miner_work, 112), 0);
    EXPECT_EQ(o.w.type, USER);
    EXPECT_TRUE(eventually([&] { return flags_raised(); }));   // raised just after the work is published
    EXPECT_TRUE(published_work_ready.load());
    {
        std::lock_guard<std::mutex> guard(shared_work_lock);
        ASSERT_FALSE(shared_work.job_id.empty());
        EXPECT_EQ(shared_work.job_id, o.w.job_id);
    }
    xelis_ws_status s = status();
    EXPECT_TRUE(s.connected);
    EXPECT_TRUE(s.subscribed);
    EXPECT_STREQ(s.algorithm, "xel/v3");
    EXPECT_EQ(s.topoheight, 1100u);
}

TEST_F(xelis_node_test, new_blocks_republish_and_restart_the_miners)
{
    for (const char *cmd : {"newblock", "newblock_method"}) {
        clear_flags();
        int before = work_height();
        ASSERT_TRUE(node.command(cmd));
        ASSERT_TRUE(work_for(before + 1)) << cmd;
        EXPECT_TRUE(eventually([&] { return flags_raised(); })) << cmd;   // raised just after the work
    }
    // Fragmented replies with a ping inside, dribbled a few bytes at a time.
    ASSERT_TRUE(node.command("fragment on"));
    ASSERT_TRUE(node.command("dribble on"));
    ASSERT_TRUE(node.command("newblock"));
    EXPECT_TRUE(work_for(103));
    EXPECT_EQ(node.wait_for("PONG"), "PONG mid");
}

TEST_F(xelis_node_test, block_goes_out_with_the_template_of_its_work)
{
    owned_work old_work;
    ASSERT_TRUE(xelis_ws_get_work(&old_work.w));
    ASSERT_TRUE(node.command("newblock"));
    ASSERT_TRUE(work_for(101));
    // A block found on the older work still carries the older template.
    old_work.w.nonce = 0x01020304;
    ASSERT_EQ(xelis_ws_submit_block(&old_work.w), submit_result::sent);
    EXPECT_EQ(node.wait_for("SUBMIT"), "SUBMIT ok height=100 nonce=16909060 template_len=70000");
    EXPECT_TRUE(eventually([] { return status().blocks_accepted == 1; }));
    xelis_ws_status s = status();
    EXPECT_EQ(s.blocks_submitted, 1u);
    EXPECT_EQ(s.blocks_failed, 0u);
}

TEST_F(xelis_node_test, only_a_true_answer_counts_as_accepted)
{
    owned_work o;
    ASSERT_TRUE(xelis_ws_get_work(&o.w));
    const char *modes[] = {"false", "null", "error"};
    uint64_t failed = 0;
    testing::internal::CaptureStdout();
    for (const char *mode : modes) {
        ASSERT_TRUE(node.command(std::string("submit_mode ") + mode));
        ASSERT_EQ(xelis_ws_submit_block(&o.w), submit_result::sent);
        EXPECT_EQ(node.wait_for("SUBMIT"), "SUBMIT ok height=100 nonce=0 template_len=70000");
        failed++;
        EXPECT_TRUE(eventually([&] { return status().blocks_failed == failed; })) << mode;
    }
    std::string log = testing::internal::GetCapturedStdout();
    EXPECT_EQ(status().blocks_accepted, 0u);
    // The node's error text reaches the log with its control characters replaced.
    EXPECT_NE(log.find("JSON-RPC error (id="), std::string::npos);
    EXPECT_NE(log.find("rejected?[2J?by node"), std::string::npos) << log;
    EXPECT_EQ(log.find("\x1b[2J"), std::string::npos);
}

TEST_F(xelis_node_test, unsendable_block_is_dropped_not_retried)
{
    owned_work o;
    ASSERT_TRUE(xelis_ws_get_work(&o.w));
    o.w.job_id.clear();
    EXPECT_EQ(xelis_ws_submit_block(&o.w), submit_result::dropped);    // finished with: the work I/O thread moves on
    ASSERT_TRUE(node.command("ping"));
    EXPECT_EQ(node.count("SUBMIT"), 0);
    EXPECT_EQ(status().blocks_submitted, 0u);
}

TEST_F(xelis_node_test, no_work_without_a_positive_difficulty)
{
    ASSERT_TRUE(node.command("diff 0"));
    ASSERT_TRUE(node.command("newblock"));
    ASSERT_NE(node.wait_for("MINER_WORK_REQ 1"), "");
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    EXPECT_EQ(work_height(), 100);
    ASSERT_TRUE(node.command("diff 5.5"));
    ASSERT_TRUE(node.command("newblock"));
    ASSERT_TRUE(work_for(102));
    owned_work o;
    ASSERT_TRUE(xelis_ws_get_work(&o.w));
    EXPECT_EQ(o.w.targetdiff, 5.5);
}

TEST_F(xelis_node_test, reconnects_after_the_node_restarts)
{
    owned_work o;
    ASSERT_TRUE(xelis_ws_get_work(&o.w));
    clear_flags();
    node.stop();
    // Lost connection: no work for the miners, who are told to drop theirs.
    ASSERT_TRUE(eventually([] { return !status().connected; }));
    EXPECT_FALSE(xelis_ws_work_ready());
    // The published work is withdrawn and the miners told just after the status changes.
    EXPECT_TRUE(eventually([&] { return !published_work_ready.load() && flags_raised(); }));
    EXPECT_EQ(xelis_ws_submit_block(&o.w), submit_result::failed);    // no connection: worth a retry later
    start_node(port);
    ASSERT_TRUE(eventually([] { return xelis_ws_work_ready(); }, 10000));
    xelis_ws_status s = status();
    EXPECT_TRUE(s.subscribed);
    EXPECT_GE(s.reconnects, 1u);
    EXPECT_EQ(node.wait_for("SUBSCRIBE"), "SUBSCRIBE 100 True");
    // The block that waited is sendable again on the new connection.
    ASSERT_EQ(xelis_ws_submit_block(&o.w), submit_result::sent);
    EXPECT_NE(node.wait_for("SUBMIT"), "");
    // A close frame from the node is followed by a reconnection too.
    ASSERT_TRUE(node.command("close"));
    EXPECT_EQ(node.wait_for("CLOSE"), "CLOSE 1001");
    EXPECT_TRUE(eventually([] { return status().reconnects >= 2 && xelis_ws_work_ready(); }, 10000));
}

// seturl moves the client to another node, whose templates are not the first
// node's: a block found on the first node's template is never sent to the
// second (which would refuse it and count a rejected block), whether it waited
// across the move for a connection or was found just before the move. It is
// dropped with one line, as a share of an earlier pool connection is. A block
// of the new node goes to it.
TEST_F(xelis_node_test, a_block_of_the_node_left_by_seturl_is_dropped_not_sent_to_the_next)
{
    owned_work found, waiting;
    ASSERT_TRUE(xelis_ws_get_work(&found.w));
    found.w.nonce = 5;
    waiting.w = found.w;
    waiting.w.nonce = 7;
    fake_process next;
    ASSERT_TRUE(next.start(node_script, {"--height", "300"}));
    int next_port = fake_port(next);
    ASSERT_GT(next_port, 0);

    node.stop();
    ASSERT_TRUE(eventually([] { return !status().connected; }));
    EXPECT_EQ(net_ops->submit(&waiting.w, false), submit_result::failed);   // waits for its node to come back
    EXPECT_FALSE(net_ops->share_connection_gone(&waiting.w));
    const uint32_t rejected = rejected_count.load();
    testing::internal::CaptureStdout();
    ASSERT_TRUE(xelis_ws_move(("http://127.0.0.1:" + std::to_string(next_port)).c_str()));
    EXPECT_TRUE(net_ops->share_connection_gone(&waiting.w));   // the work I/O thread lets it go at once
    ASSERT_TRUE(work_for(300));
    EXPECT_EQ(net_ops->submit(&waiting.w, true), submit_result::dropped);
    EXPECT_EQ(net_ops->submit(&found.w, false), submit_result::dropped);
    owned_work fresh;
    ASSERT_TRUE(xelis_ws_get_work(&fresh.w));
    EXPECT_FALSE(net_ops->share_connection_gone(&fresh.w));
    EXPECT_EQ(net_ops->submit(&fresh.w, false), submit_result::sent);
    EXPECT_EQ(next.wait_for("SUBMIT"), "SUBMIT ok height=300 nonce=0 template_len=300");   // the only one it gets
    EXPECT_TRUE(eventually([] { return status().blocks_accepted == 1; }));
    std::string log = testing::internal::GetCapturedStdout();
    EXPECT_EQ(next.count("SUBMIT"), 1);
    EXPECT_EQ(status().blocks_failed, 0u);
    EXPECT_EQ(rejected_count.load(), rejected);
    const std::string dropped = "Block dropped: it was found on a template of a node this miner has left (height 100)";
    size_t first = log.find(dropped);
    EXPECT_NE(first, std::string::npos) << log;
    EXPECT_NE(log.find(dropped, first + 1), std::string::npos) << log;
}

TEST(xelis_ws_normalize_url, adds_the_scheme_and_json_rpc_path)
{
    struct { const char *in, *out; } cases[] = {
        {"http://127.0.0.1:8080", "ws://127.0.0.1:8080/json_rpc"},
        {"http://127.0.0.1:8080/", "ws://127.0.0.1:8080/json_rpc"},
        {"https://node/json_rpc", "wss://node/json_rpc"},
        {"node:8080", "ws://node:8080/json_rpc"},
        {"ws://node:8080", "ws://node:8080/json_rpc"},
        {"wss://node:443/custom", "wss://node:443/custom"},
        {"ws://node:8080?x=1", "ws://node:8080/json_rpc?x=1"},
    };
    for (auto &c : cases) {
        char *got = xelis_ws_normalize_url(c.in);
        ASSERT_NE(got, nullptr) << c.in;
        EXPECT_STREQ(got, c.out) << c.in;
        free(got);
    }
    EXPECT_EQ(xelis_ws_normalize_url(""), nullptr);
    EXPECT_EQ(xelis_ws_normalize_url(nullptr), nullptr);
}
