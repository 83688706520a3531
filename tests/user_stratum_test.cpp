// The user stratum thread in-process, with no miners, against a XELIS pool
// that closes and gives the same job id again on its next connection with an
// extranonce of its own: the miners' work follows the connection, never
// keeping the old extranonce. A flip leaves no work of the old pool behind.
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "devfee_nonce.h"
#include "fakes/pool_fixture.h"
#include "hex.h"
#include "network_ops.h"
#include "options.h"
#include "options_reset.h"
#include "shell.h"
#include "stratum.h"
#include "thread_info.h"
#include "workio.h"

namespace {
const char *xelis_notify = R"(SEND {"id":null,"method":"mining.notify","params":["x1","18c3b2a1f00",")"
                           "aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa"
                           R"(","xel/v3",true]})";

// The extranonce the pool reported for connection k, or "".
std::string extranonce_of(fake_pool &pool, int k)
{
    std::string line, want = "EXTRANONCE " + std::to_string(k) + " ";
    while (pool.peer.next_line(&line, 15000))
        if (line.rfind(want, 0) == 0)
            return line.substr(want.size());
    return "";
}

std::string shared_extranonce()
{
    std::lock_guard<std::mutex> g(shared_work_lock);
    return !shared_work.job_id.empty() ? hex_of(shared_work.xelis_extranonce, 32) : "";
}

class user_stratum_test : public testing::Test {
protected:
    void SetUp() override
    {
        reset_options();
        opt_xel = true;
        opt_hoo = false;
        net_ops = &xelis_pool_ops;
        opt_algo = ALGO_XELISV3;
        opt_cpu_threads = 1;
        opt_retry_pause = 1;
        opt_timeout = 10;
        devfee_stratum_ready.store(true);
        failover_reset();
        set_text_option(&rpc_user, "xel:userwallet.rig1");
        restart_flags = new restart_slot[1]();
        thread_table = new thread_info[12]();
        workio_thread_index = 1;
        workio_queue.reset(thread_queue_new());
        user_queue.reset(thread_queue_new());
        thread_table[1].queue = workio_queue.get();
        thread_table[3].queue = user_queue.get();
        testing::internal::CaptureStdout();
    }
    void TearDown() override
    {
        shutting_down.store(true);
        if (started)
            pthread_join(thread_table[3].thread, nullptr);
        shutting_down.store(false);
        failover_reset();
        devfee_stratum_ready.store(false);
        stratum_close_connection(&stratum);
        {
            std::lock_guard<std::mutex> g(shared_work_lock);
            work_clear(&shared_work);
        }
        log = testing::internal::GetCapturedStdout();
    }
    void start(const std::string &url)
    {
        set_rpc_url(url.c_str());
        ASSERT_TRUE(thread_queue_push(thread_table[3].queue, strdup(url.c_str())));
        ASSERT_EQ(start_thread(&thread_table[3], user_stratum_thread), 0);
        started = true;
    }
    bool started = false;
    std::string log;
    unique_thread_queue workio_queue, user_queue;   // no thread uses them after TearDown
};
}  // namespace

TEST_F(user_stratum_test, a_job_given_again_on_a_new_connection_is_mined_with_that_connections_extranonce)
{
    fake_pool pool;
    ASSERT_TRUE(pool.start("xelis", {"SUBSCRIBE", "AUTHORIZE",
                                     R"(SEND {"id":null,"method":"mining.set_difficulty","params":[5]})",
                                     xelis_notify, "SLEEP 1500", "CLOSE"},
                           false, 2, {"--fresh-extranonce"}));
    start(pool.url);
    std::string first = extranonce_of(pool, 0);
    ASSERT_FALSE(first.empty());
    EXPECT_TRUE(eventually([&] { return shared_extranonce() == first; }, 15000));
    std::string second = extranonce_of(pool, 1);
    ASSERT_FALSE(second.empty());
    EXPECT_TRUE(eventually([&] { return shared_extranonce() == second; }, 15000))
        << "the miners still hash the first connection's extranonce " << shared_extranonce();
}

// A flip to a backup takes the old pool's work away from the miners in both
// records: shared_work and the nonce split's user job.
TEST_F(user_stratum_test, a_flip_leaves_no_work_of_the_old_pool)
{
    opt_hoo = true;
    opt_xel = false;
    net_ops = &hoohash_pool_ops;
    add_backup_url("stratum+tcp://127.0.0.1:2");
    {
        std::lock_guard<std::mutex> g(nonce_user_job_lock);
        snprintf(nonce_user_job.hoo_job_id, sizeof nonce_user_job.hoo_job_id, "old");
        nonce_user_job.hoo_header_len = 40;
    }
    {
        std::lock_guard<std::mutex> g(shared_work_lock);
        snprintf(shared_work.hoo_job_id, sizeof shared_work.hoo_job_id, "old");
    }
    flip_stratum_url("interrupted");
    EXPECT_TRUE(stratum_url_changed.load());
    {
        std::lock_guard<std::mutex> g(nonce_user_job_lock);
        EXPECT_EQ(nonce_user_job.hoo_header_len, 0u);
        EXPECT_STREQ(nonce_user_job.hoo_job_id, "");
    }
    std::lock_guard<std::mutex> g(shared_work_lock);
    EXPECT_STREQ(shared_work.hoo_job_id, "");
    EXPECT_EQ(restart_flags[0].flag.load(), 1);
}
