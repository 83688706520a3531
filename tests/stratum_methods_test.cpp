// Pool methods on a context without a pool: what each line stores or refuses,
// and the receive side of the transport over a socket pair.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <jansson.h>
#include <sys/socket.h>
#include <unistd.h>

#include "hex.h"
#include "network_ops.h"
#include "options.h"
#include "run_process.h"
#include "stratum.h"

namespace {
// Dispatches one pool line with stdout captured; the result goes out through handled and the
// captured log is returned so refusals can be checked for a log line.
std::string quiet_dispatch(stratum_ctx *ctx, const std::string &line, bool *handled)
{
    testing::internal::CaptureStdout();
    *handled = dispatch_stratum_method(ctx, line.c_str());
    return testing::internal::GetCapturedStdout();
}

// Builds a Hoosat notify whose params are the id, the header words and the timestamp; fields and
// ts are pasted in as raw JSON so tests can feed negatives, floats or huge numbers.
std::string notify_hoo(const std::string &id, const std::string &fields, const std::string &ts)
{
    return R"({"id":null,"method":"mining.notify","params":[")" + id + R"(",[)" + fields + "]," + ts + "]}";
}
}  // namespace

TEST(stratum_methods, hoosat_difficulty_to_target)
{
    // The method table and network flags are globals; each test sets them first.
    opt_hoo = true;
    opt_xel = false;
    net_ops = &hoohash_pool_ops;
    // Difficulty 1 gives 00000000ffff…, doubling it halves the target, 2^-32
    // (2.3283064365386963e-10) moves the all-ones value up 32 bits, and 2^32 leaves eight zero
    // bytes in front; zero, negative, too small, string and null are refused.
    struct { const char *param; bool ok; const char *target; double sharediff; } cases[] = {
        {"1", true, "00000000ffffffffffffffffffffffffffffffffffffffffffffffffffffffff", 0.9999847414},
        {"2", true, "000000007fffffffffffffffffffffffffffffffffffffffffffffffffffffff", 1.9999694834},
        {"2.3283064365386963e-10", true, "ffffffffffffffffffffffffffffffffffffffffffffffffffffffff00000000", 4294901760.0 / 18446744073709551615.0},
        {"4294967296", true, "0000000000000000ffffffffffffffffffffffffffffffffffffffffffffffff", 0},
        // Refused: the previous target (difficulty 2) stays.
        {"0", false, nullptr, 0}, {"-1", false, nullptr, 0}, {"1e-12", false, nullptr, 0},
        {"\"3\"", false, nullptr, 0}, {"null", false, nullptr, 0},
    };
    stratum_ctx ctx;
    for (auto &c : cases) {
        bool handled = false;
        // Refused cases first set difficulty 2, so the kept target and pool_diff show the refusal
        // changed nothing.
        if (!c.ok)   // start from difficulty 2
            quiet_dispatch(&ctx, R"({"id":null,"method":"mining.set_difficulty","params":[2]})", &handled);
        std::string log = quiet_dispatch(&ctx, std::string(R"({"id":null,"method":"mining.set_difficulty","params":[)") + c.param + "]}", &handled);
        EXPECT_EQ(handled, c.ok) << c.param;
        std::string target = hex_of(ctx.hoo_target, 32);
        if (c.ok) {
            EXPECT_EQ(target, c.target) << c.param;
            EXPECT_NEAR(ctx.sharediff, c.sharediff, 1e-9) << c.param;
        } else {
            // Only the first eight bytes are compared, enough to tell difficulty 2 from any other
            // case.
            EXPECT_EQ(target.substr(0, 16), "000000007fffffff") << c.param;
            EXPECT_DOUBLE_EQ(ctx.pool_diff, 2.0) << c.param;
            EXPECT_FALSE(log.empty()) << c.param << ": refused without a log line";
        }
    }
}

