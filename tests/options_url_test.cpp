// Pool URLs, credentials, backups, the user name split and --rpc-url, run
// in-process (the URL errors that end the process are in options_exit_test).
#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "options.h"
#include "options_reset.h"

namespace {
class options_url : public testing::Test {
protected:
    void SetUp() override { reset_options(); }
    void TearDown() override { reset_options(); }
};

size_t count_of(const std::string &text, const std::string &what)
{
    size_t n = 0;
    for (size_t pos = text.find(what); pos != std::string::npos; pos = text.find(what, pos + 1))
        n++;
    return n;
}
}  // namespace

TEST_F(options_url, stratum_url_selects_pool_mode)
{
    std::string log = parse_args({"-o", "stratum+tcp://127.0.0.1:3333"});
    EXPECT_STREQ(rpc_url, "stratum+tcp://127.0.0.1:3333");
    EXPECT_STREQ(rpc_url_host, "127.0.0.1:3333");
    EXPECT_STREQ(primary_url, rpc_url);
    EXPECT_TRUE(have_stratum);
    EXPECT_FALSE(xel_ws_solo);
    EXPECT_FALSE(opt_no_stratum);
    EXPECT_EQ(log.find("SOLO"), std::string::npos);
    EXPECT_EQ(current_rpc_url(), "stratum+tcp://127.0.0.1:3333");

    reset_options();
    parse_args({"-o", "STRATUM+TCPS://127.0.0.1:3334"});
    EXPECT_TRUE(have_stratum);
}

TEST_F(options_url, node_url_selects_solo_mode_only_for_xelis)
{
    struct {
        std::vector<std::string> args;
        const char *url;
        bool solo;
        size_t solo_lines;
        bool converted;
    } cases[] = {
        {{"-o", "http://127.0.0.1:8080", "-u", "xel:abc"}, "ws://127.0.0.1:8080", true, 2, true},
        {{"-o", "https://127.0.0.1:8443"}, "wss://127.0.0.1:8443", true, 2, true},
        {{"-o", "ws://127.0.0.1:8080", "--xel"}, "ws://127.0.0.1:8080", true, 2, false},
    };
    for (auto &c : cases) {
        reset_options();
        std::string log = parse_args(c.args);
        std::string name = testing::PrintToString(c.args);
        EXPECT_STREQ(rpc_url, c.url) << name;
        EXPECT_STREQ(primary_url, c.url) << name;
        EXPECT_EQ(xel_ws_solo, c.solo) << name;
        EXPECT_EQ(opt_no_stratum, c.solo) << name;
        EXPECT_FALSE(have_stratum) << name;
        EXPECT_EQ(count_of(log, "XELIS WebSocket SOLO mode: "), c.solo_lines) << name << log;
        EXPECT_EQ(log.find("Auto-converting XELIS URL from") != std::string::npos, c.converted) << name << log;
    }
}

// A URL without a scheme is a stratum pool (stratum+tcp://), for either network.
TEST_F(options_url, url_without_scheme_is_a_stratum_pool)
{
    struct { std::vector<std::string> args; const char *url; } cases[] = {
        {{"-o", "127.0.0.1:8080"}, "stratum+tcp://127.0.0.1:8080"},
        {{"-o", "127.0.0.1:8080", "-u", "xel:abc"}, "stratum+tcp://127.0.0.1:8080"},
        {{"-o", "127.0.0.1:8080", "-u", "hoosat:abc"}, "stratum+tcp://127.0.0.1:8080"},
        {{"-u", "hoosattest:abc", "-o", ":8080"}, "stratum+tcp://:8080"},
        {{"--mrr", "-o", "pool.example:5555"}, "stratum+tcp://pool.example:5555"},
    };
    for (auto &c : cases) {
        reset_options();
        std::string log = parse_args(c.args);
        std::string name = testing::PrintToString(c.args);
        EXPECT_STREQ(rpc_url, c.url) << name;
        EXPECT_STREQ(primary_url, c.url) << name;
        EXPECT_TRUE(have_stratum) << name;
        EXPECT_FALSE(xel_ws_solo || opt_no_stratum) << name;
        EXPECT_EQ(log.find("SOLO"), std::string::npos) << name << log;
    }
}

TEST_F(options_url, benchmark_keeps_pool_flags_clear)
{
    parse_args({"--benchmark", "-o", "stratum+tcp://127.0.0.1:3333"});
    EXPECT_FALSE(have_stratum);
    reset_options();
    parse_args({"-o", "stratum+tcp://127.0.0.1:3333", "--benchmark"});
    EXPECT_FALSE(have_stratum);
    reset_options();
    parse_args({"-o", "ws://127.0.0.1:8080", "--benchmark"});
    EXPECT_TRUE(xel_ws_solo) << "a node URL given before --benchmark still runs the node client";
}

