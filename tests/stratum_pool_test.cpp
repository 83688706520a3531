// End to end against fake pools on 127.0.0.1, plain and TLS, one per dialect:
// the exact lines the miner sends, what it keeps from the pool's lines, and
// hostile pools that it must survive.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstring>
#include <thread>

#include "fakes/pool_fixture.h"
#include "hex.h"
#include "network_ops.h"
#include "options.h"
#include "run_process.h"
#include "stratum.h"

namespace {
// Sets the global options for Hoosat mining; opt_protocol off keeps protocol lines out of captured
// logs unless a test turns it on.
void use_hoosat()
{
    opt_hoo = true;
    opt_xel = false;
    net_ops = &hoohash_pool_ops;
    opt_algo = 75;
    opt_timeout = 10;
    opt_protocol = false;
}

// Starts with the XELIS method table but opt_xel off, so a test can check that the subscription
// reply switched it on.
void use_xelis_by_detection()
{
    opt_hoo = false;
    opt_xel = false;   // the subscription reply turns it on
    net_ops = &xelis_pool_ops;
    opt_algo = 74;
    opt_timeout = 10;
    opt_protocol = false;
}

// Reads and dispatches lines until the connection ends; the results in order.
std::vector<bool> drain(stratum_ctx *ctx, size_t max_lines, void (*on_line)(stratum_ctx *, const std::string &) = nullptr)
{
    std::vector<bool> handled;
    std::string line;
    while (handled.size() < max_lines && stratum_recv_line(ctx, &line)) {
        if (on_line)
            on_line(ctx, line);
        handled.push_back(dispatch_stratum_method(ctx, line.c_str()));
    }
    return handled;
}

// Runs each test over plain TCP and over TLS; TearDown closes the connection so a failed ASSERT
// leaves none open, and it also runs after tests that closed it themselves.
class stratum_pool_test : public testing::TestWithParam<bool> {
protected:
    bool tls() const { return GetParam(); }
    void TearDown() override { stratum_close_connection(&ctx); }
    stratum_ctx ctx;
    fake_pool pool;
};
}  // namespace

TEST_P(stratum_pool_test, hoosat_session_and_answers)
{
    use_hoosat();
    // set_difficulty arrives before the authorize answer, so the nine lines drained later start at
    // the notify and end with a bare result, the only one not handled.
    std::vector<std::string> script = {
        "SUBSCRIBE",
        R"(SEND {"id":null,"method":"mining.set_difficulty","params":[2]})",
        "AUTHORIZE",
        R"(SEND {"id":null,"method":"mining.notify","params":["job1",[18446744073709551615,9223372036854775808,9007199254740993,0],1700000000123]})",
        R"(SEND {"id":7,"method":"mining.ping","params":[]})",
        R"(SEND {"id":8,"method":"client.get_version","params":[]})",
        R"(SEND {"id":9,"method":"CLIENT.GET_ALGO","params":[]})",
        R"(SEND {"id":"x","method":"client.mystery","params":[]})",
        R"(SEND {"id":10,"method":"client.show_message","params":["hello"]})",
        R"(SEND {"id":11,"method":"client.get_stats","params":[]})",
        R"(SEND {"id":null,"method":"set_extranonce","params":["abcd"]})",
        R"(SEND {"id":5,"result":true,"error":null})",
    };
    ASSERT_TRUE(pool.start("hoosat", script, tls()));
    // ctx.name is the bracketed prefix of the context's log lines, checked below as "[User]".
    snprintf(ctx.name, sizeof ctx.name, "User");
    // Makes client.get_stats answer with the "disabled" error.
    stratum_stats_allowed = false;

    testing::internal::CaptureStdout();
    bool opened = stratum_open_connection(&ctx, pool.url.c_str());
    // Protocol logging is on only around subscribe and login, so the log shows the authorize line
    // with the password as "***" while the pool still gets the real one with its quote escaped.
    opt_protocol = true;
    bool subscribed = opened && stratum_subscribe(&ctx, "hoosattest:qq.w1");
    bool logged_in = subscribed && stratum_login(&ctx, "hoosattest:qq.w1", "secret\"pw");
    opt_protocol = false;
    std::string log = testing::internal::GetCapturedStdout();
    ASSERT_TRUE(opened && subscribed && logged_in) << log;
    EXPECT_EQ(log.find("secret"), std::string::npos) << "password in the log";
    EXPECT_NE(log.find(R"("params": ["hoosattest:qq.w1", "***"]})"), std::string::npos) << log;
    if (tls()) {
        // Over TLS the pool certificate's SHA-256 fingerprint must be logged under the context
        // name.
        std::string fp = pool_cert_fingerprint();
        ASSERT_FALSE(fp.empty());
        EXPECT_NE(log.find("[User] Pool certificate SHA-256 fingerprint: " + fp), std::string::npos) << log;
    }

    std::vector<bool> handled = drain(&ctx, 9);
    // Every request gets an answer, including the unknown method (an error reply) and get_stats
    // (disabled); only the bare result for id 5 is not handled.
    EXPECT_EQ(handled, (std::vector<bool>{true, true, true, true, true, true, true, true, false}));
    // Closing first lets the pool see end of stream, so received_until("EOF") returns.
    stratum_close_connection(&ctx);
    // Exact bytes: the string id "x" is echoed as a string, and the upper-case CLIENT.GET_ALGO is
    // answered like the lower-case form.
    EXPECT_EQ(pool.peer.received_until("EOF"), (std::vector<std::string>{
        R"({"id": 1, "method": "mining.subscribe", "params": ["tarvic/1.3.11"]})",
        R"({"id": 2, "method": "mining.authorize", "params": ["hoosattest:qq.w1", "secret\"pw"]})",
        R"({"id":7,"result":"pong","error":null})",
        R"({"id": 8, "error": null, "result": "tarvic/1.3.11"})",
        R"({"id": 9, "error": null, "result": "hoohashv110"})",
        R"({"id": "x", "result": false, "error": {"code": 38, "message": "unknown method"}})",
        R"({"id": 10, "error": null, "result": true})",
        R"({"id": 11, "error": {"code": 1, "message": "disabled"}})",
    }));
}

