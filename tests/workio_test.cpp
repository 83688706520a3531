// The work I/O thread in-process between two fake Hoosat pools, the user's and
// the dev-fee pool's: a share whose connection broke under it never holds back
// the shares of the other connection, and --retries never ends the run.
// A connection is broken by shutting down its sending side, so every send on
// it fails while it still looks up, as a dead peer does until the reader notices.
#include <gtest/gtest.h>

#include <chrono>
#include <cstring>
#include <jansson.h>
#include <iostream>
#include <string>
#include <sys/socket.h>
#include <thread>

#include "devfee.h"
#include "fakes/pool_fixture.h"
#include "handles.h"
#include "network_ops.h"
#include "options.h"
#include "options_reset.h"
#include "shell.h"
#include "stdout_tap.h"
#include "stratum.h"
#include "thread_info.h"
#include "work.h"
#include "workio.h"

namespace {
std::vector<std::string> hoo_script(const char *job)
{
    return {"SUBSCRIBE", "AUTHORIZE", R"(SEND {"id":null,"method":"mining.set_difficulty","params":[1]})",
            std::string(R"(SEND {"id":null,"method":"mining.notify","params":[")") + job + R"(",[1,2,3,4],5]})"};
}

bool connect_pool(stratum_ctx *ctx, const std::string &url, const char *user)
{
    if (!stratum_open_connection(ctx, url.c_str()) || !stratum_subscribe(ctx, user) || !stratum_login(ctx, user, "x"))
        return false;
    std::string line;
    for (int i = 0; i < 2; i++)
        if (!stratum_recv_line(ctx, &line) || !dispatch_stratum_method(ctx, line.c_str()))
            return false;
    return true;
}

// A share found on the context's current job.
work share_of(stratum_ctx *ctx, uint64_t nonce)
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

void queue_share(stratum_ctx *ctx, uint64_t nonce)
{
    work w = share_of(ctx, nonce);
    EXPECT_TRUE(queue_work_submission(&thread_table[0], &w));
}

// The nonce of the next submit the pool received, or "" after timeout_ms.
std::string next_submit_nonce(fake_pool &pool, int timeout_ms)
{
    auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
    std::string line;
    for (;;) {
        int left = static_cast<int>(std::chrono::duration_cast<std::chrono::milliseconds>(
                                        deadline - std::chrono::steady_clock::now()).count());
        if (left <= 0 || !pool.peer.next_line(&line, left))
            return "";
        if (line.rfind("RECV ", 0) != 0 || line.find("mining.submit") == std::string::npos)
            continue;
        json_ptr doc(json_loads(line.c_str() + 5, 0, nullptr));
        const char *nonce = json_string_value(json_array_get(json_object_get(doc.get(), "params"), 2));
        return nonce ? nonce : "?";
    }
}

std::string nonce_text(uint64_t n)
{
    char t[17];
    snprintf(t, sizeof t, "%016llx", static_cast<unsigned long long>(n));
    return t;
}

struct broken_side_case {
    const char *name;
    bool devfee_broken;
};

void PrintTo(const broken_side_case &c, std::ostream *os) { *os << c.name; }

class workio_flow_test : public testing::TestWithParam<broken_side_case> {
protected:
    void SetUp() override
    {
        reset_options();
        opt_hoo = true;
        opt_xel = false;
        net_ops = &hoohash_pool_ops;
        opt_algo = ALGO_HOOHASHV110;
        opt_devfee_mode = false;   // nonce split: each share goes by its own side
        opt_allow_double_solve = true;
        submitted_jobs_reset();
        table.reset(new thread_info[4]());
        thread_table = table.get();
        workio_thread_index = 1;
        workio_queue.reset(thread_queue_new());
        thread_table[1].queue = workio_queue.get();
        ASSERT_TRUE(user_pool.start("hoosat", hoo_script("u1"), false));
        ASSERT_TRUE(fee_pool.start("hoosat", hoo_script("d1"), false));
        ASSERT_TRUE(connect_pool(&stratum, user_pool.url, "hoosattest:qq.w1"));
        ASSERT_TRUE(connect_pool(devfee_ctx, fee_pool.url, "hoosattest:fee"));
        tap.reset(new stdout_tap);
        ASSERT_EQ(start_thread(&thread_table[1], workio_thread), 0);
    }
    void TearDown() override
    {
        (void)thread_queue_push(thread_table[1].queue, nullptr);
        pthread_join(thread_table[1].thread, nullptr);
        log = tap ? tap->release() : std::string();
        if (HasFailure())
            std::cout << log;
        stratum_close_connection(&stratum);
        stratum_close_connection(devfee_ctx);
        workio_set_exit_code(0);
        thread_table = nullptr;   // the work I/O thread, the only one started, has ended
    }
    std::unique_ptr<thread_info[]> table;
    unique_thread_queue workio_queue;
    stratum_ctx *broken() { return GetParam().devfee_broken ? devfee_ctx : &stratum; }
    stratum_ctx *healthy() { return GetParam().devfee_broken ? &stratum : devfee_ctx; }
    fake_pool &healthy_pool() { return GetParam().devfee_broken ? user_pool : fee_pool; }
    fake_pool user_pool, fee_pool;
    std::unique_ptr<stdout_tap> tap;   // the log, readable while the thread runs
    std::string log;
};
}  // namespace

TEST_P(workio_flow_test, a_share_stuck_on_one_connection_never_holds_back_the_other)
{
    opt_retry_pause = 60;   // a share waiting for its retry would hold the next one back for a minute
    shutdown(broken()->sock, SHUT_WR);
    queue_share(broken(), 1);
    queue_share(healthy(), 2);
    EXPECT_EQ(next_submit_nonce(healthy_pool(), 10000), nonce_text(2));
    queue_share(healthy(), 3);
    EXPECT_EQ(next_submit_nonce(healthy_pool(), 10000), nonce_text(3));
}

TEST_P(workio_flow_test, retries_used_up_on_one_connection_never_end_the_run)
{
    opt_retry_pause = 1;
    opt_retries = 1;
    const std::string dropped = std::string("2 ") + (GetParam().devfee_broken ? "DevFee" : "User") +
                                " shares dropped after 2 failed attempts";
    shutdown(broken()->sock, SHUT_WR);
    queue_share(broken(), 1);
    queue_share(broken(), 2);
    // Two attempts a second apart, then the broken connection's shares are given up.
    EXPECT_TRUE(eventually([&] { return tap->text().find(dropped) != std::string::npos; }, 15000));
    queue_share(healthy(), 3);
    EXPECT_EQ(next_submit_nonce(healthy_pool(), 10000), nonce_text(3));
    EXPECT_EQ(workio_exit_code(), 0);
}

INSTANTIATE_TEST_SUITE_P(sides, workio_flow_test,
                         testing::Values(broken_side_case{"devfee_pool_broken", true},
                                         broken_side_case{"user_pool_broken", false}),
                         [](const auto &info) { return std::string(info.param.name); });
