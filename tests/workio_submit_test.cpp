// Share submission against fake pools on 127.0.0.1: the exact "mining.submit"
// lines of both dialects, a share kept across a broken socket while its job
// is current, the one-share-per-job filter per connection, and the XELIS
// rule that no work is built before the pool has set a difficulty.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "devfee.h"
#include "fakes/pool_fixture.h"
#include "hex.h"
#include "options.h"
#include "shell.h"
#include "stratum.h"
#include "work.h"
#include "workio.h"

namespace {
const char *hoo_difficulty = R"(SEND {"id":null,"method":"mining.set_difficulty","params":[1]})";

std::string hoo_notify(const char *job)
{
    return std::string(R"(SEND {"id":null,"method":"mining.notify","params":[")") + job + R"(",[1,2,3,4],5]})";
}

std::vector<std::string> hoo_script(const char *job)
{
    return {"SUBSCRIBE", "AUTHORIZE", hoo_difficulty, hoo_notify(job)};
}

// Connects ctx and reads lines until `lines` of them were dispatched.
bool connect_and_read(stratum_ctx *ctx, const std::string &url, const char *user, int lines)
{
    if (!stratum_open_connection(ctx, url.c_str()) || !stratum_subscribe(ctx, user) || !stratum_login(ctx, user, "x"))
        return false;
    std::string line;
    for (int i = 0; i < lines; i++)
        if (!stratum_recv_line(ctx, &line) || !dispatch_stratum_method(ctx, line.c_str()))
            return false;
    return true;
}

work hoo_share(const char *job, int type)
{
    work w{};
    snprintf(w.hoo_job_id, sizeof w.hoo_job_id, "%s", job);
    snprintf(w.worker, sizeof w.worker, "hoosattest:qq.w1");
    w.hoo_nonce = 1;
    for (int i = 0; i < 32; i++)
        w.pow_hash[i] = static_cast<uint8_t>(i);
    w.type = type;
    return w;
}

std::vector<std::string> submits(fake_pool &pool)
{
    std::vector<std::string> out;
    for (const std::string &l : pool.peer.received_until("EOF"))
        if (l.find("mining.submit") != std::string::npos)
            out.push_back(l);
    return out;
}

class workio_submit_test : public testing::Test {
protected:
    void SetUp() override
    {
        opt_hoo = true;
        opt_xel = false;
        opt_algo = ALGO_HOOHASHV110;
        opt_devfee_mode = false;   // nonce split: the connection follows the share's type
        opt_allow_double_solve = false;
        opt_timeout = 10;
        opt_debug = false;
        submitted_jobs_reset();
        testing::internal::CaptureStdout();
    }
    void TearDown() override
    {
        log = testing::internal::GetCapturedStdout();
        stratum_close_connection(&stratum);
        stratum_close_connection(devfee_ctx);
    }
    std::string log;
};
}  // namespace

TEST_F(workio_submit_test, a_share_survives_a_broken_socket_while_its_job_is_current)
{
    fake_pool pool;
    ASSERT_TRUE(pool.start("hoosat", hoo_script("jobA"), false, 2));
    ASSERT_TRUE(connect_and_read(&stratum, pool.url, "hoosattest:qq.w1", 2));
    work share = hoo_share("jobA", USER);

    stratum_drop_transport(&stratum);   // the socket broke under the share
    EXPECT_FALSE(submit_upstream_work(nullptr, &share));
    EXPECT_FALSE(submit_upstream_work(nullptr, &share)) << "still no connection: try again later";

    stratum_close_connection(&stratum);
    ASSERT_TRUE(connect_and_read(&stratum, pool.url, "hoosattest:qq.w1", 2));   // the pool gives jobA again
    EXPECT_TRUE(submit_upstream_work(nullptr, &share));
    work second = hoo_share("jobA", USER);
    EXPECT_TRUE(submit_upstream_work(nullptr, &second)) << "a second share of the job is dropped";
    stratum_close_connection(&stratum);

    std::vector<std::string> got = submits(pool);   // the first connection's lines
    EXPECT_TRUE(got.empty());
    got = submits(pool);
    EXPECT_EQ(got, (std::vector<std::string>{
        R"({"id":4,"method":"mining.submit","params":["hoosattest:qq.w1","jobA","0000000000000001",)"
        R"("000102030405060708090a0b0c0d0e0f101112131415161718191a1b1c1d1e1f"]})"}));
    EXPECT_DOUBLE_EQ(share.sharediff, 4294901760.0 / 0x1f1e1d1c1b1a1918ULL);
}

TEST_F(workio_submit_test, a_share_whose_job_moved_on_is_not_resent)
{
    fake_pool first, second;
    ASSERT_TRUE(first.start("hoosat", hoo_script("jobA"), false));
    ASSERT_TRUE(second.start("hoosat", hoo_script("jobB"), false));
    ASSERT_TRUE(connect_and_read(&stratum, first.url, "hoosattest:qq.w1", 2));
    work share = hoo_share("jobA", USER);
    stratum_drop_transport(&stratum);
    EXPECT_FALSE(submit_upstream_work(nullptr, &share));

    stratum_close_connection(&stratum);
    ASSERT_TRUE(connect_and_read(&stratum, second.url, "hoosattest:qq.w1", 2));
    EXPECT_TRUE(submit_upstream_work(nullptr, &share));
    stratum_close_connection(&stratum);
    EXPECT_TRUE(submits(second).empty());
    std::string out = testing::internal::GetCapturedStdout();
    testing::internal::CaptureStdout();
    EXPECT_NE(out.find("Not resending share: job jobA is no longer current on this pool"), std::string::npos) << out;
}

TEST_F(workio_submit_test, user_and_devfee_shares_of_one_job_id_do_not_block_each_other)
{
    fake_pool user_pool, fee_pool;
    ASSERT_TRUE(user_pool.start("hoosat", hoo_script("same"), false));
    ASSERT_TRUE(fee_pool.start("hoosat", hoo_script("same"), false));
    ASSERT_TRUE(connect_and_read(&stratum, user_pool.url, "hoosattest:qq.w1", 2));
    ASSERT_TRUE(connect_and_read(devfee_ctx, fee_pool.url, "hoosattest:fee", 2));

    work user_share = hoo_share("same", USER), fee_share = hoo_share("same", DEVFEE);
    EXPECT_TRUE(submit_upstream_work(nullptr, &user_share));
    EXPECT_TRUE(submit_upstream_work(nullptr, &fee_share));
    work again = hoo_share("same", DEVFEE);
    EXPECT_TRUE(submit_upstream_work(nullptr, &again));
    stratum_close_connection(&stratum);
    stratum_close_connection(devfee_ctx);
    EXPECT_EQ(submits(user_pool).size(), 1u);
    EXPECT_EQ(submits(fee_pool).size(), 1u);
}

TEST_F(workio_submit_test, switch_mode_drops_the_other_side_and_stale_jobs)
{
    opt_devfee_mode = true;
    opt_stale_limit = 1;
    fake_pool pool;
    ASSERT_TRUE(pool.start("hoosat", hoo_script("fresh"), false));
    ASSERT_TRUE(connect_and_read(&stratum, pool.url, "hoosattest:qq.w1", 2));
    work built{};
    {
        std::lock_guard<std::mutex> g(shared_work_lock);
        recent_job_push(&stratum, "older");
        build_work_from_job(&stratum, &built);   // pushes "fresh"
    }
    EXPECT_STREQ(built.hoo_job_id, "fresh");
    EXPECT_EQ(built.hoo_header_len, 40u);
    work stale = hoo_share("older", USER), fee = hoo_share("fresh", DEVFEE), good = hoo_share("fresh", USER);
    EXPECT_TRUE(submit_upstream_work(nullptr, &stale));
    EXPECT_TRUE(submit_upstream_work(nullptr, &fee));
    EXPECT_TRUE(submit_upstream_work(nullptr, &good));
    stratum_close_connection(&stratum);
    std::vector<std::string> got = submits(pool);
    ASSERT_EQ(got.size(), 1u);
    EXPECT_NE(got[0].find(R"("fresh")"), std::string::npos);
    std::string out = testing::internal::GetCapturedStdout();
    testing::internal::CaptureStdout();
    EXPECT_NE(out.find("Not submitting stale share: job older not in recent 1 IDs for this pool"), std::string::npos);
    EXPECT_NE(out.find("dropping share work has type DEVFEE."), std::string::npos);
    opt_stale_limit = 10;
    work_release(&built);
}

TEST_F(workio_submit_test, xelis_jobs_wait_for_a_difficulty_and_submit_in_the_xelis_form)
{
    opt_hoo = false;
    opt_xel = true;
    opt_algo = ALGO_XELISV3;
    const std::string header(64, 'a');
    auto notify = [&](const char *job) {
        return std::string(R"(SEND {"id":null,"method":"mining.notify","params":[")") + job + R"(","18c3b2a1f00",")" +
               header + R"(","xel/v3",true]})";
    };
    fake_pool pool;
    ASSERT_TRUE(pool.start("xelis", {"SUBSCRIBE", "AUTHORIZE", notify("early"),
                                     R"(SEND {"id":null,"method":"mining.set_difficulty","params":[5000]})",
                                     notify("jobX")}, false));
    ASSERT_TRUE(connect_and_read(&stratum, pool.url, "xel:wallet.rig7", 1));
    work w{};
    {
        std::lock_guard<std::mutex> g(shared_work_lock);
        build_work_from_job(&stratum, &w);
    }
    EXPECT_EQ(w.job_id, nullptr) << "no work before the pool's difficulty";

    std::string line;
    for (int i = 0; i < 2; i++)
        ASSERT_TRUE(stratum_recv_line(&stratum, &line) && dispatch_stratum_method(&stratum, line.c_str()));
    {
        std::lock_guard<std::mutex> g(shared_work_lock);
        build_work_from_job(&stratum, &w);
    }
    ASSERT_NE(w.job_id, nullptr);
    EXPECT_STREQ(w.job_id, "jobX");
    EXPECT_EQ(w.type, USER);
    EXPECT_DOUBLE_EQ(w.targetdiff, 5000);
    uint8_t expect[32];
    xelis_diff_to_target(expect, 5000);
    EXPECT_EQ(memcmp(w.target, expect, 32), 0);
    uint8_t mw[112] = {};
    memset(mw, 0xaa, 32);
    const uint8_t ts[8] = {0x00, 0x00, 0x01, 0x8c, 0x3b, 0x2a, 0x1f, 0x00};   // "00000018c3b2a1f00", text order
    memcpy(mw + 32, ts, 8);
    memset(mw + 48, 0x11, 32);
    memset(mw + 80, 0x22, 32);
    EXPECT_EQ(memcmp(w.miner_work, mw, 112), 0);

    w.xelis_nonce = 1;
    EXPECT_TRUE(submit_upstream_work(nullptr, &w));
    w.type = DEVFEE;   // found on dev-fee work while the user side is mined
    EXPECT_TRUE(submit_upstream_work(nullptr, &w));
    stratum_close_connection(&stratum);
    std::vector<std::string> got = submits(pool);
    EXPECT_EQ(got, (std::vector<std::string>{
        R"({"id":4,"method":"mining.submit","params":["rig7","jobX","0100000000000000"]})"}));
    work_release(&w);
}
