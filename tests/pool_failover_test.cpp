// Share results and pool fail-over in-process: which replies count (only
// answers to submits sent on their connection), on which side, when a run of rejects moves the user's pool, and the user stratum
// thread following a dying primary to its backup and returning once the
// primary answers again.
#include <gtest/gtest.h>

#include <chrono>
#include <cstring>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "api.h"
#include "devfee.h"
#include "fakes/pool_fixture.h"
#include "network_ops.h"
#include "options.h"
#include "options_reset.h"
#include "shell.h"
#include "stratum.h"
#include "thread_info.h"
#include "workio.h"

namespace {
struct counts {
    uint32_t accepted, rejected, run;
    uint64_t fee, user;
    bool operator==(const counts &o) const
    {
        return accepted == o.accepted && rejected == o.rejected && run == o.run && fee == o.fee && user == o.user;
    }
};

counts now_counts()
{
    return {accepted_count.load(), rejected_count.load(), consecutive_rejects.load(), devfee_shares,
            devfee_user_shares};
}

counts delta(const counts &a, const counts &b)
{
    return {b.accepted - a.accepted, b.rejected - a.rejected, b.run, b.fee - a.fee, b.user - a.user};
}

// As if n submits had been sent on the context's connection: replies count
// only while a sent submit waits for one.
void submits_waiting(stratum_ctx *ctx, uint32_t n)
{
    std::lock_guard<std::mutex> g(ctx->socket_lock);
    ctx->submits_pending = n;
}

void use_backups(const std::vector<std::string> &urls)
{
    for (const std::string &u : urls)
        add_backup_url(u.c_str());
}

class pool_results_test : public testing::Test {
protected:
    void SetUp() override
    {
        reset_options();
        opt_hoo = true;
        net_ops = &hoohash_pool_ops;
        opt_algo = ALGO_HOOHASHV110;
        set_rpc_url("stratum+tcp://127.0.0.1:1");
        failover_reset();
        consecutive_rejects.store(0);
        testing::internal::CaptureStdout();
    }
    void TearDown() override { log = testing::internal::GetCapturedStdout(); }
    std::string log;
};
}  // namespace

TEST_F(pool_results_test, replies_count_on_the_side_of_their_connection)
{
    struct reply_case {
        const char *name;
        bool devfee;
        const char *line;
        counts expect;   // accepted, rejected, run after, dev-fee shares, user shares
    } cases[] = {
        {"user accept", false, R"({"id":5,"result":true,"error":null})", {1, 0, 0, 0, 1}},
        {"user reject", false, R"({"id":5,"result":null,"error":[21,"Job not found",null]})", {0, 1, 1, 0, 1}},
        {"user reject, object", false, R"({"id":4,"result":false,"error":{"code":23,"message":"Low difficulty"}})",
         {0, 1, 2, 0, 1}},
        {"authorize reply", false, R"({"id":2,"result":true,"error":null})", {0, 0, 2, 0, 0}},
        {"devfee accept", true, R"({"id":4,"result":true,"error":null})", {0, 0, 2, 1, 0}},
        {"devfee reject", true, R"({"id":4,"result":false,"error":{"code":23,"message":"Low difficulty"}})",
         {0, 0, 2, 1, 0}},
        {"devfee keep-alive", true, R"({"id":100,"result":true,"error":null})", {0, 0, 2, 0, 0}},
        {"keep-alive error", true, R"({"id":101,"result":null,"error":[20,"unknown",null]})", {0, 0, 2, 0, 0}},
        {"not json", false, "{nope", {0, 0, 2, 0, 0}},
        {"user accept ends the run", false, R"({"id":4,"result":true,"error":null})", {1, 0, 0, 0, 1}},
    };
    for (const reply_case &c : cases) {
        counts before = now_counts();
        submits_waiting(c.devfee ? devfee_ctx : &stratum, 1);
        handle_stratum_reply(c.devfee ? devfee_ctx : &stratum, c.line);
        EXPECT_EQ(delta(before, now_counts()), c.expect) << c.name;
    }
    // With no submit waiting, no reply is a share result.
    counts before = now_counts();
    submits_waiting(&stratum, 0);
    handle_stratum_reply(&stratum, R"({"id":4,"result":true,"error":null})");
    handle_stratum_reply(&stratum, R"({"id":4,"result":null,"error":[21,"Job not found",null]})");
    EXPECT_EQ(delta(before, now_counts()), (counts{0, 0, 0, 0, 0}));
    EXPECT_EQ(current_rpc_url(), "stratum+tcp://127.0.0.1:1") << "no flip without backups";
}

