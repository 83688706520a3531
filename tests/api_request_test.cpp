// Monitoring API in-process: the allow list, request parsing, the WebSocket
// answer, the commands and their refusals, one served connection.
#include <arpa/inet.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "api.h"
#include "miner.h"
#include "network_ops.h"
#include "stratum.h"
#include "options.h"
#include "options_reset.h"
#include "stratum_ctx.h"
#include "workio.h"

namespace {
struct allow_case {
    const char *text;
    std::vector<api_allow_entry> rows;
};

TEST(api_allow, parses_items_prefixes_and_lengths)
{
    const allow_case cases[] = {
        {"127.0.0.1", {{0x7f000001, 0xffffffff}}},
        {"0.0.0.0", {{0, 0}}},
        {"W:10.1.2.3/8, \t192.168.1.77/24", {{0x0a000000, 0xff000000}, {0xc0a80100, 0xffffff00}}},
        {",,127.0.0.1,", {{0x7f000001, 0xffffffff}}},
        {"10.1", {{0x0a010000, 0xffffffff}}},                 // missing parts are 0
        {"1.2.3.4.5", {{0x01020304, 0xffffffff}}},            // text after a fourth part ignored
        {"10.0.0.0/0,10.0.0.0/33,300.1.1.1,10.-1.0.0", {}},   // bad lengths and parts skipped
        {"abc,W:", {}},
        {"1.2.3.4/32", {{0x01020304, 0xffffffff}}},
    };
    for (const allow_case &c : cases) {
        std::vector<api_allow_entry> got = api_allow_parse(c.text);
        ASSERT_EQ(got.size(), c.rows.size()) << c.text;
        for (size_t i = 0; i < got.size(); i++) {
            EXPECT_EQ(got[i].address, c.rows[i].address) << c.text << " row " << i;
            EXPECT_EQ(got[i].mask, c.rows[i].mask) << c.text << " row " << i;
        }
    }
}

TEST(api_allow, admits_only_listed_clients)
{
    std::vector<api_allow_entry> list = api_allow_parse("W:10.0.0.0/8,127.0.0.1");
    EXPECT_TRUE(api_client_allowed(list, 0x0a010203));
    EXPECT_TRUE(api_client_allowed(list, 0x7f000001));
    EXPECT_FALSE(api_client_allowed(list, 0x0b000001));
    EXPECT_FALSE(api_client_allowed(list, 0x7f000002));
    EXPECT_TRUE(api_client_allowed(api_allow_parse("0.0.0.0"), 0xc0a80001));
}

TEST(api_allow, one_address_is_bound_a_list_listens_everywhere)
{
    EXPECT_EQ(api_listen_address("127.0.0.1"), htonl(0x7f000001));
    for (const char *list : {"127.0.0.1,10.0.0.1", "W:127.0.0.1", "10.0.0.0/8", "127.1"})
        EXPECT_EQ(api_listen_address(list), htonl(INADDR_ANY)) << list;
}

std::string ws_get(const std::string &path, const std::string &extra = "")
{
    return "GET /" + path + " HTTP/1.1\r\nHost: 127.0.0.1\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
           "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\nSec-WebSocket-Version: 13\r\n" + extra + "\r\n";
}

api_request parse(const std::string &text)
{
    return api_parse_request(text.data(), text.size());
}

TEST(api_request, plain_and_path_forms)
{
    struct {
        std::string text;
        bool websocket;
        const char *command;
        bool has_param;
        const char *param;
    } cases[] = {
        {"summary", false, "summary", false, ""},
        {"summary\r\n", false, "summary", false, ""},
        {"summary|", false, "summary", true, ""},
        {"seturl|a|", false, "seturl", true, "a"},
        {std::string("threads\0junk", 12), false, "threads", false, ""},
        {ws_get("threads"), true, "threads", false, ""},
        {ws_get("seturl/a/b"), true, "seturl", true, "a"},
        {ws_get("seturl/stratum%2Btcp%3A%2F%2F127.0.0.1%3A3333"), true, "seturl", true, "stratum+tcp://127.0.0.1:3333"},
        {"GET /help HTTP/1.1\r\nHost: x\r\n\r\n", false, "help", false, ""},
        // Only a request that begins with GET is HTTP: a body is never parsed.
        {"POST / HTTP/1.1\r\n\r\nGET /quit HTTP/1.1\r\nSec-WebSocket-Key: x\r\n", false,
         "POST / HTTP/1.1\r\n\r\nGET /quit HTTP/1.1\r\nSec-WebSocket-Key: x", false, ""},
    };
    for (const auto &c : cases) {
        api_request r = parse(c.text);
        EXPECT_TRUE(r.valid) << c.text;
        EXPECT_EQ(r.websocket, c.websocket) << c.text;
        EXPECT_EQ(r.command, c.command) << c.text;
        EXPECT_EQ(r.has_param, c.has_param) << c.text;
        EXPECT_EQ(r.param, c.param) << c.text;
    }
}

TEST(api_request, headers_and_hostile_input)
{
    api_request r = parse("GET /quit HTTP/1.1\r\nsec-websocket-key: abc\r\nORIGIN: http://page\r\n\r\n");
    EXPECT_TRUE(r.websocket);
    EXPECT_EQ(r.key, "abc");
    EXPECT_TRUE(r.has_origin);
    // A key line without ':' is no header; headers after the blank line are body.
    r = parse("GET /quit HTTP/1.1\r\nSec-WebSocket-Key abc\r\n\r\nSec-WebSocket-Key: late\r\n");
    EXPECT_FALSE(r.websocket);
    EXPECT_FALSE(parse(ws_get(std::string(300, 'a'))).valid);
    EXPECT_TRUE(parse(ws_get(std::string(255, 'a'))).valid);
    EXPECT_FALSE(parse("GET /x HTTP/1.1\r\nSec-WebSocket-Key: " + std::string(92, 'k') + "\r\n\r\n").valid);
    for (const char *bad : {"seturl/%zz", "seturl/abc%4", "seturl/a%00b"})
        EXPECT_TRUE(parse(ws_get(bad)).param_bad) << bad;
    r = parse(ws_get("threads", "Sec-WebSocket-Protocol: chat, text\r\n"));
    EXPECT_TRUE(r.offers_text_protocol);
    EXPECT_FALSE(parse(ws_get("threads", "Sec-WebSocket-Protocol: textual\r\n")).offers_text_protocol);
    // Only the first 1,024 bytes count.
    std::string big = "summary" + std::string(2000, ' ');
    EXPECT_EQ(parse(big).command.size(), 1024u);
}

TEST(api_websocket, rfc_accept_value_protocol_and_frame_lengths)
{
    api_request r = parse(ws_get("threads"));
    std::string out = api_websocket_response(r, "hi", 2);
    EXPECT_NE(out.find("Sec-WebSocket-Accept: s3pPLMBiTxaQ9kYGzzhZRbK+xOo=\r\n"), std::string::npos);
    EXPECT_EQ(out.find("Sec-WebSocket-Protocol"), std::string::npos);
    EXPECT_EQ(out.compare(0, 32, "HTTP/1.1 101 Switching Protocol\r"), 0);
    size_t body = out.find("\r\n\r\n") + 4;
    EXPECT_EQ(out.substr(body), std::string("\x81\x02hi", 4));

    r.offers_text_protocol = true;
    out = api_websocket_response(r, "", 0);
    EXPECT_NE(out.find("\r\nSec-WebSocket-Protocol: text\r\n\r\n"), std::string::npos);

    std::string text(16384, 'x');
    for (size_t len : {size_t{125}, size_t{126}, size_t{16384}}) {
        out = api_websocket_response(r, text.data(), len);
        std::string frame = out.substr(out.find("\r\n\r\n") + 4);
        ASSERT_EQ(static_cast<uint8_t>(frame[0]), 0x81);
        if (len < 126) {
            EXPECT_EQ(static_cast<uint8_t>(frame[1]), len);
            EXPECT_EQ(frame.size(), 2 + len);
        } else {
            EXPECT_EQ(static_cast<uint8_t>(frame[1]), 126);
            EXPECT_EQ((static_cast<uint8_t>(frame[2]) << 8) | static_cast<uint8_t>(frame[3]), static_cast<int>(len));
            EXPECT_EQ(frame.size(), 4 + len);
        }
    }
}

class api_commands_test : public testing::Test {
protected:
    void SetUp() override
    {
        reset_options();
        api_quit_requested = false;
        stratum_url_changed = false;
    }
    void TearDown() override
    {
        api_quit_requested = false;
        reset_options();
    }
    std::string answer(const std::string &request, bool *quit = nullptr)
    {
        bool q = false;
        std::string out = api_answer(parse(request), "127.0.0.1", reply.get(), &q);
        if (quit)
            *quit = q;
        return out;
    }
    // The text frame's payload of a WebSocket answer (replies under 126 bytes).
    static std::string frame_text(const std::string &out)
    {
        size_t body = out.find("\r\n\r\n");
        if (body == std::string::npos || out.size() < body + 6)
            return "<no frame>";
        return out.substr(body + 6);
    }
    std::unique_ptr<char[]> reply{new char[api_reply_bytes]()};
};

TEST_F(api_commands_test, fixed_replies_and_unknown_commands)
{
    EXPECT_EQ(answer("help"), std::string("summary\nthreads\nseturl\nquit\ngpus\n|", 35));
    EXPECT_EQ(answer("gpus"), std::string(1, '\0'));
    EXPECT_EQ(answer("HELP"), "");
    EXPECT_EQ(answer("nonsense|x"), "");
    EXPECT_EQ(frame_text(answer(ws_get("help"))), "summary\nthreads\nseturl\nquit\ngpus\n|");
}

TEST_F(api_commands_test, quit_needs_remote_and_no_web_page_request)
{
    bool quit = true;
    EXPECT_EQ(frame_text(answer(ws_get("quit"), &quit)), "");   // no --api-remote: empty reply
    EXPECT_FALSE(quit);
    EXPECT_EQ(answer("quit", &quit), std::string(1, '\0'));
    EXPECT_FALSE(quit);

    opt_api_remote = 1;
    const std::string refused = "error=not allowed over plain HTTP or with an Origin header|";
    EXPECT_EQ(answer("GET /quit HTTP/1.1\r\n\r\n", &quit), refused + '\0');
    EXPECT_FALSE(quit);
    EXPECT_EQ(frame_text(answer(ws_get("quit", "Origin: http://page.example\r\n"), &quit)), refused);
    EXPECT_FALSE(quit);
    EXPECT_FALSE(api_quit_requested.load());

    EXPECT_EQ(answer("quit|\r\n", &quit), std::string("bye|") + '\0');   // a bare line over TCP
    EXPECT_TRUE(quit);
    api_quit_requested = false;
    EXPECT_EQ(frame_text(answer(ws_get("quit"), &quit)), "bye|");
    EXPECT_TRUE(quit);
}

TEST_F(api_commands_test, seturl_checks_the_url_and_keeps_the_mode)
{
    opt_api_remote = 1;
    have_stratum = true;
    set_text_option(&rpc_url, "stratum+tcp://127.0.0.1:1111");
    // Each of these would end the process through the option parser, or
    // switch pool mining to a node: refused with an error reply instead.
    EXPECT_EQ(frame_text(answer(ws_get("seturl"))), "error=invalid URL|");
    EXPECT_EQ(frame_text(answer(ws_get("seturl/ftp%3A%2F%2F127.0.0.1"))), "error=invalid URL|");
    EXPECT_EQ(frame_text(answer(ws_get("seturl/%2F%2F"))), "error=invalid URL|");
    EXPECT_EQ(frame_text(answer(ws_get("seturl/stratum%zz"))), "error=invalid URL|");
    EXPECT_EQ(frame_text(answer(ws_get("seturl/ws%3A%2F%2F127.0.0.1%3A9"))), "error=URL would change the mining mode|");
    EXPECT_EQ(answer("GET /seturl/stratum%2Btcp%3A%2F%2F127.0.0.1%3A2222 HTTP/1.1\r\n\r\n"),
              "error=not allowed over plain HTTP or with an Origin header|" + std::string(1, '\0'));
    EXPECT_FALSE(stratum_url_changed.load());
    EXPECT_EQ(current_rpc_url(), "stratum+tcp://127.0.0.1:1111");

    EXPECT_EQ(frame_text(answer(ws_get("seturl/stratum%2Btcp%3A%2F%2F127.0.0.1%3A2222"))), "ok|");
    EXPECT_TRUE(stratum_url_changed.load());
    EXPECT_EQ(current_rpc_url(), "stratum+tcp://127.0.0.1:2222");
    EXPECT_EQ(answer("seturl|stratum+tcp://127.0.0.1:3333\n"), std::string("ok|") + '\0');   // plain TCP line
    EXPECT_EQ(current_rpc_url(), "stratum+tcp://127.0.0.1:3333");
    EXPECT_TRUE(have_stratum);
    EXPECT_FALSE(xel_ws_solo);
}

TEST_F(api_commands_test, seturl_in_solo_mode_takes_only_node_urls)
{
    opt_api_remote = 1;
    have_stratum = false;
    xel_ws_solo = true;
    net_ops = &xelis_solo_ops;
    EXPECT_EQ(frame_text(answer(ws_get("seturl/stratum%2Btcp%3A%2F%2F127.0.0.1%3A1"))),
              "error=URL would change the mining mode|");
    EXPECT_EQ(frame_text(answer(ws_get("seturl/ws%3A%2F%2F127.0.0.1%3A9"))), "ok|");
    EXPECT_EQ(current_rpc_url(), "ws://127.0.0.1:9");
    EXPECT_TRUE(xel_ws_solo);
    EXPECT_FALSE(have_stratum);
    xel_ws_solo = false;
    net_ops = &xelis_pool_ops;
}

struct thread_state_guard {
    explicit thread_state_guard(int n)
        : stats(new miner_stats[static_cast<size_t>(n)]()), rates(new double[static_cast<size_t>(n)]())
    {
        saved_stats = thread_stats;
        saved_rates = thread_hashrates;
        thread_stats = stats.get();
        thread_hashrates = rates.get();
        opt_cpu_threads = n;
    }
    ~thread_state_guard()
    {
        thread_stats = saved_stats;
        thread_hashrates = saved_rates;
        opt_cpu_threads = 0;
    }
    std::unique_ptr<miner_stats[]> stats;
    std::unique_ptr<double[]> rates;
    miner_stats *saved_stats;
    double *saved_rates;
};

TEST_F(api_commands_test, threads_shows_real_rates_in_both_modes_and_stays_bounded)
{
    thread_state_guard g(3);
    api_reset_rate_origin();
    usleep(20000);
    g.stats[0].hash_count = 1000;                 // Hoohash: counted hashes only
    g.stats[1].rolling_hashrate = 2500.0;         // the rolling report has run
    g.rates[2] = 7000.0;                          // XelisV3 scan rate
    std::string out = answer("threads");
    ASSERT_FALSE(out.empty());
    std::string text(out.c_str());
    EXPECT_EQ(text.find("CPU=0;KHS=0.00|"), std::string::npos) << text;
    EXPECT_NE(text.find("|CPU=1;KHS=2.50|CPU=2;KHS=7.00|"), std::string::npos) << text;
    EXPECT_GT(api_thread_rate(0), 1000.0);

    thread_state_guard many(5000);
    out = answer("threads");
    ASSERT_EQ(out.back(), '\0');
    text = out.substr(0, out.size() - 1);
    EXPECT_LT(text.size(), api_reply_bytes);
    EXPECT_GT(text.size(), api_reply_bytes - 40);
    EXPECT_EQ(text.back(), '|');
    EXPECT_EQ(text.rfind("CPU=", 0), 0u);
}

TEST_F(api_commands_test, summary_reports_the_counters)
{
    thread_state_guard g(2);
    api_start_time = time(nullptr) - 120;
    accepted_count = 6;
    rejected_count = 1;
    solved_count = 6;
    global_hashrate = 123456;
    last_stratum_diff = 0.5;
    opt_algo = ALGO_HOOHASHV110;
    std::string text = answer("summary").c_str();
    accepted_count = rejected_count = solved_count = global_hashrate = 0;
    last_stratum_diff = 0;
    EXPECT_EQ(text.rfind("NAME=tarvic;VER=1.3.11;API=1.1;ALGO=hoohashv110;CPUS=2;KHS=123.46;GPUS=0;GKHS=0.00;"
                         "GSOLV=0;GACC=6;GREJ=1;SOLV=6;ACC=6;REJ=1;ACCMN=", 0),
              0u)
        << text;
    double per_minute = atof(text.c_str() + text.find("ACCMN=") + 6);
    EXPECT_NEAR(per_minute, 3.0, 0.03) << text;    // 6 accepted in 120 s
    EXPECT_NE(text.find(";DIFF=0.500000;"), std::string::npos);
    EXPECT_NE(text.find(";FAN=0;"), std::string::npos);
    EXPECT_EQ(text.back(), '|');
}

TEST(api_serve, ignores_clients_outside_the_list)
{
    std::unique_ptr<char[]> reply(new char[api_reply_bytes]());
    std::vector<api_allow_entry> allow = api_allow_parse("10.0.0.0/8");
    for (uint32_t client : {0x0a090909u, 0x0b000001u}) {
        int sv[2];
        ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, sv), 0);
        ASSERT_EQ(write(sv[1], "help", 4), 4);
        EXPECT_FALSE(api_serve_connection(sv[0], client, allow, reply.get()));
        close(sv[0]);
        char buf[64];
        ssize_t n = read(sv[1], buf, sizeof buf);
        close(sv[1]);
        if (client == 0x0a090909u)
            EXPECT_EQ(n, 35) << "an admitted client gets the help text and its NUL";
        else
            EXPECT_LE(n, 0) << "an ignored client gets nothing (end of stream or reset)";
    }
}
}  // namespace
