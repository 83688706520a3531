// Hoosat dev fee: the dev-fee user name, URL splitting, the candidate list
// (download over HTTPS, parsing, size bound) and the pool selection against a
// fake list server and fake pools on 127.0.0.1.
#include <gtest/gtest.h>

#include <regex>

#include "build_config.h"
#include "devfee.h"
#include "devfee_pool.h"
#include "devfee_user.h"
#include "devfee_xel.h"
#include "handles.h"
#include "dns.h"
#include "fakes/devfee_fixture.h"
#include "network_ops.h"
#include "options.h"
#include "stratum.h"

namespace {
// Sets the user name option, builds the dev-fee name from it and returns the global devfee_user
// the build wrote.
std::string devfee_user_for(const char *user)
{
    set_text_option(&rpc_user, user);
    build_devfee_user();
    return devfee_user;
}

// Runs select_devfee_pool with the log captured.
std::string select_logged(std::string *log)
{
    // select_devfee_pool logs on standard output; capturing it lets each test read the latencies
    // and decisions it printed.
    testing::internal::CaptureStdout();
    std::string url = select_devfee_pool();
    *log = testing::internal::GetCapturedStdout();
    return url;
}

class devfee_select : public testing::Test {
protected:
    void SetUp() override
    {
        // A name that slips through would be asked of a dead local server only.
        dns_set_servers({{"127.0.0.1", 9}});
        dns_set_timeout_ms(200);
        // These settings select the run the dev-fee pool is chosen for; same-stratum is off so the
        // candidate list is used.
        opt_hoo = true;
        opt_xel = false;
        net_ops = &hoohash_pool_ops;
        opt_algo = ALGO_HOOHASHV110;
        opt_same_stratum = false;
        opt_timeout = 10;
        devfee_user_for("hoosat:qq.rig1");
    }
    void TearDown() override
    {
        // Null endpoints restore the built-in ones, and the dev-fee context is closed in case
        // selection left a connection open.
        devfee_set_endpoints(nullptr, nullptr, nullptr);
        stratum_close_connection(devfee_ctx);
        dns_set_servers({});
    }
    // The list server's own CA file is passed, so its HTTPS certificate is accepted.
    void use_list(const list_server &list) { devfee_set_endpoints(list.url.c_str(), nullptr, list.ca_file().c_str()); }
};
}  // namespace

TEST(devfee_user, worker_from_the_user_name_or_three_random_letters)
{
    const std::string prefix = std::string("hoosat:") + TARVIC_DEVFEE_HOO_WALLET + ".";
    struct { const char *user; const char *worker; } cases[] = {
        {"hoosat:ADDR.rig-01", "rig-01"},
        {"hoosat:ADDR.a.b", "b"},
        {"hoosat:ADDR.r!g#7", "rg7"},
        {"hoosat:ADDR.abcdefghijklmnopqrst", "abcdefghijklmnop"},   // 20 usable characters keep 16
        {"hoosat:ADDR.a!b!c!d!e!f!g!h!i!j!k!l!m!n!o!p!q", "abcdefghijklmnop"},
        {"hoosat:ADDR.__--", "__--"},
    };
    // The worker is the part after the last dot, with characters other than letters, digits, "_"
    // and "-" dropped and the rest cut to 16; "r!g#7" becomes "rg7".
    for (auto &c : cases)
        EXPECT_EQ(devfee_user_for(c.user), prefix + c.worker + "_DF") << c.user;

    // Regex metacharacters in the prefix, the dot before the worker among them, are escaped so the
    // prefix is matched literally.
    const std::regex random_form(std::regex_replace(prefix, std::regex(R"([.^$|()\[\]{}*+?\\])"), R"(\$&)") +
                                 "[A-Za-z]{3}_DF");
    // With no dot, nothing after it, nothing usable, or an empty user, the worker is three random
    // letters.
    for (const char *user : {"hoosat:ADDR", "hoosat:ADDR.", "hoosat:ADDR.!!#", ""})
        EXPECT_TRUE(std::regex_match(devfee_user_for(user), random_form)) << user << " -> " << devfee_user;
    // A null user name also gives the random form.
    free(rpc_user);
    rpc_user = nullptr;
    build_devfee_user();
    EXPECT_TRUE(std::regex_match(std::string(devfee_user), random_form)) << devfee_user;
}