TEST_F(pool_results_test, a_run_of_user_rejects_flips_to_the_backup_at_rejection_three)
{
    use_backups({"stratum+tcp://127.0.0.1:2", "stratum+tcp://127.0.0.1:3"});
    const char *bad_hash = R"({"id":4,"result":null,"error":[23,"Incorrect proof of work hash",null]})";
    const char *stale = R"({"id":4,"result":null,"error":[21,"Stale share",null]})";
    submits_waiting(&stratum, 100);
    submits_waiting(devfee_ctx, 100);
    for (int i = 0; i < 4; i++)
        handle_stratum_reply(&stratum, bad_hash);
    for (int i = 0; i < 5; i++)
        handle_stratum_reply(devfee_ctx, stale);
    EXPECT_FALSE(stratum_url_changed.load()) << "bad hashes and dev-fee rejects never move the user's pool";

    handle_stratum_reply(&stratum, stale);
    handle_stratum_reply(&stratum, stale);
    EXPECT_FALSE(stratum_url_changed.load());
    handle_stratum_reply(&stratum, stale);
    EXPECT_TRUE(stratum_url_changed.load());
    EXPECT_EQ(current_rpc_url(), "stratum+tcp://127.0.0.1:2");
    EXPECT_TRUE(on_backup_stratum.load());

    stratum_url_changed.store(false);
    handle_stratum_reply(&stratum, stale);   // inside the cooldown
    EXPECT_FALSE(stratum_url_changed.load());
    std::string out = testing::internal::GetCapturedStdout();
    testing::internal::CaptureStdout();
    EXPECT_NE(out.find("Flipped stratum URL to stratum+tcp://127.0.0.1:2 (submission errors) [backup 1/2]"),
              std::string::npos) << out;
    EXPECT_NE(out.find("Stratum Flip ignored: cooldown active (20s left)"), std::string::npos) << out;
}

// A flip (the user stratum, work I/O or dev-fee thread) and the API's seturl
// (the API thread) replace the pool URL at the same time: each frees the text
// the other may be reading, so both read and replace it under url_lock.
TEST_F(pool_results_test, a_flip_and_the_apis_seturl_replace_the_pool_url_side_by_side)
{
    use_backups({"stratum+tcp://127.0.0.1:2", "stratum+tcp://127.0.0.1:3"});
    opt_api_remote = 1;
    have_stratum = true;
    constexpr int rounds = 100;
    std::thread flips([] {
        for (int i = 0; i < rounds; i++) {
            failover_reset();   // no cooldown: every round flips
            flip_stratum_url("test");
            (void)current_rpc_url();   // as the user stratum thread follows it
        }
    });
    std::vector<std::string> replies;
    auto reply = std::make_unique<char[]>(api_reply_bytes);
    for (int i = 0; i < rounds; i++) {
        std::string line = "seturl|stratum+tcp://127.0.0.1:" + std::to_string(4000 + i % 2) + "\n";
        bool quit = false;
        replies.push_back(api_answer(api_parse_request(line.data(), line.size()), "127.0.0.1", reply.get(), &quit));
    }
    flips.join();
    for (const std::string &r : replies)
        EXPECT_EQ(r, std::string("ok|") + '\0');
    const std::string url = current_rpc_url();
    EXPECT_TRUE(url == "stratum+tcp://127.0.0.1:2" || url == "stratum+tcp://127.0.0.1:3" ||
                url == "stratum+tcp://127.0.0.1:4000" || url == "stratum+tcp://127.0.0.1:4001")
        << url;
}

