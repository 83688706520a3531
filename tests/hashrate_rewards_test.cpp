// Rewards query against a fake rewards service on 127.0.0.1 (and ::1): the
// request it sends, the lifetime BLUE totals and the inferred RED line, and
// what it does with hostile replies (error statuses, control characters, bad
// JSON, bodies far over any real reply, a refused connection).
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <netinet/in.h>
#include <string>
#include <sys/socket.h>
#include <unistd.h>

#include "devfee.h"
#include "fake_process.h"
#include "options.h"
#include "rewards.h"

namespace {
// The fake service is a script kept beside the tests.
const std::string service_script = std::string(TARVIC_TEST_DIR) + "/fakes/rewards_service.py";

// Lowercase hex, two digits a byte ("A" gives "41"); an empty body is sent as "-" rather than as
// nothing.
std::string hex_of(const std::string &bytes)
{
    static const char digits[] = "0123456789abcdef";
    std::string out;
    for (unsigned char c : bytes)
        out += {digits[c >> 4], digits[c & 15]};
    return out.empty() ? "-" : out;
}

// Wall-clock milliseconds, the clock the paid times in a reply are read against.
long long now_ms()
{
    using namespace std::chrono;
    return duration_cast<milliseconds>(system_clock::now().time_since_epoch()).count();
}

std::string query_output()
{
    testing::internal::CaptureStdout();
    rewards_query();
    return testing::internal::GetCapturedStdout();
}

// A port on 127.0.0.1 that nothing listens on (bound, then released).
int closed_port()
{
    // Binding port 0 lets the kernel choose a free port; once the socket is closed nothing listens
    // there. A failed bind or lookup returns 0.
    int fd = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    if (bind(fd, reinterpret_cast<sockaddr *>(&a), sizeof a) != 0 ||
        getsockname(fd, reinterpret_cast<sockaddr *>(&a), &len) != 0)
        return 0;
    close(fd);
    return ntohs(a.sin_port);
}

bool ipv6_loopback_usable()
{
    // The IPv6 test is skipped where ::1 cannot be bound.
    int fd = socket(AF_INET6, SOCK_STREAM, 0);
    if (fd < 0)
        return false;
    sockaddr_in6 a{};
    a.sin6_family = AF_INET6;
    a.sin6_addr = in6addr_loopback;
    bool ok = bind(fd, reinterpret_cast<sockaddr *>(&a), sizeof a) == 0;
    close(fd);
    return ok;
}

void set_identity(const char *wallet, const char *worker)
{
    snprintf(user_wallet, sizeof user_wallet, "%s", wallet);
    snprintf(user_worker, sizeof user_worker, "%s", worker);
}

// Each test starts with proxy variables removed, since curl would otherwise send the loopback
// request to a proxy, with the lifetime totals cleared and no shares solved.
class rewards_service_test : public testing::Test {
protected:
    fake_process service;

    void SetUp() override
    {
        for (const char *v : {"http_proxy", "HTTP_PROXY", "https_proxy", "HTTPS_PROXY", "all_proxy", "ALL_PROXY"})
            unsetenv(v);
        rewards_reset();
        devfee_user_shares = 0;
        set_identity("hoosattest:qpwallet", "");
    }
    void TearDown() override { opt_rpc_url[0] = '\0'; }

    bool start_service(bool ipv6 = false)
    {
        if (!service.start(service_script, ipv6 ? std::vector<std::string>{"--ipv6"} : std::vector<std::string>{}))
            return false;
        int port = fake_port(service);
        snprintf(opt_rpc_url, sizeof opt_rpc_url, ipv6 ? "http://[::1]:%d" : "http://127.0.0.1:%d", port);
        return port > 0;
    }
    bool reply(int status, const std::string &body)
    {
        // Tells the fake what to answer to the next request: the status and the hex-encoded body.
        return service.command("reply " + std::to_string(status) + " " + hex_of(body));
    }
};

std::string blocks_reply(long long now)
{
    std::string t90 = std::to_string(now - 90000), t1h = std::to_string(now - 3600000);
    // Worked totals: aa 150000000 atoms and bb 50000000 make 2.00000000 at 1e8 atoms a unit; cc's
    // string amount adds nothing but still counts as a block, so 3 blocks, avg 0.66666667. The
    // repeated aa, the empty or numeric hash and the non-objects are skipped; cc's bad paidAt
    // leaves it untimed, so "last" comes from aa, 90 s ago.
    return "[{\"minedBlueHash\":\"aa\",\"rewardAtoms\":150000000,\"paidAt\":" + t90 + "},"
           "{\"MinedBlueHash\":\"bb\",\"RewardAtoms\":50000000,\"PaidAtMS\":" + t1h + "},"
           // a paid time of the wrong type: the later keys are not tried
           "{\"minedBlueHash\":\"cc\",\"rewardAtoms\":\"100\",\"paidAt\":\"x\",\"paidAtMS\":" +
           std::to_string(now) + "},"
           "{\"minedBlueHash\":\"aa\",\"rewardAtoms\":999},"     // repeated in the same reply
           "{\"minedBlueHash\":\"\"},{\"minedBlueHash\":5},42,\"text\",{}]";
}
}  // namespace

