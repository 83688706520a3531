// Solo block-notification thread against the fake node: new-block events
// restart the miners outside a dev-fee window and only then; other messages
// restart nothing; a second start starts no second thread.
#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <thread>

#include "devfee.h"
#include "fake_process.h"
#include "options.h"
#include "shell.h"
#include "xelis_node.h"

namespace {
const std::string node_script = std::string(TARVIC_TEST_DIR) + "/fakes/xelis_node.py";

class solo_notify_test : public testing::Test {
protected:
    fake_process node;
    restart_slot flags[3];

    void SetUp() override
    {
        opt_cpu_threads = 3;
        restart_flags = flags;
        ASSERT_TRUE(node.start(node_script, {}));
        int port = fake_port(node);
        ASSERT_GT(port, 0);
        std::string url = "http://127.0.0.1:" + std::to_string(port);
        ASSERT_TRUE(solo_ws_subscribe_start(url.c_str(), "xel:wallet"));
        ASSERT_TRUE(solo_ws_subscribe_start(url.c_str(), "xel:wallet"));    // already running: no second thread
        ASSERT_EQ(node.wait_for("SUBSCRIBE"), "SUBSCRIBE 100 True");
    }

    void TearDown() override
    {
        solo_ws_stop();
        std::lock_guard<std::mutex> guard(devfee_window_lock);
        devfee_window_active = false;
        restart_flags = nullptr;
    }

    void clear_flags()
    {
        for (auto &f : flags)
            f.flag.store(0);
    }

    int raised()
    {
        int n = 0;
        for (auto &f : flags)
            n += f.flag.load();
        return n;
    }

    // Sends a command to the fake and reports how many flags were raised by
    // what it sent within a short while.
    int raised_after(const std::string &cmd)
    {
        clear_flags();
        EXPECT_TRUE(node.command(cmd));
        auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(400);
        while (raised() < 3 && std::chrono::steady_clock::now() < deadline)
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        return raised();
    }
};
}  // namespace

TEST_F(solo_notify_test, new_blocks_restart_every_miner_outside_dev_fee_windows)
{
    EXPECT_EQ(raised(), 3);    // at start, so the miners take fresh work
    EXPECT_EQ(node.count("HANDSHAKE /json_rpc tarvic/solo-ws"), 1);
    EXPECT_EQ(raised_after("newblock"), 3);
    EXPECT_EQ(raised_after("event other_event"), 0);
    EXPECT_EQ(raised_after("ping"), 0);
    {
        std::lock_guard<std::mutex> guard(devfee_window_lock);
        devfee_window_active = true;
    }
    EXPECT_EQ(raised_after("newblock"), 0);
    EXPECT_EQ(node.count("HANDSHAKE"), 1);
}

TEST_F(solo_notify_test, reconnects_after_a_close)
{
    ASSERT_TRUE(node.command("close"));
    EXPECT_EQ(node.wait_for("SUBSCRIBE", 5000), "SUBSCRIBE 100 True");    // again, about a second later
    EXPECT_EQ(raised_after("newblock"), 3);
    solo_ws_stop();
    EXPECT_EQ(solo_ws_running.load(), 0);
}