TEST_F(options_url, credentials_in_the_primary_url)
{
    command_line cl({"-o", "stratum+tcp://alice:s3cret@127.0.0.1:3333", "-D"});
    std::string log = cl.parse();
    EXPECT_STREQ(rpc_user, "alice");
    EXPECT_STREQ(rpc_pass, "s3cret");
    EXPECT_STREQ(rpc_userpass, "alice:s3cret");
    EXPECT_STREQ(rpc_url, "stratum+tcp://alice:x@127.0.0.1:3333");
    std::string masked = "stratum+tcp://alice:x@127.0.0.1:3333";
    EXPECT_EQ(cl.raw(2), masked + std::string(5, '\0')) << "the password leaves the argument list";
    EXPECT_EQ(log.find("s3cret"), std::string::npos);

    // The second scan still applies the password as given.
    set_text_option(&rpc_pass, "other");
    cl.parse();
    EXPECT_STREQ(rpc_pass, "s3cret");

    reset_options();
    parse_args({"-o", "stratum+tcp://alice:@127.0.0.1:3333"});
    EXPECT_STREQ(rpc_url, "stratum+tcp://alice:@127.0.0.1:3333");
    EXPECT_STREQ(rpc_pass, "");
    EXPECT_STREQ(rpc_user, "alice");

    reset_options();
    set_text_option(&rpc_pass, "keep");
    parse_args({"-o", "bob@127.0.0.1:3333", "-u", "hoosat:w"});
    EXPECT_STREQ(rpc_url, "stratum+tcp://127.0.0.1:3333") << "credentials are dropped from a URL without scheme";
    EXPECT_STREQ(rpc_user, "hoosat:w");
    EXPECT_STREQ(rpc_pass, "keep");
}

TEST_F(options_url, backup_list_in_the_stratum_option)
{
    std::string list;
    for (int i = 0; i < 7; i++)
        list += (i ? "," : "") + std::string("stratum+tcp://127.0.0.1:") + std::to_string(3000 + i);
    std::string log = parse_args({"-o", list});
    EXPECT_STREQ(rpc_url, "stratum+tcp://127.0.0.1:3000");
    ASSERT_EQ(backup_url_count, 5);
    EXPECT_STREQ(backup_urls[4], "stratum+tcp://127.0.0.1:3005");
    EXPECT_NE(log.find("Configured 5 backup stratum URL(s)."), std::string::npos);
    EXPECT_NE(log.find("  backup[4] = stratum+tcp://127.0.0.1:3005"), std::string::npos);

    reset_options();
    command_line cl({"-o", "stratum+tcp://127.0.0.1:1 stratum+tcp://bob:pw@127.0.0.1:2,/bad ftp://u:pw@127.0.0.1 127.0.0.1:4"});
    log = cl.parse();
    ASSERT_EQ(backup_url_count, 2);
    EXPECT_STREQ(backup_urls[0], "stratum+tcp://bob@127.0.0.1:2");
    EXPECT_STREQ(backup_urls[1], "stratum+tcp://127.0.0.1:4");
    EXPECT_NE(log.find("Skipping invalid backup URL -- '/bad'"), std::string::npos);
    EXPECT_NE(log.find("Skipping unknown backup protocol -- 'ftp://u@127.0.0.1'"), std::string::npos);
    EXPECT_EQ(log.find("pw"), std::string::npos);
    std::string arg = cl.raw(2);
    EXPECT_EQ(arg.find("pw"), std::string::npos) << "backup passwords leave the argument list too";
    EXPECT_EQ(arg.substr(0, arg.find('\0')),
              "stratum+tcp://127.0.0.1:1 stratum+tcp://bob:x@127.0.0.1:2,/bad ftp://u:x@127.0.0.1 127.0.0.1:4");
}

TEST_F(options_url, backup_stratum_option)
{
    std::string log = parse_args({"-O", "stratum+tcp://127.0.0.1:1", "-O", "stratum+tcp://127.0.0.1:1"});
    ASSERT_EQ(backup_url_count, 2);
    EXPECT_STREQ(backup_urls[1], "stratum+tcp://127.0.0.1:1");

    reset_options();
    std::vector<std::string> args;
    for (int i = 0; i < 6; i++) {
        args.push_back("-O");
        args.push_back("stratum+tcp://127.0.0.1:" + std::to_string(10 + i));
    }
    log = parse_args(args);
    EXPECT_EQ(backup_url_count, 5);
    EXPECT_EQ(count_of(log, "Added backup stratum (total now 5)"), 2u);

    reset_options();
    command_line cl({"-O", "carol:topsecret@127.0.0.1:7"});
    cl.parse();
    ASSERT_EQ(backup_url_count, 1);
    EXPECT_STREQ(backup_urls[0], "stratum+tcp://127.0.0.1:7");
    EXPECT_EQ(cl.raw(2).find("topsecret"), std::string::npos);
}