TEST_F(rewards_service_test, counts_new_blocks_once_and_infers_red_from_solved_shares)
{
    ASSERT_TRUE(start_service());
    set_identity("hoosattest:qp wallet&x", "rig 1");
    devfee_user_shares = 10;
    ASSERT_TRUE(reply(200, blocks_reply(now_ms())));

    std::string out = query_output();
    std::string request = service.wait_for("GET ");
    // The address and worker are percent-encoded (':' as %3A, ' ' as %20, '&' as %26) and the
    // query always asks for 400 blocks.
    EXPECT_EQ(request, "GET /miner/rewards?address=hoosattest%3Aqp%20wallet%26x&worker=rig%201&limit=400 UA "
                       "vesk-agent/1.0");
    EXPECT_NE(out.find("[REWARDS] \x1b[38;5;33mBLUE (lifetime): 3 blocks | total: 2.00000000 | avg: 0.66666667 | "
                       "last: 90s ago | +3 new"),
              std::string::npos) << out;
    // RED is solved shares minus blue blocks: 10 - 3 = 7, that is 70.0% of those solved, and blue
    // is 30.0%.
    EXPECT_NE(out.find("RED (inferred): 7\x1b[01;37m (solved & submitted=10, blue=3, unpaid/solved=70.0%, "
                       "blue/solved=30.0%)"),
              std::string::npos) << out;

    // The same blocks again add nothing.
    out = query_output();
    EXPECT_NE(out.find("BLUE (lifetime): 3 blocks | total: 2.00000000"), std::string::npos) << out;
    EXPECT_NE(out.find("+0 new"), std::string::npos) << out;

    // Another wallet starts the lifetime totals again.
    set_identity("hoosattest:other", "rig 1");
    out = query_output();
    EXPECT_NE(out.find("BLUE (lifetime): 3 blocks | total: 2.00000000"), std::string::npos) << out;
    EXPECT_NE(out.find("+3 new"), std::string::npos) << out;
}

TEST_F(rewards_service_test, without_worker_the_query_and_summary_leave_it_out)
{
    ASSERT_TRUE(start_service());
    devfee_user_shares = 4;
    ASSERT_TRUE(reply(200, ""));    // an empty body counts as an empty list
    std::string out = query_output();
    EXPECT_EQ(service.wait_for("GET "), "GET /miner/rewards?address=hoosattest%3Aqpwallet&limit=400 UA vesk-agent/1.0");
    EXPECT_NE(out.find("BLUE (lifetime): 0 blocks | total: 0.00000000 | avg: 0.00000000 | last: n/a ago | +0 new"),
              std::string::npos) << out;
    // With no blue block there is no RED line, even with 4 shares solved.
    EXPECT_EQ(out.find("RED"), std::string::npos) << out;
}

TEST_F(rewards_service_test, hostile_replies_are_logged_cleanly_and_change_nothing)
{
    ASSERT_TRUE(start_service());
    // A first good reply leaves one block (1.00000000) that every hostile reply below must leave
    // in place.
    ASSERT_TRUE(reply(200, "[{\"minedBlueHash\":\"kept\",\"rewardAtoms\":100000000}]"));
    query_output();

    const std::string long_tail(400, 'x');
    struct { int status; std::string body; const char *expect; } cases[] = {
        {500, "oops\x1b[2J\r\nbad" + long_tail, "[Rewards] API error: http 500 body: oops?[2J??bad"},
        {302, "moved", "[Rewards] API error: http 302 body: moved"},
        {200, "{not json\x07\x1b]0;t\x07", "[Rewards] API error: json parse error: "},
        {200, std::string("[1,\0 2]", 7), "[Rewards] API error: json parse error: "},
        {200, "{\"minedBlueHash\":\"x\"}", "[Rewards] API error: json is not an array"},
    };
    for (auto &c : cases) {
        SCOPED_TRACE(c.expect);
        ASSERT_TRUE(reply(c.status, c.body));
        std::string out = query_output();
        EXPECT_NE(out.find(c.expect), std::string::npos) << out;
        EXPECT_EQ(out.find("\x1b[2J"), std::string::npos);
        EXPECT_EQ(out.find('\x07'), std::string::npos);
        EXPECT_EQ(out.find("BLUE"), std::string::npos);
        EXPECT_EQ(out.find(long_tail.substr(0, 200)), std::string::npos) << "at most 200 bytes of an error body";
    }

    // A body of 16 MiB is cut off well before it is all read.
    ASSERT_TRUE(service.command("huge 16"));
    std::string out = query_output();
    EXPECT_NE(out.find("[Rewards] API error: curl perform error: "), std::string::npos) << out;

    // Negative amounts and times count as none; the earlier block is still there.
    ASSERT_TRUE(reply(200, "[{\"minedBlueHash\":\"neg\",\"rewardAtoms\":-500000000,\"paidAt\":-7}]"));
    out = query_output();
    EXPECT_NE(out.find("BLUE (lifetime): 2 blocks | total: 1.00000000 | avg: 0.50000000 | last: n/a ago | +1 new"),
              std::string::npos) << out;
}

