// The XELIS dev fee against fake pools on 127.0.0.1. In-process: the dev-fee
// session on a TLS pool and its keep-alive, a dev-fee pool that is down at
// start-up, and a run in which the window scheduler (test timing, on a clock
// the test moves) switches every miner to the dev-fee job and back while
// shares go to the pool of the side they were found on. Then the whole
// program's start with both pools.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <atomic>
#include <chrono>
#include <cstring>
#include <functional>
#include <netinet/in.h>
#include <string>
#include <sys/socket.h>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>

#include "devfee.h"
#include "devfee_window.h"
#include "devfee_xel.h"
#include "fakes/pool_fixture.h"
#include "network_ops.h"
#include "options.h"
#include "options_reset.h"
#include "run_process.h"
#include "shell.h"
#include "stratum.h"
#include "thread_info.h"
#include "workio.h"

namespace {
const std::string difficulty_line = R"(SEND {"id":null,"method":"mining.set_difficulty","params":[1]})";

std::string notify_line(const char *job)
{
    return std::string(R"(SEND {"id":null,"method":"mining.notify","params":[")") + job + R"(","18c3b2a1f00",")" +
           std::string(64, job[0] == 'd' ? 'd' : 'a') + R"(","xel/v3",true]})";
}

std::string submit_line(const char *worker, const char *job)
{
    return std::string(R"({"id":4,"method":"mining.submit","params":[")") + worker + R"(",")" + job +
           R"(","0807060504030201"]})";
}

std::vector<std::string> submits_of(const std::vector<std::string> &lines)
{
    std::vector<std::string> out;
    for (const std::string &l : lines)
        if (l.find("mining.submit") != std::string::npos)
            out.push_back(l);
    return out;
}

bool wait_until(const std::function<bool()> &done, int timeout_ms = 10000)
{
    for (int waited = 0; waited < timeout_ms; waited += 50) {
        if (done())
            return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return done();
}

std::string shared_job(int *type = nullptr)
{
    std::lock_guard<std::mutex> g(shared_work_lock);
    if (type)
        *type = shared_work.type;
    return shared_work.job_id;
}

// A port on 127.0.0.1 that refuses connections: bound, so that no other
// program can take it, but not listening. Close the descriptor to free it.
int refusing_port(int *fd)
{
    *fd = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    if (*fd < 0 || bind(*fd, reinterpret_cast<sockaddr *>(&a), sizeof a) != 0 ||
        getsockname(*fd, reinterpret_cast<sockaddr *>(&a), &len) != 0)
        return 0;
    return ntohs(a.sin_port);
}

size_t count_of(const std::string &text, const std::string &needle)
{
    size_t n = 0;
    for (size_t at = text.find(needle); at != std::string::npos; at = text.find(needle, at + 1))
        n++;
    return n;
}

struct counts {
    uint32_t accepted, rejected, run;
    uint64_t fee, user;
};

counts now_counts()
{
    return {accepted_count.load(), rejected_count.load(), consecutive_rejects.load(), devfee_shares, devfee_user_shares};
}

// The fake clock of the scheduler: the real one, moved on by the test.
std::atomic<int64_t> clock_offset_s{0};
devfee_clock moved_clock()
{
    auto now = std::chrono::steady_clock::now().time_since_epoch();
    int64_t off = clock_offset_s.load();
    return {static_cast<int64_t>(time(nullptr)) + off,
            std::chrono::duration_cast<std::chrono::seconds>(now).count() + off};
}

class devfee_xel_pool_test : public testing::Test {
protected:
    void SetUp() override
    {
        reset_options();
        setenv("TZ", "UTC0", 1);
        tzset();
        opt_xel = true;
        opt_hoo = false;
        opt_algo = ALGO_XELISV3;
        have_stratum = true;
        xel_ws_solo = false;
        net_ops = &xelis_pool_ops;
        opt_cpu_threads = 1;
        opt_timeout = 10;
        opt_retry_pause = 1;
        snprintf(stratum.name, sizeof stratum.name, "User");
        snprintf(devfee_ctx->name, sizeof devfee_ctx->name, "DevFee");
        set_text_option(&rpc_user, "xel:userwallet.rig1");
        set_text_option(&rpc_pass, "userpass");
        devfee_keepalive_seconds = 1;
        restart_flags = new restart_slot[1]();
        thread_table = new thread_info[12]();
        workio_thread_index = 1;
        testing::internal::CaptureStdout();
    }

    void TearDown() override
    {
        if (!log_taken)
            stop_threads();   // also after a failed assertion: no thread outlives its queue
        devfee_xel_set_pool_url(nullptr);
        devfee_keepalive_seconds = 120;
        devfee_stratum_ready.store(false);
        stratum_close_connection(devfee_ctx);
        stratum_set_url(devfee_ctx, "");
        std::lock_guard<std::mutex> g(shared_work_lock);
        work_clear(&shared_work);
    }

    void start_devfee_thread(const std::string &url)
    {
        devfee_xel_set_pool_url(url.c_str());
        ASSERT_EQ(start_thread(&thread_table[4], devfee_stratum_thread_xel), 0);
        devfee_started = true;
    }

    // Ends the threads this test started, then reads the log.
    void stop_threads()
    {
        shutting_down.store(true);
        if (devfee_started)
            pthread_join(thread_table[4].thread, nullptr);
        if (user_started)
            pthread_join(thread_table[3].thread, nullptr);
        if (workio_started) {
            (void)thread_queue_push(thread_table[1].queue, nullptr);
            pthread_join(thread_table[1].thread, nullptr);
        }
        shutting_down.store(false);
        stratum_close_connection(&stratum);
        stratum_close_connection(devfee_ctx);
        log = testing::internal::GetCapturedStdout();
        log_taken = true;
    }

    bool devfee_started = false, user_started = false, workio_started = false, log_taken = false;
    unique_thread_queue workio_queue, user_queue;   // stop_threads ends their threads
    std::string log;
};
}  // namespace

