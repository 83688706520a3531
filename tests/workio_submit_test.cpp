// Share submission against fake pools on 127.0.0.1: the exact "mining.submit"
// lines of both dialects, whole however long their fields; a share sent only
// on the connection its job came from; the one-share-per-job filter per
// connection; replies counted only for submits that were sent; and the XELIS
// rule that no work is built before the pool has set a difficulty.
#include <gtest/gtest.h>

#include <cstring>
#include <jansson.h>
#include <iostream>
#include <string>
#include <sys/socket.h>
#include <vector>

#include "devfee.h"
#include "fakes/pool_fixture.h"
#include "handles.h"
#include "hex.h"
#include "network_ops.h"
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

// A share found on the context's current job.
work built_share(stratum_ctx *ctx, uint64_t nonce)
{
    work w{};
    {
        std::lock_guard<std::mutex> g(shared_work_lock);
        build_work_from_job(ctx, &w);
    }
    w.type = ctx == devfee_ctx ? DEVFEE : USER;
    w.nonce = nonce;
    return w;
}

// What was logged so far; capturing goes on.
std::string captured()
{
    std::string out = testing::internal::GetCapturedStdout();
    testing::internal::CaptureStdout();
    return out;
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
        net_ops = &hoohash_pool_ops;
        opt_algo = ALGO_HOOHASHV110;
        opt_devfee_mode = false;   // nonce split: the connection follows the share's type
        opt_allow_double_solve = false;
        opt_timeout = 10;
        opt_debug = false;
        submitted_jobs_reset();
        snprintf(stratum.name, sizeof stratum.name, "User");   // as the start-up names them
        snprintf(devfee_ctx->name, sizeof devfee_ctx->name, "DevFee");
        testing::internal::CaptureStdout();
    }
    void TearDown() override
    {
        log = testing::internal::GetCapturedStdout();
        if (HasFailure())
            std::cout << log;
        stratum_close_connection(&stratum);
        stratum_close_connection(devfee_ctx);
    }
    std::string log;
};
}  // namespace

// After a lost connection (the pool gives its job again on the next one) or a
// flip to a backup (which happens to use the same job id), the job of the new
// connection is another job (a XELIS pool hands out a new extranonce with
// it): no share of the old connection's job is sent on the new one.
TEST_F(workio_submit_test, a_share_is_never_sent_on_a_later_connection)
{
    for (bool flip : {false, true}) {
        fake_pool first, backup;
        ASSERT_TRUE(first.start("hoosat", hoo_script("jobA"), false, 2));
        ASSERT_TRUE(backup.start("hoosat", hoo_script("jobA"), false));
        ASSERT_TRUE(connect_and_read(&stratum, first.url, "hoosattest:qq.w1", 2));
        work old_share = built_share(&stratum, 1);
        stratum_close_connection(&stratum);
        fake_pool &next = flip ? backup : first;
        ASSERT_TRUE(connect_and_read(&stratum, next.url, "hoosattest:qq.w1", 2));
        work new_share = built_share(&stratum, 2);

        EXPECT_EQ(submit_upstream_work(&old_share, false), submit_result::dropped) << flip;
        EXPECT_EQ(submit_upstream_work(&new_share, false), submit_result::sent) << flip;
        stratum_close_connection(&stratum);
        EXPECT_TRUE(submits(first).empty()) << flip;   // the first connection's lines
        std::vector<std::string> got = submits(next);
        ASSERT_EQ(got.size(), 1u) << flip;
        EXPECT_NE(got[0].find(R"("jobA","0000000000000002")"), std::string::npos) << got[0];
        EXPECT_NE(captured().find("Share dropped: job jobA was found on an earlier connection to the User pool"),
                  std::string::npos) << flip;
    }
}

// A share whose send failed is tried again on its own connection only while
// its job is still the current one there.
TEST_F(workio_submit_test, a_waiting_share_whose_job_moved_on_is_not_resent)
{
    fake_pool pool;
    std::vector<std::string> script = hoo_script("jobA");
    script.push_back("SLEEP 200");
    script.push_back(hoo_notify("jobB"));
    ASSERT_TRUE(pool.start("hoosat", script, false));
    ASSERT_TRUE(connect_and_read(&stratum, pool.url, "hoosattest:qq.w1", 2));
    work share = built_share(&stratum, 1);
    shutdown(stratum.sock, SHUT_WR);   // every send fails; the connection stays
    EXPECT_EQ(submit_upstream_work(&share, false), submit_result::failed);
    EXPECT_EQ(submit_upstream_work(&share, true), submit_result::failed) << "jobA is still current";

    std::string line;
    ASSERT_TRUE(stratum_recv_line(&stratum, &line) && dispatch_stratum_method(&stratum, line.c_str()));   // jobB
    EXPECT_EQ(submit_upstream_work(&share, true), submit_result::dropped);
    EXPECT_NE(captured().find("Not resending share: job jobA is no longer current on this pool"), std::string::npos);
}