TEST_F(rewards_service_test, ipv6_service_url_is_reached)
{
    if (!ipv6_loopback_usable())
        GTEST_SKIP() << "no IPv6 loopback here";
    ASSERT_TRUE(start_service(true));
    ASSERT_TRUE(reply(200, "[{\"minedBlueHash\":\"v6\",\"rewardAtoms\":100000000}]"));
    std::string out = query_output();
    EXPECT_NE(out.find("BLUE (lifetime): 1 blocks | total: 1.00000000"), std::string::npos) << out;
}

// A service that sends new hashes in every reply cannot make the remembered
// set grow without end: the oldest are forgotten first, the recent ones (all a
// reply of the query's 400 blocks can hold) stay remembered.
TEST_F(rewards_service_test, remembered_hashes_are_capped)
{
    ASSERT_TRUE(start_service());
    auto reply_of = [](int first, int count) {
        std::string body = "[";
        for (int i = first; i < first + count; i++)
            body += (i > first ? ",{\"minedBlueHash\":\"h" : "{\"minedBlueHash\":\"h") + std::to_string(i) + "\"}";
        return body + "]";
    };
    int sent = 0;
    // Each reply brings 2000 hashes never sent before, until rewards_seen_max + 1000 have gone
    // out, more than the set can hold.
    while (sent < static_cast<int>(rewards_seen_max) + 1000) {
        ASSERT_TRUE(reply(200, reply_of(sent, 2000)));
        std::string out = query_output();
        ASSERT_NE(out.find("+2000 new"), std::string::npos) << out.substr(0, 300);
        sent += 2000;
    }
    EXPECT_EQ(rewards_seen_count(), rewards_seen_max);
    // The newest 400 are still remembered, so this reply adds none.
    ASSERT_TRUE(reply(200, reply_of(sent - 400, 400)));    // the newest 400 again
    std::string out = query_output();
    EXPECT_NE(out.find("+0 new"), std::string::npos) << out;
    EXPECT_EQ(rewards_seen_count(), rewards_seen_max);
}

TEST(rewards_query, refused_connection_and_missing_wallet_are_reported)
{
    rewards_reset();
    // A port nobody listens on makes curl fail, and that failure is reported.
    snprintf(opt_rpc_url, sizeof opt_rpc_url, "http://127.0.0.1:%d", closed_port());
    set_identity("hoosattest:qpwallet", "");
    std::string out = query_output();
    EXPECT_NE(out.find("[Rewards] API error: curl perform error: "), std::string::npos) << out;

    // With no wallet the query stops at its config check, before any request.
    set_identity("", "");
    out = query_output();
    EXPECT_NE(out.find("[Rewards] invalid config"), std::string::npos) << out;
    opt_rpc_url[0] = '\0';
}

TEST(rewards_query, resolution_target_of_the_service_url)
{
    const std::string long_host(256, 'h');
    struct { std::string url; const char *host; int port; bool needs_dns; } cases[] = {
        {"http://127.0.0.1:5556", "127.0.0.1", 5556, false},
        {"http://10.0.0.255", "10.0.0.255", 80, false},
        {"https://rewards.example:8443/api", "rewards.example", 8443, true},
        {"http://rewards.example", "rewards.example", 80, true},
        {"https://rewards.example", "rewards.example", 443, true},
        {"rewards.example:99", "rewards.example", 99, true},
        {"http://256.1.1.1", "256.1.1.1", 80, true},            // not an address: a name
        {"http://rewards.example:12345678", "", 80, false},    // no usable port: no entry
        {"http://rewards.example:80x", "", 80, false},
        {"http://[::1]:5556", "", 80, false},
        {"http://:80", "", 80, false},
        {"http://" + long_host, "", 80, false},
    };
    for (auto &c : cases) {
        SCOPED_TRACE(c.url);
        rewards_target t = rewards_resolve_target(c.url.c_str());
        EXPECT_EQ(t.needs_dns, c.needs_dns);
        if (c.needs_dns) {
            EXPECT_EQ(t.host, c.host);
            EXPECT_EQ(t.port, c.port);
        }
    }
}

TEST(rewards_query, age_of_the_last_payment)
{
    // Negative ages show as 0s; under 120000 ms in seconds, under 7200000 ms in whole minutes
    // (7199999 is 119m), then in whole hours.
    struct { long long ms; const char *text; } cases[] = {
        {-5, "0s"}, {90000, "90s"}, {119999, "119s"}, {120000, "2m"},
        {45 * 60000LL, "45m"}, {7199999, "119m"}, {7200000, "2h"}, {3 * 3600000LL + 5, "3h"},
    };
    for (auto &c : cases)
        EXPECT_EQ(rewards_age_text(c.ms), c.text) << c.ms;
}