TEST_P(stratum_pool_test, hoosat_job_and_difficulty_are_kept)
{
    use_hoosat();
    ASSERT_TRUE(pool.start("hoosat", {
        "SUBSCRIBE",
        R"(SEND {"id":null,"method":"mining.set_difficulty","params":[2]})",
        "AUTHORIZE",
        R"(SEND {"id":null,"method":"mining.notify","params":["job1",[18446744073709551615,9223372036854775808,9007199254740993,0],1700000000123]})",
        R"(SEND {"id":null,"method":"set_extranonce","params":["abcd"]})",
    }, tls()));
    ASSERT_TRUE(stratum_open_connection(&ctx, pool.url.c_str()));
    ASSERT_TRUE(stratum_subscribe(&ctx, "hoosattest:qq"));
    ASSERT_TRUE(stratum_login(&ctx, "hoosattest:qq", "x"));
    // set_difficulty was already handled during login, so the two drained lines are the notify and
    // the set_extranonce without the "mining." prefix.
    EXPECT_EQ(drain(&ctx, 2), (std::vector<bool>{true, true}));

    // Job fields are read under job_lock, as any other reader of the job would.
    std::lock_guard<std::mutex> g(ctx.job_lock);
    EXPECT_TRUE(ctx.hoo_job_ready);
    EXPECT_STREQ(ctx.hoo_job_id, "job1");
    // Four words and the timestamp make 40 bytes: 2^64−1 gives all ones, 2^63 gives 80 in its last
    // byte, 2^53+1 = 9007199254740993, not exact in a double, gives 0100000000002000, and
    // 1700000000123 = 0x18BCFE5687B gives 7b68e5cf8b010000.
    EXPECT_EQ(ctx.hoo_header_len, 40u);
    // Words above 2^63 and 2^53 kept exactly, little-endian, then the timestamp.
    EXPECT_EQ(hex_of(ctx.hoo_header, 40), "ffffffffffffffff" "0000000000000080" "0100000000002000"
                                          "0000000000000000" "7b68e5cf8b010000");
    // Difficulty 2 from before login gives the same target and share difficulty as in the
    // set_difficulty table.
    EXPECT_EQ(hex_of(ctx.hoo_target, 8), "000000007fffffff");
    EXPECT_NEAR(ctx.sharediff, 1.9999694834, 1e-9);
    EXPECT_DOUBLE_EQ(ctx.pool_diff, 2.0);
    EXPECT_STREQ(ctx.hoo_extranonce, "abcd");
}