TEST_F(workio_submit_test, user_and_devfee_shares_of_one_job_id_do_not_block_each_other)
{
    fake_pool user_pool, fee_pool;
    ASSERT_TRUE(user_pool.start("hoosat", hoo_script("same"), false));
    ASSERT_TRUE(fee_pool.start("hoosat", hoo_script("same"), false));
    ASSERT_TRUE(connect_and_read(&stratum, user_pool.url, "hoosattest:qq.w1", 2));
    ASSERT_TRUE(connect_and_read(devfee_ctx, fee_pool.url, "hoosattest:fee", 2));

    work user_share = built_share(&stratum, 1), fee_share = built_share(devfee_ctx, 2);
    EXPECT_EQ(submit_upstream_work(&user_share, false), submit_result::sent);
    EXPECT_EQ(submit_upstream_work(&fee_share, false), submit_result::sent);
    work again = built_share(devfee_ctx, 3);
    EXPECT_EQ(submit_upstream_work(&again, false), submit_result::dropped);
    stratum_close_connection(&stratum);
    stratum_close_connection(devfee_ctx);
    EXPECT_EQ(submits(user_pool).size(), 1u);
    EXPECT_EQ(submits(fee_pool).size(), 1u);
}

// Switch mode: a share of a job no longer among the pool's recent ones is
// dropped; a user share found before a dev-fee period began still goes to the
// user's pool, which its job came from.
TEST_F(workio_submit_test, switch_mode_drops_stale_jobs_and_keeps_each_share_on_its_own_pool)
{
    opt_devfee_mode = true;
    opt_stale_limit = 1;
    fake_pool pool;
    ASSERT_TRUE(pool.start("hoosat", hoo_script("fresh"), false));
    ASSERT_TRUE(connect_and_read(&stratum, pool.url, "hoosattest:qq.w1", 2));
    {
        std::lock_guard<std::mutex> g(shared_work_lock);
        recent_job_push(&stratum, "older");
    }
    work good = built_share(&stratum, 1);   // pushes "fresh"
    EXPECT_STREQ(good.hoo_job_id, "fresh");
    EXPECT_EQ(good.hoo_header_len, 40u);
    work stale = good;
    snprintf(stale.hoo_job_id, sizeof stale.hoo_job_id, "older");
    EXPECT_EQ(submit_upstream_work(&stale, false), submit_result::dropped);
    devfee_active.store(true);
    EXPECT_EQ(submit_upstream_work(&good, false), submit_result::sent);
    devfee_active.store(false);
    stratum_close_connection(&stratum);
    std::vector<std::string> got = submits(pool);
    ASSERT_EQ(got.size(), 1u);
    EXPECT_NE(got[0].find(R"("fresh")"), std::string::npos);
    EXPECT_NE(captured().find("Not submitting stale share: job older not in recent 1 IDs for this pool"),
              std::string::npos);
    opt_stale_limit = 10;
}

TEST_F(workio_submit_test, xelis_jobs_wait_for_a_difficulty_and_submit_in_the_xelis_form)
{
    opt_hoo = false;
    opt_xel = true;
    opt_algo = ALGO_XELISV3;
    net_ops = &xelis_pool_ops;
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
    EXPECT_TRUE(w.job_id.empty()) << "no work before the pool's difficulty";

    std::string line;
    for (int i = 0; i < 2; i++)
        ASSERT_TRUE(stratum_recv_line(&stratum, &line) && dispatch_stratum_method(&stratum, line.c_str()));
    {
        std::lock_guard<std::mutex> g(shared_work_lock);
        build_work_from_job(&stratum, &w);
    }
    ASSERT_FALSE(w.job_id.empty());
    EXPECT_EQ(w.job_id, "jobX");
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

    w.nonce = 1;
    EXPECT_EQ(submit_upstream_work(&w, false), submit_result::sent);
    w.type = DEVFEE;   // a dev-fee share never goes to the user's pool
    EXPECT_EQ(submit_upstream_work(&w, false), submit_result::dropped);
    stratum_close_connection(&stratum);
    std::vector<std::string> got = submits(pool);
    EXPECT_EQ(got, (std::vector<std::string>{
        R"({"id":4,"method":"mining.submit","params":["rig7","jobX","0100000000000000"]})"}));
}