TEST(stratum_methods, hoosat_notify_fast_path)
{
    opt_hoo = true;
    opt_xel = false;
    net_ops = &hoohash_pool_ops;
    // f31 holds the 31 numbers "1,2,…,31" and f32 one more, just past the accepted count.
    std::string f31 = "1", f32;
    for (int i = 1; i < 31; i++)
        f31 += "," + std::to_string(i + 1);
    f32 = f31 + ",32";
    // The header is 8 bytes per word plus 8 for the timestamp: 4 words give 40, 3 give 32, 31 give
    // 256, and 32 words (264) are refused. Ids of 32 characters pass and 33 do not; the method
    // name matches in any case, and key order or an extra "METHOD" key does not matter.
    struct { std::string line; bool ok; size_t len; const char *id; } cases[] = {
        {notify_hoo("a", "1,2,3,4", "18446744073709551615"), true, 40, "a"},
        {notify_hoo("b", "1,2,3", "-1"), true, 32, "b"},                  // stored with a warning
        {notify_hoo("c", f31, "7"), true, 256, "c"},
        {notify_hoo(std::string(32, 'i'), "1,2,3,4", "1"), true, 40, nullptr},
        {R"({"params":["d",[1,2,3,4],1],"METHOD":"x","method":"Mining.Notify"})", true, 40, "d"},
        // Refused: the job "d" stays.
        {notify_hoo("e", f32, "7"), false, 0, nullptr},
        {notify_hoo(std::string(33, 'i'), "1,2,3,4", "1"), false, 0, nullptr},
        {notify_hoo("f", "1,2,-3,4", "1"), false, 0, nullptr},
        {notify_hoo("g", "1,2,3.0,4", "1"), false, 0, nullptr},
        {notify_hoo("h\\u0001", "1,2,3,4", "1"), false, 0, nullptr},
        {R"({"id":null,"method":"mining.notify","params":["i",[1,2,3,4]]})", false, 0, nullptr},
        {R"({"id":null,"method":"mining.notify","params":[1,[1,2,3,4],1]})", false, 0, nullptr},
        {R"({"id":null,"method":"mining.notify"})", false, 0, nullptr},
    };
    stratum_ctx ctx;
    for (auto &c : cases) {
        bool handled = false;
        std::string log = quiet_dispatch(&ctx, c.line, &handled);
        EXPECT_EQ(handled, c.ok) << c.line << log;
        if (c.ok) {
            EXPECT_EQ(ctx.hoo_header_len, c.len) << c.line;
            // The 32-character id case carries no expected id, so its stored id is not compared.
            if (c.id) {
                EXPECT_STREQ(ctx.hoo_job_id, c.id);
            }
            // The length warning is logged exactly when the header is not 40 bytes.
            EXPECT_EQ(c.len != 40, log.find("HOO header length is not 40") != std::string::npos) << c.line;
        } else {
            // After each refusal the last accepted job, "d", is still the stored one.
            EXPECT_STREQ(ctx.hoo_job_id, "d") << c.line;
            EXPECT_EQ(ctx.hoo_header_len, 40u) << c.line;
        }
        if (c.id && strcmp(c.id, "b") == 0) {   // a negative timestamp as its two's complement
            // With three words the timestamp starts at byte 24 (3 × 8), and -1 is stored as all
            // ones.
            EXPECT_EQ(hex_of(ctx.hoo_header + 24, 8), "ffffffffffffffff");
        }
    }
}

TEST(stratum_methods, xelis_notify_refuses_unsound_jobs)
{
    opt_hoo = false;
    opt_xel = true;
    net_ops = &xelis_pool_ops;
    const std::string h(64, 'c');
    // Builds a XELIS notify whose params are id, hex timestamp, hex header hash, algorithm name
    // and a flag, each as raw JSON text.
    auto notify = [](const std::string &id, const std::string &ts, const std::string &hash) {
        return R"({"id":null,"method":"mining.notify","params":[)" + id + "," + ts + "," + hash + R"(,"xel/v3",true]})";
    };
    // Ids up to 255 characters pass and 256 do not, timestamps up to 16 hex digits pass and 17 do
    // not, and the hash must be exactly 64 hex digits; a non-hex digit, a null hash, a numeric id
    // or a missing fifth param is refused.
    struct { std::string line; bool ok; } cases[] = {
        {notify("\"j1\"", "\"ff\"", "\"" + h + "\""), true},
        {notify("\"" + std::string(255, 'k') + "\"", "\"" + std::string(16, 'f') + "\"", "\"" + h + "\""), true},
        {notify("\"j0\"", "\"ff\"", "\"" + h + "\""), true},
        // Refused: j0 stays.
        {notify("\"" + std::string(256, 'k') + "\"", "\"ff\"", "\"" + h + "\""), false},
        {notify("\"j2\"", "\"" + std::string(17, 'f') + "\"", "\"" + h + "\""), false},
        {notify("\"j3\"", "\"ff\"", "\"" + h.substr(1) + "\""), false},
        {notify("\"j4\"", "\"ff\"", "\"" + h.substr(1) + "z\""), false},
        {notify("\"j5\"", "\"fg\"", "\"" + h + "\""), false},
        {notify("\"j6\"", "\"ff\"", "null"), false},
        {notify("7", "\"ff\"", "\"" + h + "\""), false},
        {R"({"id":null,"method":"mining.notify","params":["j8","ff",")" + h + R"(","xel/v3"]})", false},
    };
    stratum_ctx ctx;
    // A job takes the context's pool difficulty, so presetting it shows up in pool_job.diff.
    ctx.pool_diff = 100;
    for (auto &c : cases) {
        bool handled = false;
        std::string log = quiet_dispatch(&ctx, c.line, &handled);
        EXPECT_EQ(handled, c.ok) << c.line.substr(0, 120) << log;
    }
    EXPECT_EQ(ctx.pool_job.job_id, "j0");
    // The work text starts with the 64-digit hash followed by the timestamp padded to 16 hex
    // digits, "ff" becoming "00000000000000ff".
    EXPECT_EQ(std::string(ctx.miner_work_text, 80), h + "00000000000000ff");
    EXPECT_DOUBLE_EQ(ctx.pool_job.diff, 100);
    // Resets the global so later tests do not start with XELIS on.
    opt_xel = false;
}