TEST_F(devfee_xel_pool_test, the_devfee_session_and_its_keepalive_never_count_as_shares)
{
    fake_pool pool;
    ASSERT_TRUE(pool.start("xelis", {"SUBSCRIBE", "AUTHORIZE", difficulty_line, notify_line("d1")}, true));
    const counts before = now_counts();
    start_devfee_thread(pool.url);

    ASSERT_TRUE(wait_until([] { return devfee_stratum_ready.load(); }));
    // The job is kept in the context's own work, not mined outside a window.
    EXPECT_TRUE(wait_until([] {
        std::lock_guard<std::mutex> g(shared_work_lock);
        return devfee_ctx->work.job_id == "d1";
    }));
    std::this_thread::sleep_for(std::chrono::milliseconds(3500));   // three keep-alives, answered
    stop_threads();

    const counts after = now_counts();
    EXPECT_EQ(after.accepted, before.accepted);
    EXPECT_EQ(after.rejected, before.rejected);
    EXPECT_EQ(after.run, before.run);
    EXPECT_EQ(after.fee, before.fee);
    EXPECT_EQ(after.user, before.user);
    EXPECT_EQ(shared_job(), "");

    std::vector<std::string> got = pool.peer.received_until("EOF");
    ASSERT_GE(got.size(), 4u);
    std::string user = devfee_xel_user();
    std::string wallet = user.substr(0, user.rfind('.'));
    EXPECT_EQ(got[0], R"({"id": 1, "method": "mining.subscribe", "params": ["DevFee", ["xel/v3"]]})");
    // A fixed dev-fee password, never the user's -p.
    EXPECT_EQ(got[1], R"({"id": 2, "method": "mining.authorize", "params": [")" + wallet + R"(", "DevFee", "x"]})");
    EXPECT_EQ(got[2], R"({"id":100,"method":"mining.pong","params":[]})");
    EXPECT_EQ(got[3], R"({"id":101,"method":"mining.pong","params":[]})");
    EXPECT_NE(log.find("Starting DevFee Stratum on " + pool.url), std::string::npos) << log;
    EXPECT_NE(log.find("DevFee Stratum all good!"), std::string::npos) << log;
    EXPECT_EQ(log.find("userpass"), std::string::npos) << log;
    EXPECT_EQ(log.find("ACCEPTED"), std::string::npos) << log;
    EXPECT_EQ(log.find("REJECTED"), std::string::npos) << log;
}