TEST(devfee_pool, split_url_host_port_cases)
{
    struct { const char *url; int rc; const char *host; int port; } cases[] = {
        {"stratum+tcp://127.0.0.1:5555", 0, "127.0.0.1", 5555},
        {"https://list.example:443/strata.txt", 0, "list.example", 443},
        {"stratum+tcps://h:", 0, "h", 0},                  // nothing after the colon
        {"stratum+tcp://:3333", 0, "", 3333},              // an empty host splits
        {"stratum+tcp://h:12ab", 0, "h", 12},
        {"stratum+tcp://h:1234567", 0, "h", 1234567},      // seven characters
        {"stratum+tcp://h:12345678", -1, nullptr, 0},      // eight
        {"stratum+tcp://h", -1, nullptr, 0},               // no port
        {"h:3333", -1, nullptr, 0},                        // no scheme
    };
    // port starts at -7 so a failed split can be seen to leave it untouched.
    for (auto &c : cases) {
        char host[256] = "untouched";
        int port = -7;
        EXPECT_EQ(split_url_host_port(c.url, host, &port), c.rc) << c.url;
        if (c.rc == 0) {
            EXPECT_STREQ(host, c.host) << c.url;
            EXPECT_EQ(port, c.port) << c.url;
        } else {
            EXPECT_EQ(port, -7) << c.url;
        }
    }
    // The host buffer holds 255 characters and a terminator: 256 are refused, 255 fit.
    std::string long_host = "stratum+tcp://" + std::string(256, 'h') + ":1";
    char host[256];
    int port = 0;
    EXPECT_EQ(split_url_host_port(long_host.c_str(), host, &port), -1);
    long_host = "stratum+tcp://" + std::string(255, 'h') + ":1";
    EXPECT_EQ(split_url_host_port(long_host.c_str(), host, &port), 0);
    EXPECT_EQ(strlen(host), 255u);
}

TEST(devfee_pool, candidate_lines_and_the_download_bound)
{
    // Comment and blank lines are skipped, leading whitespace trimmed, trailing spaces kept, and
    // either \r or \n ends a line, so "\rlast" yields "last".
    EXPECT_EQ(devfee_parse_candidates("# comment\r\n\r\n   stratum+tcp://a:1\n\t \t\n  # indented comment\n"
                                      "stratum+tcps://b:2  \rlast"),
              (std::vector<std::string>{"stratum+tcp://a:1", "stratum+tcps://b:2  ", "last"}));
    EXPECT_TRUE(devfee_parse_candidates("").empty());
    EXPECT_TRUE(devfee_parse_candidates("\n\n\r\n").empty());

    bounded_body body{{}, devfee_list_max_bytes};
    char chunk[4096] = {};
    size_t taken = 0;
    // 256 chunks of 4096 bytes are exactly 1 MiB, all accepted.
    for (int i = 0; i < 256; i++)
        taken += bounded_body_write(chunk, 1, sizeof chunk, &body);
    EXPECT_EQ(taken, 1u << 20);
    // A write callback returning less than it was given aborts the transfer.
    EXPECT_EQ(bounded_body_write(chunk, 1, 1, &body), 0u) << "a list beyond 1 MiB aborts the download";
}

TEST(devfee_pool, latency_of_a_tcp_connect)
{
    fakes_environment();
    hoosat_pool pool;
    ASSERT_TRUE(pool.start({"SUBSCRIBE"}, 1));
    int ms = devfee_measure_latency("127.0.0.1", pool.peer.port);
    EXPECT_GE(ms, 0);
    EXPECT_LT(ms, 1000);
    // A refused connection and an IPv6 address both report -1.
    EXPECT_EQ(devfee_measure_latency("127.0.0.1", closed_local_port()), -1);
    EXPECT_EQ(devfee_measure_latency("::1", pool.peer.port), -1) << "IPv6 addresses are not timed";
}