TEST_P(stratum_pool_test, xelis_session_job_and_answers)
{
    use_xelis_by_detection();
    const std::string header(64, 'a');
    // Here difficulty and job come after the authorize answer; the notify goes out through the
    // fake pool's BYTES step.
    ASSERT_TRUE(pool.start("xelis", {
        "SUBSCRIBE",
        "AUTHORIZE",
        R"(SEND {"id":null,"method":"mining.set_difficulty","params":[5000]})",
        R"(BYTES {"id":null,"method":"mining.notify","params":["jobA","18c3b2a1f00",")" + header + R"(","xel/v3",true]})",
        R"(SEND {"id":12,"method":"mining.ping"})",
        R"(SEND {"id":13,"method":"client.get_algo","params":[]})",
    }, tls()));
    ASSERT_TRUE(stratum_open_connection(&ctx, pool.url.c_str()));
    ASSERT_TRUE(stratum_subscribe(&ctx, "xel:WALLET1.a.b"));
    EXPECT_TRUE(opt_xel);
    ASSERT_TRUE(stratum_login(&ctx, "xel:WALLET1.a.b", "x"));
    // set_difficulty, the notify, a ping without params and get_algo are all handled.
    EXPECT_EQ(drain(&ctx, 4), (std::vector<bool>{true, true, true, true}));
    stratum_close_connection(&ctx);
    // From "xel:WALLET1.a.b" the subscribe carries "a.b", the part after the first dot, and
    // authorize splits at the last dot into "xel:WALLET1.a" and worker "b", then the password.
    EXPECT_EQ(pool.peer.received_until("EOF"), (std::vector<std::string>{
        R"({"id": 1, "method": "mining.subscribe", "params": ["a.b", ["xel/v3"]]})",
        R"({"id": 2, "method": "mining.authorize", "params": ["xel:WALLET1.a", "b", "x"]})",
        R"({"id":12,"result":"pong","error":null})",
        R"({"id": 13, "error": null, "result": "xelisv3"})",
    }));
    // opt_xel is global and was turned on by the session.
    opt_xel = false;
}

TEST_P(stratum_pool_test, xelis_job_fields)
{
    use_xelis_by_detection();
    const std::string header = "0123456789abcdef0123456789abcdef0123456789abcdef0123456789abcdef";
    // The job comes before the authorize answer, so stratum_login itself must dispatch it.
    ASSERT_TRUE(pool.start("xelis", {
        "SUBSCRIBE",
        R"(SEND {"id":null,"method":"mining.set_difficulty","params":[5000]})",
        R"(SEND {"id":null,"method":"mining.notify","params":["jobA","18c3b2a1f00",")" + header + R"(","xel/v3",true]})",
        "AUTHORIZE",
    }, tls()));
    ASSERT_TRUE(stratum_open_connection(&ctx, pool.url.c_str()));
    ASSERT_TRUE(stratum_subscribe(&ctx, "xel:W"));
    ASSERT_TRUE(stratum_login(&ctx, "xel:W", "x"));   // the job arrives before the answer
    std::lock_guard<std::mutex> g(ctx.job_lock);
    EXPECT_TRUE(ctx.xelis_ready.load());
    // worker_name and session_id come from the fake pool's subscription reply.
    EXPECT_STREQ(ctx.worker_name, "tarvic");
    EXPECT_EQ(ctx.session_id, "sess01");
    // The 224 characters are the 64-digit header, the timestamp "18c3b2a1f00" padded to 16 digits,
    // 16 zeros, then 64 '1's and 64 '2's: 64 + 16 + 16 + 64 + 64.
    EXPECT_EQ(std::string(ctx.miner_work_text, 224),
              header + "0000018c3b2a1f00" + std::string(16, '0') + std::string(64, '1') +
                  std::string(64, '2'));
    EXPECT_EQ(ctx.pool_job.job_id, "jobA");
    EXPECT_DOUBLE_EQ(ctx.pool_job.diff, 5000);
    uint8_t expect[32];
    // The target must equal xelis_diff_to_target of the same difficulty.
    xelis_diff_to_target(expect, 5000);
    EXPECT_EQ(hex_of(ctx.pool_job.target, 32), hex_of(expect, 32));
    opt_xel = false;
}

