// Command lines against the option values and messages they give, run
// in-process through parse_command_line (cases that end the process are in
// options_exit_test).
#include <gtest/gtest.h>

#include <set>

#include "options.h"
#include "options_reset.h"

namespace {
class options_parse : public testing::Test {
protected:
    void SetUp() override { reset_options(); }
    void TearDown() override { reset_options(); }
};
}  // namespace

TEST_F(options_parse, table_has_one_row_per_option_and_distinct_long_names)
{
    std::set<std::string> names;
    for (const option_row &row : option_table) {
        ASSERT_NE(row.name, nullptr);
        EXPECT_TRUE(names.insert(row.name).second) << row.name;
    }
    EXPECT_EQ(names.size(), 84u);
    EXPECT_STREQ(option_table[9].name, "config");
    EXPECT_STREQ(option_table[79].name, "stratum");
    EXPECT_EQ(option_table[34].key, option_key4("2017"));
    EXPECT_EQ(option_key4("2017"), 0x32303137);
}

TEST_F(options_parse, integer_options_and_ranges)
{
    struct {
        std::vector<std::string> args;
        int *var;
        int expected;
    } cases[] = {
        {{"-r", "-1"}, &opt_retries, -1},
        {{"--retries=9999"}, &opt_retries, 9999},
        {{"-R", "1"}, &opt_retry_pause, 1},
        {{"-s", "9999"}, &opt_scantime, 9999},
        {{"-T", "99999"}, &opt_timeout, 99999},
        {{"--stale-limit", "0"}, &opt_stale_limit, 0},
        {{"--stale-limit=-1"}, &opt_stale_limit, -1},
        {{"-t", "12abc"}, &opt_cpu_threads, 12},
        {{"-t", "abc"}, &opt_cpu_threads, 0},
        {{"-t", " +7"}, &opt_cpu_threads, 7},
        {{"--cpu-threads=4294967298"}, &opt_cpu_threads, 2},   // low 32 bits of the long
        {{"--cpu-threads-ignore", "2"}, &opt_cpu_threads, 6},
        {{"--cpu-threads-ignore", "7"}, &opt_cpu_threads, 1},
        {{"--cpu-priority", "0"}, &opt_cpu_priority, 0},
        {{"--rejects-to-flip", "3"}, &opt_rejects_to_flip, 3},
        {{"--starvation-seconds", "5"}, &opt_starvation_seconds, 5},
        {{"--time-limit", "-5"}, &opt_time_limit, -5},
        {{"-b", "4050"}, &opt_api_port, 4050},
        {{"-b", ":4051"}, &opt_api_port, 4051},
        {{"-b", "x"}, &opt_api_port, 0},
        {{"--gpu-id", "0,,1,2,"}, &opt_cpu_threads, 3},
        {{"--gpu-id", ""}, &opt_cpu_threads, 0},
        {{"-t", "4", "-t", "5"}, &opt_cpu_threads, 5},
    };
    for (auto &c : cases) {
        reset_options();
        parse_args(c.args);
        EXPECT_EQ(*c.var, c.expected) << testing::PrintToString(c.args);
    }
}

TEST_F(options_parse, reals_and_affinity)
{
    struct { std::vector<std::string> args; double expected; } reals[] = {
        {{"-m", "4"}, 0.25}, {{"-f", "-2"}, -2}, {{"--diff", "0.5"}, 0.5}, {{"--diff-factor=3e0"}, 3},
    };
    for (auto &c : reals) {
        reset_options();
        parse_args(c.args);
        EXPECT_DOUBLE_EQ(opt_diff_factor, c.expected) << testing::PrintToString(c.args);
    }
    struct { int cpus; const char *arg; uint64_t expected; } masks[] = {
        {4, "0xF", 15}, {4, "mask0xF", 15}, {4, "15", 15}, {4, "0x1F", ~0ULL}, {4, "-1", ~0ULL},
        {64, "0xFFFFFFFFFFFFFFFF", ~0ULL}, {64, "0x8000000000000000", 1ULL << 63}, {8, "0x80", 0x80},
    };
    for (auto &c : masks) {
        reset_options(c.cpus);
        parse_args({"--cpu-affinity", c.arg});
        EXPECT_EQ(opt_cpu_affinity, c.expected) << c.arg << " on " << c.cpus;
    }
}