TEST_F(devfee_select, fastest_good_candidate_wins_and_the_rest_is_skipped)
{
    const std::vector<std::string> script = {"SUBSCRIBE"};
    hoosat_pool first, second;
    // Each good candidate sees the timing connect and the stratum test.
    ASSERT_TRUE(first.start(script, 2));
    ASSERT_TRUE(second.start(script, 2));
    int dead = closed_local_port();
    list_server list;
    // Before the two good pools stand a closed port, a non-stratum scheme, a URL without a port
    // and one with an empty host; only the first of these is timed.
    ASSERT_TRUE(list.start("# dev-fee pools\n\n   stratum+tcp://127.0.0.1:" + std::to_string(dead) + "\n" +
                           "http://127.0.0.1:80\n" + "stratum+tcp://127.0.0.1\n" + "stratum+tcp://:3333\n" +
                           first.url + "\r\n" + second.url + "\n"));
    use_list(list);

    std::string log;
    std::string chosen = select_logged(&log);
    // The lower latency wins; of equal ones, the earlier candidate.
    auto latency_of = [&log](const std::string &url) {
        std::smatch m;
        // The dots and "+" in the URL are escaped so it matches literally; -2 marks a URL with no
        // latency line at all.
        std::regex re(std::regex_replace(url, std::regex(R"([.+])"), R"(\$&)") + R"( latency: (-?\d+) ms)");
        return std::regex_search(log, m, re) ? std::stoi(m[1]) : -2;
    };
    int first_ms = latency_of(first.url), second_ms = latency_of(second.url);
    ASSERT_GE(first_ms, 0) << log;
    ASSERT_GE(second_ms, 0) << log;
    EXPECT_EQ(chosen, second_ms < first_ms ? second.url : first.url) << log;
    EXPECT_NE(log.find("Finding Best DevFee Stratum"), std::string::npos) << log;
    EXPECT_NE(log.find("Stratum " + first.url + " latency: "), std::string::npos) << log;
    EXPECT_NE(log.find("Stratum stratum+tcp://127.0.0.1:" + std::to_string(dead) + " latency: -1 ms"),
              std::string::npos) << log;
    EXPECT_NE(log.find("DevFee candidate Stratum " + first.url + " is good"), std::string::npos) << log;
    EXPECT_NE(log.find("DevFee candidate Stratum " + second.url + " is good"), std::string::npos) << log;
    EXPECT_EQ(log.find("DevFee candidate Stratum stratum+tcp://127.0.0.1:" + std::to_string(dead) + " is good"),
              std::string::npos);
    for (const char *skipped : {R"(http://127\.0\.0\.1:80)", R"(stratum\+tcp://127\.0\.0\.1[^:])", R"(stratum\+tcp://:3333)"})
        EXPECT_TRUE(std::regex_search(log, std::regex(std::string("not a stratum URL with a host and a port: ") + skipped)))
            << skipped << "\n" << log;
    EXPECT_NE(log.find("Selected best DevFee Stratum: " + chosen + " (latency " + std::to_string(std::min(first_ms, second_ms)) + " ms)"),
              std::string::npos) << log;
    // After selection no connection is left open on the dev-fee context.
    EXPECT_FALSE(stratum_connected(devfee_ctx)) << "the test connections are closed";

    std::string line;
    ASSERT_TRUE(list.peer.next_line(&line, 5000));
    // The list server reports the request line it received.
    EXPECT_EQ(line, "GET /strata.txt");
    // The stratum test subscribes as the dev-fee user and goes no further.
    std::vector<std::string> got = first.peer.received_until("DONE");
    ASSERT_EQ(got.size(), 1u);
    EXPECT_NE(got[0].find(R"("method": "mining.subscribe")"), std::string::npos) << got[0];
}

// "localhost" gets no address from the program's own resolver (it asks a dead
// local server here), so its latency is not measured, while libcurl still
// reaches it: a good candidate without a latency ranks after every measured
// one, yet is chosen when it is the only good one.
TEST_F(devfee_select, unmeasured_candidate_ranks_last_but_stays_selectable)
{
    hoosat_pool unmeasured, measured;
    ASSERT_TRUE(unmeasured.start({"SUBSCRIBE"}, 2));
    ASSERT_TRUE(measured.start({"SUBSCRIBE"}, 2));
    // The pool is named by "localhost", which the test resolver cannot answer, so its latency is
    // logged as -1.
    const std::string by_name = "stratum+tcp://localhost:" + std::to_string(unmeasured.peer.port);
    list_server both;
    ASSERT_TRUE(both.start(by_name + "\n" + measured.url + "\n"));
    use_list(both);
    std::string log;
    EXPECT_EQ(select_logged(&log), measured.url) << log;
    EXPECT_NE(log.find("Stratum " + by_name + " latency: -1 ms"), std::string::npos) << log;
    EXPECT_NE(log.find("DevFee candidate Stratum " + by_name + " is good"), std::string::npos) << log;

    list_server alone;
    ASSERT_TRUE(alone.start(by_name + "\n"));
    use_list(alone);
    EXPECT_EQ(select_logged(&log), by_name) << log;
    EXPECT_NE(log.find("Selected best DevFee Stratum: " + by_name + " (latency -1 ms)"), std::string::npos) << log;
}

TEST_F(devfee_select, no_usable_list_gives_nothing)
{
    // status is the HTTP status served, bytes a body size served instead of body, and trusted
    // whether the server's CA file is passed.
    struct { const char *what; std::string body; int status; long bytes; bool trusted; } cases[] = {
        {"only comments and bad lines", "# none\n\nftp://127.0.0.1:21\n", 200, 0, true},
        {"a candidate that fails its stratum test",
         "stratum+tcp://127.0.0.1:" + std::to_string(closed_local_port()) + "\n", 200, 0, true},
        {"an error page", "stratum+tcp://127.0.0.1:1\n", 404, 0, true},
        {"an empty body", "", 200, 0, true},
        {"a list over 1 MiB", "", 200, 2L << 20, true},
        {"a certificate nobody signed", "stratum+tcp://127.0.0.1:1\n", 200, 0, false},
    };
    for (auto &c : cases) {
        list_server list;
        ASSERT_TRUE(list.start(c.body, c.status, c.bytes)) << c.what;
        // Without a CA file the list server's certificate is not accepted and the download fails.
        devfee_set_endpoints(list.url.c_str(), nullptr, c.trusted ? list.ca_file().c_str() : nullptr);
        std::string log;
        EXPECT_EQ(select_logged(&log), "") << c.what << "\n" << log;
        EXPECT_EQ(log.find("Selected best"), std::string::npos) << c.what;
    }
    std::string unreachable = "https://127.0.0.1:" + std::to_string(closed_local_port()) + "/strata.txt";
    devfee_set_endpoints(unreachable.c_str(), nullptr, nullptr);
    std::string log;
    EXPECT_EQ(select_logged(&log), "") << log;
    // A list URL without a scheme fails the download and prints the failure line checked below.
    devfee_set_endpoints("no-scheme-here", nullptr, nullptr);
    EXPECT_EQ(select_logged(&log), "");
    EXPECT_NE(log.find("FAILED TO GET DEVFEE CANDIDATE STRATA"), std::string::npos) << log;
}