// Over-long lines, absurd lengths and values, a line a byte at a time, a
// large TLS record holding two lines, a connection closed mid-line: each bad
// line is dropped and the session goes on to the end.
TEST_P(stratum_pool_test, hostile_hoosat_pool_is_survived)
{
    use_hoosat();
    std::string fields40 = "1";
    // fields40 holds 40 words, over the 31 a header may carry.
    for (int i = 1; i < 40; i++)
        fields40 += ",1";
    // Only set_difficulty 1, good0, good1, the ping and good2 are sound; every other line, from
    // the 70000-byte JUNK step to a word of 2^64 or a quoted id, must be refused or dropped
    // without ending the session.
    ASSERT_TRUE(pool.start("hoosat", {
        "SUBSCRIBE",
        "AUTHORIZE",
        R"(SEND {"id":null,"method":"mining.set_difficulty","params":[1]})",
        R"(SEND {"id":null,"method":"mining.notify","params":["good0",[1,2,3,4],5]})",
        "JUNK 70000",
        R"(SEND {"id":null,"method":"mining.notify","params":[")" + std::string(33, 'j') + R"(",[1,2,3,4],5]})",
        R"(SEND {"id":null,"method":"mining.notify","params":["j2",[)" + fields40 + R"(],5]})",
        R"(SEND {"id":null,"method":"mining.notify","params":["j3",[1,-2,3,4],5]})",
        R"(SEND {"id":null,"method":"mining.notify","params":["j4",[1,5.0,3,4],5]})",
        R"(SEND {"id":null,"method":"mining.notify","params":["j5",[1,2,3,18446744073709551616],5]})",
        R"(SEND {"id":null,"method":"mining.notify","params":["j\"6",[1,2,3,4],5]})",
        R"(SEND {"id":null,"method":"mining.notify","params":"none"})",
        R"(SEND {"id":null,"method":"mining.set_difficulty","params":[-1]})",
        R"(SEND {"id":null,"method":"mining.set_difficulty","params":[1e-12]})",
        R"(SEND {"id":null,"method":"mining.set_difficulty","params":[0]})",
        R"(SEND {"id":null,"method":"mining.set_difficulty","params":["3"]})",
        R"(SEND {"id":null,"method":"mining.set_extranonce","params":[")" + std::string(80, 'a') + R"(",4]})",
        "SEND {{{ not json",
        R"(BYTES {"id":null,"method":"mining.notify","params":["good1",[5,6,7,8],9]})",
        R"(SEND {"id":3,"method":"mining.ping","params":[]})",
        "READ",
        R"(RECORD 4087 {"id":null,"method":"mining.notify","params":["good2",[9,9,9,9],9]})",
        "SLEEP 500",
        R"(RAW {"id":null,"method":"mining.notify","par)",
        "CLOSE",
    }, tls()));
    ASSERT_TRUE(stratum_open_connection(&ctx, pool.url.c_str()));
    ASSERT_TRUE(stratum_subscribe(&ctx, "hoosattest:qq"));
    ASSERT_TRUE(stratum_login(&ctx, "hoosattest:qq", "x"));
    // static because the lambda below must convert to a plain function pointer and so cannot
    // capture; it is reset before each run.
    static bool pending_seen;
    pending_seen = false;
    // Up to 100 lines, more than the script sends, so the loop ends when the pool closes mid-line.
    std::vector<bool> handled = drain(&ctx, 100, [](stratum_ctx *c, const std::string &line) {
        // The next line is already received (over TLS: decrypted and held by
        // OpenSSL, nothing left on the socket); it must count as readable.
        if (line.rfind("yyyy", 0) == 0)
            pending_seen = stratum_wait_readable(c, 0);
    });
    EXPECT_TRUE(pending_seen);
    EXPECT_EQ(std::count(handled.begin(), handled.end(), true), 5) << "set_difficulty, good0, good1, ping, good2";
    {
        std::lock_guard<std::mutex> g(ctx.job_lock);
        EXPECT_STREQ(ctx.hoo_job_id, "good2");
        EXPECT_EQ(hex_of(ctx.hoo_header, 8), "0900000000000000");
        // Difficulty 1 gives 00000000ffffffff, still there after the four refused difficulties.
        EXPECT_EQ(hex_of(ctx.hoo_target, 8), "00000000ffffffff") << "refused difficulties keep the target";
    }
    stratum_close_connection(&ctx);
    std::vector<std::string> sent = pool.peer.received_until("EOF");
    // The pool receives only subscribe, authorize and the one ping reply; refused lines send
    // nothing back.
    ASSERT_EQ(sent.size(), 3u);
    EXPECT_EQ(sent[2], R"({"id":3,"result":"pong","error":null})");
}