TEST_F(options_parse, flags)
{
    parse_args({"-S"});
    EXPECT_TRUE(opt_syslog && opt_no_color);
    reset_options();
    parse_args({"-B"});
    EXPECT_TRUE(opt_background && opt_no_color);
    reset_options();
    have_stratum = true;
    parse_args({"--benchmark"});
    EXPECT_TRUE(opt_benchmark && opt_no_stratum);
    EXPECT_FALSE(have_stratum);
    reset_options();
    parse_args({"--hide-diff", "-D", "-q", "--protocol", "--no-redirect", "--api-remote", "-C", "-H"});
    EXPECT_FALSE(opt_show_diff);
    EXPECT_TRUE(opt_debug && opt_quiet && opt_protocol && opt_no_redirect);
    EXPECT_EQ(opt_api_remote, 1);
    reset_options();
    std::string log = parse_args({"--pin_gpu_threads", "--numa-never", "--dynamic-threads", "--allow-double-solve"});
    EXPECT_FALSE(opt_pin_gpu_threads);
    EXPECT_TRUE(opt_numa_never && opt_dynamic_threads && opt_allow_double_solve);
    EXPECT_NE(log.find("Pinning GPU control threads is not generally needed now"), std::string::npos);
    EXPECT_NE(log.find("Totally disabling NUMA awareness"), std::string::npos);
}

TEST_F(options_parse, api_bind_address_and_port)
{
    struct { const char *arg; const char *bind; int port; } cases[] = {
        {"0.0.0.0:4050", "0.0.0.0", 4050}, {":4050", "127.0.0.1", 4050}, {"10.0.0.1", "10.0.0.1", 4048}, {"4050", "127.0.0.1", 4050},
        // allow lists: a one-letter prefix before an address is no port
        {"W:127.0.0.1", "W:127.0.0.1", 4048},
        {"W:127.0.0.1:4051", "W:127.0.0.1", 4051},
        {"10.0.0.0/8", "10.0.0.0/8", 4048},
        {"10.0.0.0/8,127.0.0.1:4052", "10.0.0.0/8,127.0.0.1", 4052},
        {"W:10.0.0.0/8, R:127.0.0.1/32:4053", "W:10.0.0.0/8, R:127.0.0.1/32", 4053},
        {"W:10", "W:10", 4048},
    };
    for (auto &c : cases) {
        reset_options();
        parse_args({"-b", c.arg});
        EXPECT_STREQ(opt_api_bind, c.bind) << c.arg;
        EXPECT_EQ(opt_api_port, c.port) << c.arg;
    }
}

TEST_F(options_parse, network_switches_and_same_stratum_order)
{
    parse_args({"--mrr", "--same-stratum"});
    EXPECT_TRUE(opt_mrr && opt_hoo);
    EXPECT_EQ(opt_algo, ALGO_HOOHASHV110);
    EXPECT_FALSE(opt_same_stratum);
    parse_args({"-q"});
    EXPECT_EQ(opt_algo, ALGO_HOOHASHV110) << "once Hoohash is chosen no option changes the algorithm";

    reset_options();
    std::string log = parse_args({"--same-stratum", "--mrr"});
    EXPECT_TRUE(opt_mrr && opt_same_stratum);

    reset_options();
    opt_algo = 0;
    log = parse_args({"--xel"});
    EXPECT_TRUE(opt_xel);
    EXPECT_EQ(opt_algo, ALGO_XELISV3);
    EXPECT_NE(log.find("XELIS enabled by --xel "), std::string::npos);
}

TEST_F(options_parse, devfee_mode)
{
    parse_args({"--devfee_mode", "SWITCH"});
    EXPECT_TRUE(opt_devfee_mode);
    std::string log = parse_args({"--devfee_mode", "NONCE"});
    EXPECT_FALSE(opt_devfee_mode);
    EXPECT_NE(log.find("DevFee mode set to: nonce (CPU Hoohash only)"), std::string::npos);
    gpu_build = true;
    log = parse_args({"--devfee_mode", "nonce"});
    EXPECT_TRUE(opt_devfee_mode) << "the GPU build always uses switch mode";
    EXPECT_NE(log.find("DevFee mode is always switch for mervane"), std::string::npos);
}