// Five start-up attempts, then mining goes on without the dev-fee pool; a
// window that comes meanwhile is skipped with the user's work untouched, and
// the pool is reached once it listens.
TEST_F(devfee_xel_pool_test, an_unreachable_devfee_pool_never_holds_up_mining)
{
    int holder = -1;
    const int port = refusing_port(&holder);
    ASSERT_NE(port, 0);
    const std::string url = "stratum+tcp://127.0.0.1:" + std::to_string(port);
    start_devfee_thread(url);
    ASSERT_TRUE(wait_until([] { return devfee_stratum_ready.load(); }, 15000));
    EXPECT_FALSE(stratum_connected(devfee_ctx));

    {
        std::lock_guard<std::mutex> g(shared_work_lock);
        work_clear(&shared_work);
        shared_work.job_id = "u1";
    }
    devfee_clock clk{1700000000, 1000};
    devfee_window_draw(clk);
    clk.mono = devfee_window_mono_start;
    clk.wall += devfee_window_mono_start - 1000;
    const int64_t skipped_start = devfee_window_start;
    devfee_scheduler_poll(clk);
    int type = -1;
    EXPECT_EQ(shared_job(&type), "u1");
    EXPECT_EQ(type, USER);
    EXPECT_FALSE(devfee_active.load());
    {
        std::lock_guard<std::mutex> g(devfee_window_lock);
        EXPECT_FALSE(devfee_window_active);
    }
    // The next window is the next hour's.
    EXPECT_EQ(devfee_window_start - devfee_window_start % 3600, skipped_start - skipped_start % 3600 + 3600);

    fake_pool pool;
    close(holder);
    bool listening = false;
    for (int attempt = 0; attempt < 20 && !listening; attempt++) {
        listening = pool.start("xelis", {"SUBSCRIBE", "AUTHORIZE", difficulty_line, notify_line("d1")}, false, 1,
                               {"--port", std::to_string(port)});
        if (!listening) {
            pool.peer.stop();
            std::this_thread::sleep_for(std::chrono::milliseconds(250));
        }
    }
    ASSERT_TRUE(listening);
    EXPECT_TRUE(wait_until([] { return stratum_connected(devfee_ctx) && stratum_has_job(devfee_ctx); }));
    stop_threads();

    EXPECT_EQ(count_of(log, "Trying to connect to DevFee stratum ... (attempt "), 5u) << log;
    EXPECT_EQ(count_of(log, "FATAL: Could not connect to DevFee stratum at startup (attempt "), 4u) << log;
    EXPECT_NE(log.find("DevFee stratum not reachable: mining starts without it, reconnecting in the background"),
              std::string::npos) << log;
    EXPECT_NE(log.find("DEVFEE: Failed to connect to devfee stratum"), std::string::npos) << log;
    EXPECT_NE(log.find("Failed to enter devfee mode, will retry in next hour"), std::string::npos) << log;
    EXPECT_NE(log.find("...retry after 1 seconds"), std::string::npos) << log;
}

TEST_F(devfee_xel_pool_test, a_window_mines_the_devfee_job_and_shares_go_to_the_side_they_were_found_on)
{
    fake_pool user_pool, fee_pool;
    ASSERT_TRUE(user_pool.start("xelis", {"SUBSCRIBE", "AUTHORIZE", difficulty_line, notify_line("u1")}, false));
    ASSERT_TRUE(fee_pool.start("xelis", {"SUBSCRIBE", "AUTHORIZE", difficulty_line, notify_line("d1")}, true));
    devfee_keepalive_seconds = 120;
    set_rpc_url(user_pool.url.c_str());
    workio_queue.reset(thread_queue_new());
    thread_table[1].queue = workio_queue.get();
    ASSERT_EQ(start_thread(&thread_table[1], workio_thread), 0);
    workio_started = true;
    user_queue.reset(thread_queue_new());
    thread_table[3].queue = user_queue.get();
    ASSERT_TRUE(thread_queue_push(thread_table[3].queue, strdup(user_pool.url.c_str())));
    ASSERT_EQ(start_thread(&thread_table[3], user_stratum_thread), 0);
    user_started = true;
    start_devfee_thread(fee_pool.url);

    ASSERT_TRUE(wait_until([] { return shared_job() == "u1"; }));
    const counts before = now_counts();
    // A miner's share: its copy of shared_work with a nonce.
    auto mine = [](work *copy) {
        {
            std::lock_guard<std::mutex> g(shared_work_lock);
            *copy = shared_work;
        }
        copy->nonce = 0x0102030405060708ULL;
    };
    auto submit = [](work *w) { return queue_work_submission(&thread_table[0], w); };
    work user_share{}, fee_share{};
    mine(&user_share);
    ASSERT_TRUE(submit(&user_share));

    // Test timing: the first window opens 90 s on, which the clock jumps to.
    setenv("DEVFEE_SOLO_TEST", "1", 1);
    clock_offset_s = 0;
    devfee_window_set_clock(moved_clock);
    ASSERT_TRUE(start_devfee_scheduler());
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    restart_flags[0].flag.store(0);
    clock_offset_s = 90;
    int type = -1;
    EXPECT_TRUE(wait_until([&] { return shared_job(&type) == "d1" && type == DEVFEE; }, 5000));
    EXPECT_TRUE(devfee_active.load());
    EXPECT_EQ(restart_flags[0].flag.load(), 1);
    mine(&fee_share);
    ASSERT_TRUE(submit(&user_share));   // found on the user's job before the switch: still the user's
    ASSERT_TRUE(submit(&fee_share));

    restart_flags[0].flag.store(0);
    clock_offset_s = 90 + 50;   // past the end of any test window
    EXPECT_TRUE(wait_until([&] { return shared_job(&type) == "u1" && type == USER; }, 5000));
    EXPECT_FALSE(devfee_active.load());
    EXPECT_EQ(restart_flags[0].flag.load(), 1);
    ASSERT_TRUE(submit(&fee_share));    // found on the dev-fee job, sent after the window: still the dev fee's
    mine(&user_share);
    ASSERT_TRUE(submit(&user_share));
    EXPECT_TRUE(wait_until([&] {
        counts now = now_counts();
        return now.accepted - before.accepted >= 3 && now.fee - before.fee >= 2;
    }));

    devfee_scheduler_stop();
    devfee_window_set_clock(nullptr);
    unsetenv("DEVFEE_SOLO_TEST");
    devfee_solo_test = false;
    stop_threads();
    work_clear(&user_share);
    work_clear(&fee_share);

    const counts after = now_counts();
    EXPECT_EQ(after.accepted - before.accepted, 3u);
    EXPECT_EQ(after.fee - before.fee, 2u);
    EXPECT_EQ(after.user - before.user, 3u);
    EXPECT_EQ(submits_of(user_pool.peer.received_until("EOF")),
              (std::vector<std::string>(3, submit_line("rig1", "u1"))));
    EXPECT_EQ(submits_of(fee_pool.peer.received_until("EOF")), (std::vector<std::string>(2, submit_line("DevFee", "d1"))));
    for (const char *line : {"==> Entering DEVFEE window", "DEVFEE: Using devfee job d1", "DEVFEE window active until ",
                             "<== Exiting DEVFEE window (returning to user mining)",
                             "Resumed user stratum mining after DevFee window"})
        EXPECT_EQ(count_of(log, line), 1u) << line << "\n" << log;
    EXPECT_EQ(count_of(log, "Stale work after pool switch"), 0u) << log;
}