// The five seconds the subscription waits bound the whole reply line. Over
// TLS 1.3 the pool's session tickets make the socket readable at once and
// carry no line; half a line is no line either.
TEST_P(stratum_pool_test, a_subscription_reply_that_never_ends_is_given_up_after_five_seconds)
{
    use_hoosat();
    // Two runs: a pool that never answers, and one that sends the start of the reply with no
    // newline.
    for (const char *half_line : {"", R"({"id": 1, "result")"}) {
        fake_pool silent;
        // The pool sleeps far past five seconds, so only the subscription's own limit ends the
        // wait.
        std::vector<std::string> script = {"READ", "SLEEP 20000", "CLOSE"};
        if (*half_line)
            script.insert(script.begin() + 1, std::string("RAW ") + half_line);
        ASSERT_TRUE(silent.start("hoosat", script, tls()));
        ASSERT_TRUE(stratum_open_connection(&ctx, silent.url.c_str()));
        testing::internal::CaptureStdout();
        auto start = std::chrono::steady_clock::now();
        bool subscribed = stratum_subscribe(&ctx, "hoosattest:qq");
        auto took = std::chrono::steady_clock::now() - start;
        std::string log = testing::internal::GetCapturedStdout();
        EXPECT_FALSE(subscribed) << half_line;
        // About five seconds, with 100 ms of slack, and well short of the pool's sleep.
        EXPECT_GE(took, std::chrono::milliseconds(4900)) << half_line;
        EXPECT_LT(took, std::chrono::seconds(10)) << half_line;
        EXPECT_NE(log.find("stratum_subscribe timed out"), std::string::npos) << half_line << "\n" << log;
        stratum_close_connection(&ctx);
    }
}

// The work I/O thread drops a connection whose submit broke it while the
// context's own thread is reading lines from it: the receive buffer the one
// reads is the buffer the other empties, so both touch it under socket_lock.
TEST_P(stratum_pool_test, a_connection_dropped_by_another_thread_ends_the_reading_cleanly)
{
    use_hoosat();
    // 400 pings keep the reader busy, and the SLEEP after them keeps the pool's end open, so the
    // reading ends only because the connection is dropped here.
    const std::string ping = R"({"id":7,"method":"mining.ping","params":[]})";
    std::vector<std::string> script;
    for (int i = 0; i < 400; i++)
        script.push_back("SEND " + ping);
    script.push_back("SLEEP 5000");
    ASSERT_TRUE(pool.start("hoosat", script, tls()));
    testing::internal::CaptureStdout();
    ASSERT_TRUE(stratum_open_connection(&ctx, pool.url.c_str()));
    std::atomic<int> lines{0};
    std::vector<std::string> got;
    std::thread reader([&] {
        std::string line;
        while (stratum_recv_line(&ctx, &line)) {
            got.push_back(line);
            lines.fetch_add(1);
        }
    });
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    // Waits, at most 30 seconds, until the reader has taken 20 lines and is mid-stream.
    while (lines.load() < 20 && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    stratum_drop_transport(&ctx);   // as a submit that broke the connection does
    // The reader's loop must end once the transport is gone.
    reader.join();
    std::string log = testing::internal::GetCapturedStdout();
    EXPECT_GE(got.size(), 20u);
    EXPECT_FALSE(stratum_connected(&ctx));
    // Every line the reader got is a whole ping, none cut or mixed by the concurrent drop.
    for (const std::string &line : got)
        ASSERT_EQ(line, ping);
}

// Every TEST_P runs twice, with the names plain and tls.
INSTANTIATE_TEST_SUITE_P(transport, stratum_pool_test, testing::Values(false, true),
                         [](const auto &info) { return std::string(info.param ? "tls" : "plain"); });

// A peer that accepts the connection but never answers the TLS handshake is
// given up within seconds, never later than --timeout, and the context is left
// unconnected.
TEST(stratum_tls, handshake_is_bounded_by_the_timeout)
{
    fake_pool pool;
    // The fake pool speaks plain TCP while the URL asks for TLS, so the peer accepts and never
    // answers the handshake.
    ASSERT_TRUE(pool.start("hoosat", {"SLEEP 30000", "CLOSE"}, false));
    std::string url = "stratum+tcps://127.0.0.1:" + std::to_string(pool.peer.port);
    stratum_ctx ctx;
    // opt_timeout is global; one second here, put back to the tests' usual 10 afterwards.
    opt_timeout = 1;
    testing::internal::CaptureStdout();
    auto start = std::chrono::steady_clock::now();
    bool opened = stratum_open_connection(&ctx, url.c_str());
    auto took = std::chrono::steady_clock::now() - start;
    std::string log = testing::internal::GetCapturedStdout();
    opt_timeout = 10;
    EXPECT_FALSE(opened);
    EXPECT_LT(took, std::chrono::seconds(20)) << "gave up before the peer's 30 s";
    // The failure log names the timeout that was used.
    EXPECT_NE(log.find("OpenSSL SSL_connect failed: no handshake within 1 seconds"), std::string::npos) << log;
    EXPECT_FALSE(stratum_connected(&ctx));
    // After the failed open a send is refused, and close can still be called.
    EXPECT_FALSE(stratum_send_line(&ctx, "{}"));
    stratum_close_connection(&ctx);
}