TEST_F(options_parse, messages)
{
    struct { std::vector<std::string> args; const char *expected; } cases[] = {
        {{"foo", "-q", "bar"}, "Ignoring non-option argument -- 'foo'\n"},
        {{"--nosuch"}, "Ignoring unknown option '--nosuch'"},
        {{"--proxy", "127.0.0.1"}, "Ignoring unknown option '-?'"},
        {{"--userpass=a:b"}, "Ignoring unknown option '-?'"},
        {{"-t"}, "Ignoring unknown option '-t'"},
        {{"-k"}, "Ignoring unknown option '-k'"},
        {{"--debug=1"}, "Ignoring unknown option '-D'"},
        {{"--stale-limit"}, "Ignoring unknown option '-7'"},   // a four-digit key shows its last digit
        {{"-a", "sha256d"}, "It is not longer possible to specify the algo ignoring -a parameter: 'sha256d'"},
        {{"--cpu-threads-ignore", "2"}, "Reduce CPU threads by 2 to 6"},
        {{"--rejects-to-flip", "4"}, "4 failures in a row needed to trigger stratum flip"},
        {{"--starvation-seconds", "60"}, "60 seconds of no jobs needed to trigger stratum flip"},
        {{"--exp-threshold", "3"}, "Ignoring Invalid exp-threshold: 3.00 (must be 0 < t <= 2.0)\n"},
        {{"--exp-threshold", "1.5"}, "Overriding exp threshold to 1.50"},
        {{"--batch-size", "9000"}, "BATCH SIZE set to max of 8192"},
        {{"--batch-size", "9000"}, "BATCH SIZE set to 8192"},
        {{"--gpu-oc", "0:1500:7000"}, "Storing OC for GPU 0: core 1500, mem 7000, offset unset"},
        {{"--gpu-oc", "1:1500:7000:-50"}, "Storing OC for GPU 1: core 1500, mem 7000, offset -50"},
        {{"--gpu-oc", "12:1500"}, "Invalid format for oc settings: 12:1500 (expected GPU_INDEX:CORE_CLOCK[:MEM_CLOCK[:CORE_OFFSET]])"},
        {{"--gpu-oc", ""}, "No GPU clock settings provided."},
        {{"--gpu-fan", "1:50"}, "Storing Fan Speed for FAN 1: 50%"},
        {{"--gpu-fan", "1"}, "Invalid format for oc settings: 1 (expected FAN_INDEX:FANSPEED"},
        {{"--gpu-id", "0,1,2"}, "  GPU 2"},
        {{"--lut-size", "64"}, "LUT SUPPORT IS EXPERIMENTAL allocating 64 MB of RAM to the LUT"},
        {{"--bench"}, "Starting Benchmark"},
    };
    for (auto &c : cases) {
        reset_options();
        std::string log = parse_args(c.args);
        EXPECT_NE(log.find(c.expected), std::string::npos) << testing::PrintToString(c.args) << " logged:\n" << log;
    }
}

TEST_F(options_parse, options_without_effect_change_nothing)
{
    parse_args({"--cert", "x", "-n", "3", "--no-gbt", "--no-getwork", "--no-longpoll", "--no-extranonce",
                "--max-temp", "9", "--max-diff", "9", "--max-rate", "9", "--max-log-rate", "9", "--randomize",
                "--coinbase-sig", std::string(100, 's')});
    EXPECT_EQ(opt_retries, -1);
    EXPECT_EQ(opt_cpu_threads, 0);
    EXPECT_DOUBLE_EQ(opt_diff_factor, 1.0);
}

TEST_F(options_parse, password_is_masked_and_second_scan_applies_it_again)
{
    command_line cl({"-p", "s3cret", "-q"});
    cl.parse();
    EXPECT_STREQ(rpc_pass, "s3cret");
    EXPECT_EQ(cl.raw(2), std::string("x\0\0\0\0\0", 6));

    set_text_option(&rpc_pass, "from-file");
    cl.parse();
    EXPECT_STREQ(rpc_pass, "s3cret") << "the second scan applies the password as it was given";
    EXPECT_EQ(cl.raw(2), std::string("x\0\0\0\0\0", 6));

    command_line joined({"--pass=hunter2"});
    joined.parse();
    EXPECT_STREQ(rpc_pass, "hunter2");
    EXPECT_EQ(joined.raw(1), std::string("--pass=x\0\0\0\0\0\0", 14));
}

TEST_F(options_parse, second_scan_wins_over_values_set_in_between)
{
    command_line cl({"-r", "7", "-o", "stratum+tcp://127.0.0.1:3333", "-O", "stratum+tcp://127.0.0.1:4444"});
    cl.parse();
    opt_retries = 3;
    cl.parse();
    EXPECT_EQ(opt_retries, 7);
    EXPECT_EQ(backup_url_count, 2) << "a backup given with -O is appended again";
}