TEST(stratum_methods, reconnect_keeps_the_scheme_and_checks_the_host)
{
    net_ops = &xelis_pool_ops;
    // A reconnect keeps the current scheme (tcps stays tcps) and takes the port as string or
    // number; with opt_no_redirect the line is handled but the URL stays. A host with '@' or '/',
    // a port above 65535 or a missing port is refused and leaves the URL unchanged.
    struct { const char *from, *params; bool no_redirect, ok; const char *to; } cases[] = {
        {"stratum+tcps://127.0.0.1:1", R"(["10.0.0.1","4444"])", false, true, "stratum+tcps://10.0.0.1:4444"},
        {"stratum+tcp://127.0.0.1:1", R"(["pool-2.example.org",3333])", false, true, "stratum+tcp://pool-2.example.org:3333"},
        {"stratum+tcp://127.0.0.1:1", R"(["10.0.0.1",3333])", true, true, "stratum+tcp://127.0.0.1:1"},
        {"stratum+tcp://127.0.0.1:1", R"(["evil@host/x",3333])", false, false, "stratum+tcp://127.0.0.1:1"},
        {"stratum+tcp://127.0.0.1:1", R"(["10.0.0.1",70000])", false, false, "stratum+tcp://127.0.0.1:1"},
        {"stratum+tcp://127.0.0.1:1", R"(["10.0.0.1"])", false, false, "stratum+tcp://127.0.0.1:1"},
    };
    for (auto &c : cases) {
        stratum_ctx ctx;
        stratum_set_url(&ctx, c.from);
        // opt_no_redirect is global and is reset after the loop.
        opt_no_redirect = c.no_redirect;
        bool handled = false;
        quiet_dispatch(&ctx, std::string(R"({"id":null,"method":"client.reconnect","params":)") + c.params + "}", &handled);
        EXPECT_EQ(handled, c.ok) << c.params;
        EXPECT_EQ(stratum_get_url(&ctx), c.to) << c.params;
    }
    opt_no_redirect = false;
}

TEST(stratum_methods, extranonce_bounds)
{
    net_ops = &xelis_pool_ops;
    // The extranonce1 size is half the hex length; "zz11" stops decoding at its first pair, so
    // both bytes stay zero. A second param of 1 or 33, a missing one, a numeric first param or 66
    // hex digits is refused, while 64 digits pass; refused lines leave both sizes at 0.
    struct { const char *params; bool ok; size_t size, n2; const char *bytes; } cases[] = {
        {R"(["0011aabb",4])", true, 4, 4, "0011aabb"},
        {R"(["zz11",4])", true, 2, 4, "0000"},            // a bad pair stops the decoding only
        {R"(["0011",1])", false, 0, 0, nullptr},
        {R"(["0011",33])", false, 0, 0, nullptr},
        {R"(["0011"])", false, 0, 0, nullptr},
        {R"([7,4])", false, 0, 0, nullptr},
        {R"([")" "0011223344556677889900112233445566778899001122334455667788990011" R"(",4])", true, 32, 4, nullptr},
        {R"([")" "001122334455667788990011223344556677889900112233445566778899001122" R"(",4])", false, 0, 0, nullptr},
    };
    for (auto &c : cases) {
        stratum_ctx ctx;
        bool handled = false;
        quiet_dispatch(&ctx, std::string(R"({"id":null,"method":"mining.set_extranonce","params":)") + c.params + "}", &handled);
        EXPECT_EQ(handled, c.ok) << c.params;
        EXPECT_EQ(ctx.xnonce1_size, c.size) << c.params;
        EXPECT_EQ(ctx.extranonce2_size, c.n2) << c.params;
        if (c.bytes) {
            EXPECT_EQ(hex_of(ctx.xnonce1, ctx.xnonce1_size), c.bytes);
        }
    }
}