// A primary that takes the connection and never answers the TLS handshake:
// the probe runs inside the user stratum thread's wait for the backup's next
// line, so it gives up within a few seconds, not after --timeout.
TEST_F(pool_results_test, the_probe_of_a_stalled_primary_gives_up_within_seconds)
{
    fake_pool stalled;
    ASSERT_TRUE(stalled.start("hoosat", {"SLEEP 30000", "CLOSE"}, false));
    const std::string primary = "stratum+tcps://127.0.0.1:" + std::to_string(stalled.peer.port);
    set_rpc_url(primary.c_str());
    set_text_option(&primary_url, primary.c_str());
    use_backups({"stratum+tcp://127.0.0.1:2"});
    opt_timeout = 20;
    flip_stratum_url("interrupted");
    ASSERT_TRUE(on_backup_stratum.load());
    primary_probe_interval = 0;
    auto start = std::chrono::steady_clock::now();
    probe_primary_stratum();
    auto took = std::chrono::steady_clock::now() - start;
    primary_probe_interval = 300;
    EXPECT_LT(took, std::chrono::seconds(6));
    EXPECT_TRUE(on_backup_stratum.load());
    EXPECT_EQ(current_rpc_url(), "stratum+tcp://127.0.0.1:2");
}

// The user stratum thread in-process with no miners: jobs reach shared_work
// (switch mode), the dying primary hands over to the backup, and the probe
// brings the user back once the primary listens again.
TEST_F(pool_results_test, the_user_thread_follows_the_backup_and_returns_to_the_primary)
{
    opt_devfee_mode = true;
    opt_cpu_threads = 1;
    opt_retry_pause = 1;
    opt_timeout = 5;
    devfee_stratum_ready.store(true);
    primary_probe_interval = 1;
    auto notify = [](const char *job) {
        return std::string(R"(SEND {"id":null,"method":"mining.notify","params":[")") + job + R"(",[1,2,3,4],5]})";
    };
    const std::string diff = R"(SEND {"id":null,"method":"mining.set_difficulty","params":[1]})";
    fake_pool primary, backup, revived;
    ASSERT_TRUE(primary.start("hoosat", {"SUBSCRIBE", "AUTHORIZE", diff, notify("primary1"), "SLEEP 500", "CLOSE"},
                              false));
    ASSERT_TRUE(backup.start("hoosat", {"SUBSCRIBE", "AUTHORIZE", diff, notify("backup1")}, false));
    set_rpc_url(primary.url.c_str());
    set_text_option(&primary_url, primary.url.c_str());
    use_backups({backup.url});

    restart_flags = new restart_slot[1]();
    thread_table = new thread_info[12]();
    workio_thread_index = 1;
    thread_table[1].queue = thread_queue_new();
    thread_table[3].queue = thread_queue_new();
    ASSERT_TRUE(thread_queue_push(thread_table[3].queue, strdup(primary.url.c_str())));
    ASSERT_EQ(start_thread(&thread_table[3], user_stratum_thread), 0);

    auto wait_for_job = [](const char *job) {
        for (int i = 0; i < 300; i++) {
            {
                std::lock_guard<std::mutex> g(shared_work_lock);
                if (strcmp(shared_work.hoo_job_id, job) == 0)
                    return true;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
        }
        return false;
    };
    EXPECT_TRUE(wait_for_job("primary1"));
    EXPECT_TRUE(wait_for_job("backup1"));
    EXPECT_TRUE(on_backup_stratum.load());

    // The primary listens again on its old port; the probe's connection and
    // the return each take one.
    bool listening = false;
    for (int attempt = 0; attempt < 20 && !listening; attempt++) {   // until the old process let go of the port
        listening = revived.start("hoosat", {"SUBSCRIBE", "AUTHORIZE", diff, notify("primary2")}, false, 2,
                                  {"--port", std::to_string(primary.peer.port)});
        if (!listening) {
            revived.peer.stop();
            std::this_thread::sleep_for(std::chrono::milliseconds(250));
        }
    }
    ASSERT_TRUE(listening);
    EXPECT_TRUE(wait_for_job("primary2"));
    EXPECT_FALSE(on_backup_stratum.load());

    shutting_down.store(true);
    pthread_join(thread_table[3].thread, nullptr);
    shutting_down.store(false);
    devfee_stratum_ready.store(false);
    primary_probe_interval = 300;
    stratum_close_connection(&stratum);
    std::string out = testing::internal::GetCapturedStdout();
    testing::internal::CaptureStdout();
    EXPECT_NE(out.find("Flipped stratum URL to " + backup.url + " (interrupted) [backup 1/1]"), std::string::npos)
        << out;
    EXPECT_NE(out.find("Primary stratum is reachable again. Switching back."), std::string::npos) << out;
    EXPECT_NE(out.find("User Stratum Connection changed to " + primary.url), std::string::npos) << out;
}