// Only the first 16 candidates of a list are tried, so a long list cannot
// hold up the start, however its entries behave.
TEST_F(devfee_select, only_the_first_sixteen_candidates_are_tried)
{
    hoosat_pool good;
    ASSERT_TRUE(good.start({"SUBSCRIBE"}, 2));
    const std::string dead = "stratum+tcp://127.0.0.1:" + std::to_string(closed_local_port());
    std::string text;
    // Sixteen closed ports fill the whole allowance, so the good pool in seventeenth place is
    // never timed.
    for (int i = 0; i < 16; i++)
        text += dead + "\n";
    list_server list;
    ASSERT_TRUE(list.start(text + good.url + "\n"));
    use_list(list);
    std::string log;
    EXPECT_EQ(select_logged(&log), "") << log;
    size_t timed = 0;
    // Each occurrence of the dead URL's latency line is counted, one per candidate tried.
    for (size_t at = log.find(dead + " latency: -1 ms"); at != std::string::npos; at = log.find(dead + " latency", at + 1))
        timed++;
    EXPECT_EQ(timed, 16u) << log;
    EXPECT_EQ(log.find(good.url), std::string::npos) << log;
    EXPECT_NE(log.find("DevFee candidate list holds 17 entries; the first 16 are tried"), std::string::npos) << log;
}

TEST_F(devfee_select, same_stratum_uses_the_user_url_without_a_download)
{
    list_server list;
    ASSERT_TRUE(list.start("stratum+tcp://127.0.0.1:1\n"));
    use_list(list);
    set_text_option(&rpc_url, "stratum+tcp://127.0.0.1:4444");
    opt_same_stratum = true;
    std::string log;
    // Same-stratum returns the user's own URL as the dev-fee pool.
    EXPECT_EQ(select_logged(&log), "stratum+tcp://127.0.0.1:4444");
    opt_same_stratum = false;
    EXPECT_NE(log.find("Mining DevFee to user stratum"), std::string::npos) << log;
    EXPECT_EQ(log.find("Finding Best"), std::string::npos);
    std::string line;
    // No request reaches the list server within 300 ms: the list is not downloaded at all.
    EXPECT_FALSE(list.peer.next_line(&line, 300)) << "unexpected request: " << line;
}

// Only a test replaces the built-in endpoints: the environment of the program
// does not (tarvic-testbin turns its variables into this call).
TEST(devfee_endpoints, test_values_replace_the_built_in_ones_and_the_environment_does_not)
{
    devfee_set_endpoints(nullptr, nullptr, nullptr);
    setenv("TARVIC_DEVFEE_LIST_URL", "https://127.0.0.1:9/strata.txt", 1);
    setenv("TARVIC_DEVFEE_POOL", "stratum+tcp://127.0.0.1:9", 1);
    // With endpoints reset, the set environment variables change nothing and the built-in
    // constants are returned.
    EXPECT_EQ(devfee_list_url(), TARVIC_DEVFEE_LIST_URL);
    EXPECT_EQ(devfee_fallback_pool_url(), TARVIC_DEVFEE_HOO_POOL_URL);
    EXPECT_EQ(devfee_xel_pool_url(), "stratum+tcps://" TARVIC_XEL_DEVFEE_HOST ":" TARVIC_XEL_DEVFEE_PORT);
    devfee_set_endpoints("https://127.0.0.1:8/x", "stratum+tcp://127.0.0.1:8", nullptr);
    EXPECT_EQ(devfee_list_url(), "https://127.0.0.1:8/x");
    EXPECT_EQ(devfee_fallback_pool_url(), "stratum+tcp://127.0.0.1:8");
    devfee_set_endpoints(nullptr, nullptr, nullptr);
    unsetenv("TARVIC_DEVFEE_LIST_URL");
    unsetenv("TARVIC_DEVFEE_POOL");
}