// The whole program: the dev-fee connection comes first (TARVIC_DEVFEE_POOL
// points it at a fake), then the miners mine the user's job, and every share
// outside a window goes to the user's pool. The run is interrupted at the
// first accepted share, however long a loaded machine takes to find it; its
// time limit, 80 seconds, keeps it clear of the first dev-fee window, which
// DEVFEE_SOLO_TEST puts 90 seconds after the start (the hour's window cannot
// fall into it).
TEST(devfee_xel_run, the_program_reaches_the_devfee_pool_then_mines_for_the_user)
{
    std::string root = make_machine_root("devfee_xel_run");
    ASSERT_FALSE(root.empty());
    const std::string some_shares = R"(SEND {"id":null,"method":"mining.set_difficulty","params":[50]})";
    fake_pool user_pool, fee_pool;
    ASSERT_TRUE(user_pool.start("xelis", {"SUBSCRIBE", "AUTHORIZE", some_shares, notify_line("u1")}, false));
    ASSERT_TRUE(fee_pool.start("xelis", {"SUBSCRIBE", "AUTHORIZE", some_shares, notify_line("d1")}, true));

    process_result r = run_until_output(TARVIC_TESTBIN,
                                        {"-o", user_pool.url, "-u", "xel:userwallet.rig1", "-p", "secret", "-t", "1",
                                         "--time-limit", "80", "--no-color"},
                                        "ACCEPTED",
                                        {{"HOME", root},
                                         {"TARVIC_PLATFORM_ROOT", root},
                                         {"TARVIC_DEVFEE_POOL", fee_pool.url},
                                         {"DEVFEE_SOLO_TEST", "1"}},
                                        120000);
    std::vector<std::string> user_lines = user_pool.peer.received_until("EOF");
    std::vector<std::string> fee_lines = fee_pool.peer.received_until("EOF");

    EXPECT_EQ(r.exit_code, 0) << r.out;
    size_t ready = r.out.find("DevFee Stratum all good!");
    ASSERT_NE(ready, std::string::npos) << r.out;
    EXPECT_NE(r.out.find("XEL devfee scheduler started (fee: 1.25%)"), std::string::npos) << r.out;
    EXPECT_GT(r.out.find("ACCEPTED"), ready) << r.out;
    EXPECT_GE(count_of(r.out, "(User Mining Active)"), 1u) << r.out;
    EXPECT_EQ(count_of(r.out, "DevFee Mining Active"), 0u) << r.out;
    EXPECT_EQ(r.out.find("secret"), std::string::npos) << r.out;

    ASSERT_GE(fee_lines.size(), 2u);
    EXPECT_NE(fee_lines[1].find(R"("DevFee", "x"])"), std::string::npos) << fee_lines[1];
    EXPECT_TRUE(submits_of(fee_lines).empty());
    std::vector<std::string> user_submits = submits_of(user_lines);
    ASSERT_FALSE(user_submits.empty()) << r.out;
    for (const std::string &s : user_submits)
        EXPECT_EQ(s.rfind(R"({"id":4,"method":"mining.submit","params":["rig1","u1",")", 0), 0u) << s;
}
