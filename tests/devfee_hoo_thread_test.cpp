// The Hoohash dev-fee stratum thread in-process against fake pools on
// 127.0.0.1: start-up, the dev-fee job copy of the nonce split, start-up
// failure (user mining goes on), lost connections and --same-stratum.
#include <gtest/gtest.h>

#include <chrono>
#include <cstring>
#include <functional>
#include <iostream>
#include <memory>
#include <thread>

#include "devfee.h"
#include "devfee_hoo.h"
#include "devfee_nonce.h"
#include "devfee_pool.h"
#include "devfee_switch.h"
#include "devfee_user.h"
#include "dns.h"
#include "fakes/devfee_fixture.h"
#include "fakes/pool_fixture.h"
#include "network_ops.h"
#include "options.h"
#include "shell.h"
#include "stratum.h"
#include "workio.h"

namespace {
// Polls done every 20 ms and returns true as soon as it holds, even on the first call. The
// deadline is checked only after a failed poll, so the last poll may come up to about 20 ms after
// timeout_ms. Callers pass lambdas that take the right lock themselves.
bool wait_until(const std::function<bool()> &done, int timeout_ms)
{
    auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
    while (!done()) {
        if (std::chrono::steady_clock::now() > deadline)
            return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return true;
}

// The next line the fake reports that begins with prefix.
std::string next_with(fake_peer &peer, const std::string &prefix, int timeout_ms = 10000)
{
    // rfind(prefix, 0) == 0 is a prefix test. Lines that don't match are consumed and lost, so
    // later calls see only what comes after the match. timeout_ms bounds each wait for one line,
    // not the whole search. An empty string means next_line gave up.
    std::string line;
    while (peer.next_line(&line, timeout_ms))
        if (line.rfind(prefix, 0) == 0)
            return line;
    return "";
}

// A snapshot of the fields of nonce_devfee_job, so tests can compare values without holding
// nonce_devfee_job_lock.
struct devfee_job_state {
    bool valid;
    std::string id, worker;
    int type;
    size_t header_len;
};

// Copies under nonce_devfee_job_lock because the stratum thread writes the job while the test
// thread polls it from wait_until.
devfee_job_state devfee_job()
{
    std::lock_guard<std::mutex> g(nonce_devfee_job_lock);
    return {nonce_devfee_job_valid, nonce_devfee_job.hoo_job_id, nonce_devfee_job.worker, nonce_devfee_job.type,
            nonce_devfee_job.hoo_header_len};
}

// Sets the globals for a Hoohash mainnet run and hands the miners' restart flags to an owned
// array. devfee_stratum_thread_hoo runs on its own std::thread, and stop() ends it by raising
// shutting_down and joining.
class devfee_thread : public testing::Test {
protected:
    static constexpr int threads = 2;
    // restart_flags points at this array from SetUp until TearDown sets it to nullptr, which
    // happens before the fixture and the array are destroyed.
    std::unique_ptr<restart_slot[]> flags{new restart_slot[threads]};
    std::thread thread;
    std::string unreachable_list;
    // True while stdout capture is open. TearDown then ends the capture and prints the log, which
    // covers tests that stop at an ASSERT before calling captured().
    bool capturing = false;

    void capture()
    {
        testing::internal::CaptureStdout();
        capturing = true;
    }
    std::string captured()
    {
        capturing = false;
        return testing::internal::GetCapturedStdout();
    }

    void SetUp() override
    {
        dns_set_servers({{"127.0.0.1", 9}});
        dns_set_timeout_ms(200);
        opt_hoo = true;
        opt_xel = false;
        net_ops = &hoohash_pool_ops;
        opt_algo = ALGO_HOOHASHV110;
        opt_devfee_mode = false;
        snprintf(devfee_ctx->name, sizeof devfee_ctx->name, "DevFee");
        opt_same_stratum = false;
        opt_timeout = 10;
        opt_retries = -1;
        opt_retry_pause = 1;
        opt_cpu_threads = threads;
        network_testnet = false;
        // stop() leaves shutting_down true, and the next thread would see it at once. The ready
        // and flip flags are cleared so a value left by an earlier test can't satisfy the waits.
        shutting_down.store(false);
        devfee_stratum_ready.store(false);
        devfee_follow_flip.store(false);
        for (int i = 0; i < threads; i++)
            flags[i].flag.store(0);
        restart_flags = flags.get();
        // A known user password is set so tests can check it never reaches the dev-fee pool.
        // build_devfee_user runs after both user options are set.
        set_text_option(&rpc_user, "hoosat:qq.rig7");
        set_text_option(&rpc_pass, "secret-pass");
        build_devfee_user();
        // An https list URL on a closed local port. Fetching the candidate list fails, so start()
        // leaves the thread with the fallback pool it is given.
        unreachable_list = "https://127.0.0.1:" + std::to_string(closed_local_port()) + "/strata.txt";
        {
            // The job copy is cleared under its lock so an id left by an earlier test can't
            // satisfy the df-1/df-2 checks.
            std::lock_guard<std::mutex> g(nonce_devfee_job_lock);
            nonce_devfee_job_valid = false;
            work_clear(&nonce_devfee_job);
        }
    }
    void TearDown() override
    {
        // The thread is joined before its connection is closed and its endpoints are cleared, so
        // it never uses them while they are torn down.
        stop();
        if (capturing)
            std::cout << captured();
        restart_flags = nullptr;
        stratum_close_connection(devfee_ctx);
        devfee_set_endpoints(nullptr, nullptr, nullptr);
        dns_set_servers({});
        shutting_down.store(false);
    }
    // Sets the candidate-list URL, the fallback pool and a null third argument, then runs the
    // thread with a null argument. The stalling test calls devfee_set_endpoints itself to pass a
    // CA file in that third place.
    void start(const std::string &fallback_pool)
    {
        devfee_set_endpoints(unreachable_list.c_str(), fallback_pool.c_str(), nullptr);
        thread = std::thread(devfee_stratum_thread_hoo, nullptr);
    }
    void stop()
    {
        shutting_down.store(true);
        if (thread.joinable())
            thread.join();
    }
    bool any_restart_flag() const
    {
        for (int i = 0; i < threads; i++)
            if (flags[i].flag.load())
                return true;
        return false;
    }
};

// The fake waits for subscribe, sends a difficulty and job df-1, waits for authorize, then after
// two 300 ms pauses sends a difficulty-only line and a second job df-2.
const std::vector<std::string> good_pool = {
    "SUBSCRIBE",
    "SEND " + hoosat_difficulty("0.5"),
    "SEND " + hoosat_notify("df-1"),
    "AUTHORIZE",
    "SLEEP 300",
    "SEND " + hoosat_difficulty("0.5"),   // a line without a new job rebuilds nothing
    "SLEEP 300",
    "SEND " + hoosat_notify("df-2", "5,6,7,8"),
};
}  // namespace

TEST_F(devfee_thread, connects_as_the_devfee_user_and_fills_the_devfee_job_copy)
{
    hoosat_pool pool;
    ASSERT_TRUE(pool.start(good_pool, 1));
    capture();
    start(pool.url);

    // Subscribe must be the first request. next_with has consumed it, so the next RECV line is the
    // authorize.
    EXPECT_NE(next_with(pool.peer, "RECV ").find("mining.subscribe"), std::string::npos);
    std::string authorize = next_with(pool.peer, "RECV ");
    // Authorize must carry devfee_user with the password "x", not the user's rpc_pass.
    EXPECT_NE(authorize.find(std::string(R"("params": [")") + devfee_user + R"(", "x"])"), std::string::npos)
        << authorize;
    EXPECT_EQ(authorize.find("secret-pass"), std::string::npos) << "the user's password went to the dev-fee pool";
    ASSERT_TRUE(wait_until([] { return devfee_stratum_ready.load(); }, 10000));

    ASSERT_TRUE(wait_until([] { return devfee_job().id == "df-1"; }, 5000));
    devfee_job_state job = devfee_job();
    EXPECT_TRUE(job.valid);
    EXPECT_EQ(job.type, DEVFEE);
    EXPECT_EQ(job.worker, devfee_user) << "dev-fee shares are submitted as the user the pool authorised";
    EXPECT_EQ(job.header_len, 40u);
    {
        std::lock_guard<std::mutex> g(shared_work_lock);
        EXPECT_STREQ(devfee_ctx->work.hoo_job_id, "df-1");
    }
    ASSERT_TRUE(wait_until([] { return devfee_job().id == "df-2"; }, 5000));
    // opt_devfee_mode is false in SetUp, so the thread updates the nonce-split job copy without
    // raising any miner's restart flag.
    EXPECT_FALSE(any_restart_flag()) << "miners take a new dev-fee job at their next pass, unprompted";
    stop();
    // Read after stop() so the log holds everything the thread printed, up to its exit.
    std::string log = captured();
    for (const char *line : {"Starting DevFee Stratum Selection ", "Mining will start after successful connection ...",
                             "Trying to connect to DevFee stratum ... (attempt 1/5)", "DevFee Stratum all good!"})
        EXPECT_NE(log.find(line), std::string::npos) << line << "\n" << log;
    EXPECT_EQ(log.find("FATAL"), std::string::npos) << log;
}

TEST_F(devfee_thread, failed_start_up_lets_user_mining_begin_and_keeps_trying)
{
    hoosat_pool pool;
    // The two extra arguments make five start-up connections be refused and the sixth served, as
    // the comment says. With opt_retry_pause 1 the five failures fit well inside the 10-second
    // bound checked below.
    ASSERT_TRUE(pool.start(good_pool, 6, 5));   // five start-up attempts refused, the sixth served
    capture();
    auto begun = std::chrono::steady_clock::now();
    start(pool.url);
    // The wait allows 15 s, but the later EXPECT_LT demands readiness within 10 s. Readiness here
    // means user mining was released after start-up failed, not that the pool was reached.
    bool ready = wait_until([] { return devfee_stratum_ready.load(); }, 15000);
    auto waited = std::chrono::steady_clock::now() - begun;
    // The chain short-circuits. It passes only if the served connection is reported and then
    // carries subscribe and authorize, which shows the thread keeps trying after giving up on
    // start-up.
    bool connected = !next_with(pool.peer, "CONN 5").empty() &&
                     next_with(pool.peer, "RECV ").find("mining.subscribe") != std::string::npos &&
                     next_with(pool.peer, "RECV ").find("mining.authorize") != std::string::npos;
    stop();
    std::string log = captured();
    ASSERT_TRUE(ready) << log;
    EXPECT_LT(waited, std::chrono::seconds(10)) << "user mining waited on the dev-fee pool";
    EXPECT_TRUE(connected) << log;
    // Only attempts 1 to 4 log the FATAL start-up line. The fifth failure is reported by the
    // "unreachable after 5 attempts" message instead, which the next two checks confirm.
    for (int k = 1; k <= 4; k++)
        EXPECT_NE(log.find("FATAL: Could not connect to DevFee stratum at startup (attempt " + std::to_string(k) + "/5)"),
                  std::string::npos) << k << "\n" << log;
    EXPECT_EQ(log.find("at startup (attempt 5/5)"), std::string::npos);
    EXPECT_NE(log.find("DevFee stratum unreachable after 5 attempts: mining for the user only"), std::string::npos)
        << log;
    EXPECT_EQ(log.find("secret-pass"), std::string::npos);
}

// A candidate list full of pools that stall: the first passes the stratum
// test and then never answers the login, the others take the connection and
// never answer at all, over TCP and TLS. User mining still starts within
// half a minute (the miners wait for devfee_stratum_ready).
TEST_F(devfee_thread, stalling_candidates_hold_up_user_mining_for_less_than_half_a_minute)
{
    hoosat_pool login_stall, stall;
    // login_stall answers subscribe and then stays silent for 60 s, across up to 10 connections.
    // stall accepts up to 60 connections and never sends anything.
    ASSERT_TRUE(login_stall.start({"SUBSCRIBE", "SLEEP 60000"}, 10));
    ASSERT_TRUE(stall.start({"SLEEP 60000"}, 60));
    const std::string port = std::to_string(stall.peer.port);
    std::string text = login_stall.url + "\n";
    // One login_stall entry plus 12 pairs of TCP and TLS entries gives 1 + 24 = 25 list lines.
    // This matches the "25 entries; the first 16 are tried" log line.
    for (int i = 0; i < 12; i++)
        text += "stratum+tcp://127.0.0.1:" + port + "\nstratum+tcps://127.0.0.1:" + port + "\n";
    list_server list;
    ASSERT_TRUE(list.start(text));
    // The fallback is a closed local port, so after the candidates stall, every route fails and
    // the "unreachable" path must be taken.
    const std::string no_pool = "stratum+tcp://127.0.0.1:" + std::to_string(closed_local_port());
    devfee_set_endpoints(list.url.c_str(), no_pool.c_str(), list.ca_file().c_str());
    // With a 60-second timeout, a single stalled pool could on its own outlast the 30-second bound
    // checked below.
    opt_timeout = 60;
    capture();
    auto begun = std::chrono::steady_clock::now();
    // Started directly rather than through start(), which would replace the list, fallback and CA
    // file set just above.
    thread = std::thread(devfee_stratum_thread_hoo, nullptr);
    bool ready = wait_until([] { return devfee_stratum_ready.load(); }, 45000);
    auto waited = std::chrono::steady_clock::now() - begun;
    stop();
    std::string log = captured();
    ASSERT_TRUE(ready) << log;
    EXPECT_LT(waited, std::chrono::seconds(30)) << log;
    EXPECT_NE(log.find("DevFee candidate list holds 25 entries; the first 16 are tried"), std::string::npos) << log;
    EXPECT_NE(log.find("DevFee candidate Stratum " + login_stall.url + " is good"), std::string::npos) << log;
    EXPECT_NE(log.find("DevFee stratum unreachable"), std::string::npos) << log;
}

TEST_F(devfee_thread, test_network_never_connects)
{
    network_testnet = true;
    hoosat_pool pool;
    ASSERT_TRUE(pool.start(good_pool, 1));
    capture();
    start(pool.url);
    // Half a second gives the thread time to connect if it were going to. The final next_line
    // shows the fake received nothing.
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    stop();
    std::string log = captured();
    network_testnet = false;
    EXPECT_NE(log.find("Testnet, DevFee Goes to Sleep"), std::string::npos) << log;
    EXPECT_FALSE(devfee_stratum_ready.load());
    std::string line;
    EXPECT_FALSE(pool.peer.next_line(&line, 200)) << line;
}

TEST_F(devfee_thread, lost_connection_drops_the_job_and_used_up_retries_leave_mining_to_the_user)
{
    // With --retries 0 the thread is allowed the one reconnection the later comment describes.
    opt_retries = 0;
    opt_devfee_mode = true;
    {
        std::lock_guard<std::mutex> g(shared_work_lock);
        // user-1 is the user's job that the miners must return to once the dev-fee period ends.
        work_clear(&stratum.work);
        snprintf(stratum.work.hoo_job_id, sizeof stratum.work.hoo_job_id, "user-1");
    }
    // A switch time of now keeps the 30-minute limit from ending the period. Only the lost
    // connection can end it.
    devfee_active.store(true);   // a switch period in force
    devfee_switch_time.store(time(nullptr));
    hoosat_pool pool;
    std::vector<std::string> script = good_pool;
    script.push_back("SLEEP 300");
    script.push_back("CLOSE");
    // The script adds a pause and a CLOSE after good_pool, so the connection drops after df-2 has
    // been served.
    ASSERT_TRUE(pool.start(script, 1));   // the fake serves one connection, then stops listening
    capture();
    start(pool.url);
    auto shared_job = [] {
        std::lock_guard<std::mutex> g(shared_work_lock);
        return std::make_pair(std::string(shared_work.hoo_job_id), shared_work.type);
    };
    // First the miners must hold df-1 as a DEVFEE job, the result of the period that is already in
    // force.
    bool mined_devfee = wait_until([&] { return shared_job() == std::make_pair(std::string("df-1"), int(DEVFEE)); },
                                   10000);
    // The pool closes and the one reconnection --retries 0 allows fails: the
    // period ends and the miners go back to the user's job.
    bool period_ended = wait_until([] { return !devfee_active.load(); }, 10000);
    auto after = shared_job();
    // No new period while the dev-fee pool cannot be reached, however low
    // the dev-fee share.
    devfee_user_shares += 100;
    devfee_switch_check();
    bool no_period = !devfee_active.load();
    // The thread keeps trying in the background: the pool back on its port
    // is reached, and periods start again.
    fake_pool again;
    // Waits for the first fake to report DONE, polling with 100 ms reads, and only then starts a
    // new fake on the same port. The && chain leaves later results false if an earlier step fails.
    bool restarted = wait_until([&pool] { return next_with(pool.peer, "DONE", 100) == "DONE"; }, 10000) &&
                     again.start("hoosat", good_pool, false, 1, {"--port", std::to_string(pool.peer.port)});
    bool reconnected = restarted && next_with(again.peer, "RECV ", 15000).find("mining.subscribe") != std::string::npos;
    // devfee_switch_check is called inside the wait because nothing else in this test drives the
    // switch.
    bool period_again = reconnected && wait_until([] {
        devfee_switch_check();
        return devfee_active.load();
    }, 10000);
    stop();
    // SetUp doesn't reset devfee_active, so it is cleared here before later tests run.
    devfee_active.store(false);
    std::string log = captured();
    EXPECT_TRUE(mined_devfee) << log;
    EXPECT_TRUE(period_ended) << log;
    EXPECT_EQ(after, std::make_pair(std::string("user-1"), int(USER))) << log;
    EXPECT_TRUE(no_period) << log;
    EXPECT_TRUE(reconnected) << log;
    EXPECT_TRUE(period_again) << log;
    EXPECT_NE(log.find("DevFee Stratum connection interrupted"), std::string::npos) << log;
    EXPECT_NE(log.find("DevFee stratum unreachable after 1 attempts"), std::string::npos) << log;
    // The lost dev-fee connection must not end the workio thread or set a non-zero exit code.
    EXPECT_EQ(log.find("...terminating workio thread"), std::string::npos) << log;
    EXPECT_EQ(workio_exit_code(), 0);
}

TEST_F(devfee_thread, same_stratum_follows_the_user_pool_flip)
{
    hoosat_pool first, second;
    ASSERT_TRUE(first.start(good_pool, 1));
    ASSERT_TRUE(second.start(good_pool, 1));
    // With --same-stratum the dev-fee thread uses rpc_url. The port-1 fallback given to start()
    // must never be contacted.
    opt_same_stratum = true;
    set_text_option(&rpc_url, first.url.c_str());
    capture();
    start("stratum+tcp://127.0.0.1:1");   // never used: the user's URL is
    EXPECT_NE(next_with(first.peer, "RECV ").find("mining.subscribe"), std::string::npos);
    ASSERT_TRUE(wait_until([] { return devfee_job().id == "df-2"; }, 10000));

    set_text_option(&rpc_url, second.url.c_str());
    // Changes rpc_url first and then raises the flip flag. The thread must connect to second,
    // close first, and clear the flag, which is checked after stop().
    devfee_follow_flip.store(true);
    EXPECT_NE(next_with(second.peer, "RECV ").find("mining.subscribe"), std::string::npos);
    EXPECT_EQ(next_with(first.peer, "EOF"), "EOF") << "the old connection is closed";
    stop();
    std::string log = captured();
    opt_same_stratum = false;
    EXPECT_FALSE(devfee_follow_flip.load());
    EXPECT_NE(log.find("Mining DevFee to user stratum"), std::string::npos) << log;
    EXPECT_NE(log.find("DevFee Stratum following User stratum flip"), std::string::npos) << log;
    EXPECT_NE(log.find("DevFee Stratum Connection changed to " + second.url), std::string::npos) << log;
}

TEST_F(devfee_thread, switch_mode_builds_shared_work_only_during_a_period_and_applies_the_time_limit)
{
    // Switch mode: jobs go into shared_work only during a period, and shared_work starts as the
    // user's user-1.
    opt_devfee_mode = true;
    {
        std::lock_guard<std::mutex> g(shared_work_lock);
        work_clear(&shared_work);
        snprintf(shared_work.hoo_job_id, sizeof shared_work.hoo_job_id, "user-1");
    }
    hoosat_pool pool;
    // The 1500 ms pause before df-2 leaves time to start a period while df-1 is current, so df-2
    // arrives during the period.
    ASSERT_TRUE(pool.start({"SUBSCRIBE", "SEND " + hoosat_difficulty("0.5"), "SEND " + hoosat_notify("df-1"),
                            "AUTHORIZE", "SLEEP 1500", "SEND " + hoosat_notify("df-2"), "SLEEP 300",
                            "SEND " + hoosat_difficulty("0.5")},
                           1));
    // devfee_shares and devfee_time_credits are globals the fixture doesn't reset, so only their
    // growth during the test is checked.
    const uint64_t shares_before = devfee_shares.load(), credits_before = devfee_time_credits;
    capture();
    start(pool.url);
    auto ctx_job = [] {
        std::lock_guard<std::mutex> g(shared_work_lock);
        return std::string(devfee_ctx->work.hoo_job_id);
    };
    // df-1 reaches devfee_ctx->work, but with no period it must not replace shared_work or raise a
    // flag.
    ASSERT_TRUE(wait_until([&] { return ctx_job() == "df-1"; }, 10000));
    {
        std::lock_guard<std::mutex> g(shared_work_lock);
        EXPECT_STREQ(shared_work.hoo_job_id, "user-1") << "no period: the user's work stays";
    }
    EXPECT_FALSE(any_restart_flag());

    // A period that began 30 minutes ago: the next pass counts a time-limit
    // step, and the new dev-fee job goes into shared_work.
    devfee_switch_time.store(time(nullptr) - 1800);
    devfee_active.store(true);
    bool built = wait_until([] {
        std::lock_guard<std::mutex> g(shared_work_lock);
        return strcmp(shared_work.hoo_job_id, "df-2") == 0;
    }, 10000);
    stop();
    devfee_active.store(false);
    devfee_switch_time.store(0);
    std::string log = captured();
    ASSERT_TRUE(built) << log;
    {
        std::lock_guard<std::mutex> g(shared_work_lock);
        EXPECT_EQ(shared_work.type, DEVFEE);
        EXPECT_STREQ(shared_work.worker, devfee_user);
        work_clear(&shared_work);
    }
    EXPECT_STREQ(devfee_last_job_id, "df-2");
    EXPECT_TRUE(any_restart_flag());
    // Every limit step adds one share and one time credit, so the two increases must be equal.
    uint64_t steps = devfee_shares.load() - shares_before;
    EXPECT_GE(steps, 1u);
    EXPECT_EQ(devfee_time_credits - credits_before, steps);
    EXPECT_NE(log.find("DEVFEE time limit reached, switching back to user mining."), std::string::npos) << log;
}