// Only an answer to a submit sent on the connection counts: an id-4 reply in
// place of the authorize answer, or one that arrives before any submit, is no
// share. The real answer to a real submit is.
TEST_F(workio_submit_test, a_reply_counts_only_for_a_submit_sent_on_its_connection)
{
    const std::string forged = R"(SEND {"id":4,"result":true,"error":null})";
    fake_pool pool;
    ASSERT_TRUE(pool.start("hoosat", {"SUBSCRIBE", "READ", forged, forged, hoo_difficulty, hoo_notify("jobA"), "READ",
                                      forged}, false));
    const uint32_t accepted = accepted_count.load(), rejected = rejected_count.load();
    ASSERT_TRUE(stratum_open_connection(&stratum, pool.url.c_str()));
    ASSERT_TRUE(stratum_subscribe(&stratum, "hoosattest:qq.w1"));
    ASSERT_TRUE(stratum_login(&stratum, "hoosattest:qq.w1", "x")) << "silence on the login is consent";
    std::string line;
    for (int i = 0; i < 3; i++) {   // a forged reply, the difficulty, the job
        ASSERT_TRUE(stratum_recv_line(&stratum, &line)) << i;
        if (!dispatch_stratum_method(&stratum, line.c_str()))
            handle_stratum_reply(&stratum, line.c_str());
    }
    EXPECT_EQ(accepted_count.load(), accepted) << "nothing was submitted yet";

    work share = built_share(&stratum, 7);
    ASSERT_EQ(submit_upstream_work(&share, false), submit_result::sent);
    ASSERT_TRUE(stratum_recv_line(&stratum, &line));
    EXPECT_FALSE(dispatch_stratum_method(&stratum, line.c_str()));
    handle_stratum_reply(&stratum, line.c_str());
    EXPECT_EQ(accepted_count.load(), accepted + 1);
    EXPECT_EQ(rejected_count.load(), rejected);
}

// Submit lines carry the worker and job id whole, however long their escaped
// text: a cut line would be no JSON at all.
TEST_F(workio_submit_test, submit_lines_are_whole_json_whatever_the_worker_and_job_id)
{
    const std::string quotes(127, '"');
    const std::string controls(64, '\x01');
    const std::string long_job(xelis_job_id_max, 'j');
    struct line_case {
        const char *name;
        bool xelis;
        std::string worker, job;
    } cases[] = {
        {"hoosat", false, quotes, std::string(hoo_job_id_max, 'h')},
        {"xelis", true, controls, long_job},
    };
    for (const line_case &c : cases) {
        opt_hoo = !c.xelis;
        opt_xel = c.xelis;
        net_ops = c.xelis ? &xelis_pool_ops : &hoohash_pool_ops;
        opt_algo = c.xelis ? ALGO_XELISV3 : ALGO_HOOHASHV110;
        const std::string notify = c.xelis ? R"(SEND {"id":null,"method":"mining.notify","params":[")" + c.job +
                                                 R"(","18c3b2a1f00",")" + std::string(64, 'a') + R"(","xel/v3",true]})"
                                           : hoo_notify(c.job.c_str());
        const std::string diff = c.xelis ? R"(SEND {"id":null,"method":"mining.set_difficulty","params":[5]})"
                                         : hoo_difficulty;
        fake_pool pool;
        ASSERT_TRUE(pool.start(c.xelis ? "xelis" : "hoosat", {"SUBSCRIBE", "AUTHORIZE", diff, notify}, false));
        const std::string user = c.xelis ? "xel:wallet." + c.worker : c.worker;
        ASSERT_TRUE(connect_and_read(&stratum, pool.url, user.c_str(), 2)) << c.name;
        work share = built_share(&stratum, 9);
        snprintf(share.worker, sizeof share.worker, "%s", c.worker.c_str());
        EXPECT_EQ(submit_upstream_work(&share, false), submit_result::sent) << c.name;
        stratum_close_connection(&stratum);
        std::vector<std::string> got = submits(pool);
        ASSERT_EQ(got.size(), 1u) << c.name;
        json_error_t err;
        json_ptr doc(json_loads(got[0].c_str(), 0, &err));
        ASSERT_TRUE(doc) << c.name << ": " << got[0];
        json_t *params = json_object_get(doc.get(), "params");
        EXPECT_EQ(json_string_value(json_array_get(params, 0)), c.worker) << c.name;
        EXPECT_EQ(json_string_value(json_array_get(params, 1)), c.job) << c.name;
    }
}

// Shares sent on a connection that closes before the pool answered them are
// told in the log, once per closed connection.
TEST_F(workio_submit_test, shares_left_unanswered_are_logged_when_the_connection_closes)
{
    opt_allow_double_solve = true;
    fake_pool pool;
    ASSERT_TRUE(pool.start("hoosat", {"SUBSCRIBE", "AUTHORIZE", hoo_difficulty, hoo_notify("jobA"), "READ", "READ",
                                      "SLEEP 3000"}, false));
    ASSERT_TRUE(connect_and_read(&stratum, pool.url, "hoosattest:qq.w1", 2));
    for (uint64_t nonce : {1, 2}) {
        work share = built_share(&stratum, nonce);
        EXPECT_EQ(submit_upstream_work(&share, false), submit_result::sent);
    }
    stratum_close_connection(&stratum);
    stratum_close_connection(&stratum);
    std::string out = captured();
    EXPECT_EQ(out.find("[User] 2 shares sent got no answer before the connection closed"),
              out.rfind("[User] 2 shares sent got no answer before the connection closed")) << out;
    EXPECT_NE(out.find("[User] 2 shares sent got no answer before the connection closed"), std::string::npos) << out;
}