namespace {
// A context whose "socket" is one end of a socket pair; the test writes the
// pool's bytes into the other end.
struct socket_pair_ctx {
    stratum_ctx ctx;
    int peer = -1;
    // The stream pair lets the test play the pool: bytes written to peer are what
    // stratum_recv_line reads from ctx.sock.
    socket_pair_ctx()
    {
        int fds[2];
        if (socketpair(AF_UNIX, SOCK_STREAM, 0, fds) == 0) {
            ctx.sock = fds[0];
            peer = fds[1];
        }
    }
    // Closes whichever ends are still open; a test that closes peer itself sets it to -1 first.
    ~socket_pair_ctx()
    {
        if (ctx.sock >= 0)
            close(ctx.sock);
        if (peer >= 0)
            close(peer);
    }
    // A short write would put the stream out of step with the expected lines, so it fails the
    // test.
    void pool_writes(const std::string &bytes) { ASSERT_EQ(write(peer, bytes.data(), bytes.size()), ssize_t(bytes.size())); }
    std::string line()
    {
        std::string l;
        return stratum_recv_line(&ctx, &l) ? l : "<none>";
    }
};
}  // namespace

TEST(stratum_recv_line, lines_from_the_stream)
{
    socket_pair_ctx s;
    std::string long_line(5000, 'L');
    // A CR before the newline is kept, empty lines are skipped, and a 5000-byte line comes back
    // whole.
    s.pool_writes("one\ntwo\r\n\n\n" + long_line + "\n");
    EXPECT_EQ(s.line(), "one");
    EXPECT_EQ(s.line(), "two\r");
    EXPECT_EQ(s.line(), long_line);
    s.pool_writes("\n");   // a bare keep-alive newline is no line and no failure
    // A NUL inside the line is dropped: "th\0ree" arrives as "three".
    s.pool_writes(std::string("th\0ree", 6) + "\n");
    EXPECT_EQ(s.line(), "three");

    testing::internal::CaptureStdout();
    // Together the two writes put stratum_line_max + 1 bytes before the newline, one more than
    // allowed, split so the limit is crossed in the second write.
    s.pool_writes(std::string(stratum_line_max - 10, 'x'));
    s.pool_writes(std::string(11, 'x') + "\nafter\n");
    std::string l = s.line();
    std::string log = testing::internal::GetCapturedStdout();
    // The over-long line is dropped with a log line and the next one, "after", comes out whole.
    EXPECT_EQ(l.substr(0, 40), "after") << l.size();
    EXPECT_NE(log.find("Pool line longer than 65536 bytes dropped"), std::string::npos);

    s.pool_writes("half a li");
    // Half a line followed by end of stream gives no line and a failure log; peer is set to -1 so
    // the destructor does not close it again.
    close(s.peer);
    s.peer = -1;
    testing::internal::CaptureStdout();
    EXPECT_EQ(s.line(), "<none>");
    EXPECT_NE(testing::internal::GetCapturedStdout().find("stratum_recv_line failed"), std::string::npos);
}

TEST(stratum_json, escape_and_id_rules)
{
    EXPECT_EQ(json_escape("a\"b\\c\n"), "a\\\"b\\\\c\\u000a");
    // Ids must be non-empty, no longer than the given limit (33 characters fail at 32), and free
    // of quotes and DEL.
    EXPECT_TRUE(stratum_id_acceptable("job-1.x", 32));
    EXPECT_FALSE(stratum_id_acceptable("", 32));
    EXPECT_FALSE(stratum_id_acceptable("a\"b", 32));
    EXPECT_FALSE(stratum_id_acceptable("a\x7f", 32));
    EXPECT_FALSE(stratum_id_acceptable(std::string(33, 'a').c_str(), 32));
    // stratum_min_difficulty is finite, and NaN and infinity are not valid difficulties.
    EXPECT_TRUE(std::isfinite(stratum_min_difficulty));
    EXPECT_FALSE(stratum_difficulty_valid(std::nan("")));
    EXPECT_FALSE(stratum_difficulty_valid(INFINITY));
}