TEST_F(options_url, user_name_split)
{
    struct { const char *arg; const char *wallet; const char *worker; } cases[] = {
        {"hoosat:abc.rig1", "hoosat:abc", "rig1"},
        {"xel:abc/rig 2", "xel:abc", "rig"},
        {"xel:abc.w/x", "xel:abc", "w/x"},
        {"plain", "plain", ""},
        {"a. \tw1\tmore", "a", "w1"},
        {"a.", "a", ""},
    };
    for (auto &c : cases) {
        reset_options();
        parse_args({"-u", c.arg});
        EXPECT_STREQ(rpc_user, c.arg);
        EXPECT_STREQ(user_wallet, c.wallet) << c.arg;
        EXPECT_STREQ(user_worker, c.worker) << c.arg;
    }
    std::string long_wallet(200, 'w');
    parse_args({"-u", long_wallet + "." + std::string(40, 'k')});
    EXPECT_EQ(strlen(user_wallet), 127u);
    EXPECT_EQ(strlen(user_worker), 31u);
}

TEST_F(options_url, rpc_url_forms)
{
    struct { const char *arg; const char *url; bool logged; } cases[] = {
        {"127.0.0.1", "http://127.0.0.1:5556", true},
        {"10.0.0.1:8080", "http://10.0.0.1:8080", true},
        {"[::1]:80", "http://[::1]:80", false},
        {"[fe80::1]", "http://[fe80::1]:5556", false},
        {"::1", "http://[::1]:5556", true},
    };
    for (auto &c : cases) {
        reset_options();
        std::string log = parse_args({"--rpc-url", c.arg});
        EXPECT_STREQ(opt_rpc_url, c.url) << c.arg;
        EXPECT_EQ(log.find("RPC URL set to ") != std::string::npos, c.logged) << c.arg;
    }
}

TEST_F(options_url, parse_port_and_url_acceptance)
{
    struct { const char *text; int ok; int port; } ports[] = {
        {"1", 1, 1}, {"65535", 1, 65535}, {" +80", 1, 80}, {"0", 0, -1}, {"65536", 0, -1},
        {"80x", 0, -1}, {"", 0, -1}, {nullptr, 0, -1}, {"-5", 0, -1}, {"99999999999999999999", 0, -1},
    };
    for (auto &c : ports) {
        int port = -1;
        EXPECT_EQ(parse_port(c.text, &port), c.ok) << str(c.text);
        EXPECT_EQ(port, c.port) << str(c.text);
    }
    EXPECT_TRUE(stratum_option_acceptable("stratum+tcp://127.0.0.1:1"));
    EXPECT_TRUE(stratum_option_acceptable("127.0.0.1:1"));
    EXPECT_FALSE(stratum_option_acceptable("wss://127.0.0.1:1"));
    EXPECT_FALSE(stratum_option_acceptable(" , "));
    EXPECT_FALSE(stratum_option_acceptable("u:p@/x"));
    // A Hoosat run takes stratum pools only, backups included (-o would end the process).
    opt_hoo = true;
    opt_algo = ALGO_HOOHASHV110;
    EXPECT_TRUE(stratum_option_acceptable("stratum+tcp://127.0.0.1:1,127.0.0.1:2"));
    EXPECT_FALSE(stratum_option_acceptable("stratum+tcp://127.0.0.1:1,http://127.0.0.1:2"));
}

TEST_F(options_url, run_time_url_change_is_safe_for_readers)
{
    opt_hoo = true;
    opt_algo = ALGO_HOOHASHV110;
    apply_option('o', "stratum+tcp://127.0.0.1:1", nullptr);
    std::atomic<bool> stop{false};
    std::atomic<int> bad{0};
    std::thread reader([&] {
        while (!stop.load()) {
            std::string url = current_rpc_url();
            if (url != "stratum+tcp://127.0.0.1:1" && url != "stratum+tcp://127.0.0.1:2")
                bad++;
        }
    });
    testing::internal::CaptureStdout();
    for (int i = 0; i < 2000; i++)
        apply_option('o', i % 2 ? "stratum+tcp://127.0.0.1:1" : "stratum+tcp://127.0.0.1:2", nullptr);
    testing::internal::GetCapturedStdout();
    stop = true;
    reader.join();
    EXPECT_EQ(bad.load(), 0);
    EXPECT_EQ(opt_algo, ALGO_HOOHASHV110);
}

TEST_F(options_url, passwords_in_protocol_lines_are_masked)
{
    const std::string line = R"({"id":2,"method":"mining.authorize","params":["hoosat:w","s3cret"]})";
    EXPECT_EQ(mask_password_in(line, "s3cret"), R"({"id":2,"method":"mining.authorize","params":["hoosat:w","***"]})");
    EXPECT_EQ(mask_password_in(R"(["x","x"])", "x"), R"(["***","***"])");
    EXPECT_EQ(mask_password_in(R"(["xx"])", "x"), R"(["xx"])") << "only whole string values";
    EXPECT_EQ(mask_password_in(line, ""), line);
    EXPECT_EQ(mask_password_in(line, nullptr), line);
}
