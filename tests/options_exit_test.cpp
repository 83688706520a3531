// Command lines that end the process, run against the built executable: the
// usage and help texts, the version lines, and every refusal with its
// message and exit code. None of these runs gets as far as a network.
#include <gtest/gtest.h>

#include <regex>

#include <sys/stat.h>
#include <unistd.h>

#include "run_process.h"

namespace {
const char usage_hint[] = "Try `tarvic --help' for more information.\n";

process_result run_tarvic(const std::vector<std::string> &args, const std::string &exe = TARVIC_TESTBIN)
{
    // A fixture machine root (a /proc/cpuinfo, nothing in /tmp): the machine
    // report and the orderly stop read through it.
    static const std::string home = make_temp_dir("options-home");
    static const std::string root = [] {
        std::string r = make_temp_dir("options-root");
        mkdir((r + "/proc").c_str(), 0700);
        write_file(r + "/proc/cpuinfo", read_file(std::string(TARVIC_TEST_DIR) + "/fixtures/cpuinfo_epyc_2cpu.txt"));
        return r;
    }();
    return run_process(exe, args, {{"HOME", home}, {"TARVIC_PLATFORM_ROOT", root}}, 20000);
}

// The options text as the help prints it (description in column 29).
const char options_text[] =
    "Options:\n"
    "  -o, --stratum=URL         URL of mining server\n"
    "  -O, --backup-stratum=URL  URL of backup stratum\n"
    "  -u, --user=USERNAME       username for mining server\n"
    "  -p, --pass=PASSWORD       password for mining server\n"
    "  --same-stratum            Mine the DevFee to the same stratum as the user connection (default false)\n"
    "      --cert=FILE           certificate for mining server using SSL\n"
    "  -x, --proxy=[PROTOCOL://]HOST[:PORT]  connect through a proxy\n"
    "      --numa-never          disable NUMA aware memory allocation\n"
    "      --numa                force NUMA aware memory allocation\n"
    "      --use-msr             Set MSR flags (AMD only) to increase hashrate on metal\n"
    "      --stale-limit         N - integer control for how staler share to submit (1-64) Default 10.\n"
    "      --allow-double-solve  Override normal behaviour to not submit multiple solutions per job\n"
    "      --rpc-url             Optional URL (192.168.1.14:5556) to the bridge miner API to retrive block maturity stats\n"
    "  -t, --cpu-threads=N       number of miner threads (default: number of processors)\n"
    "      --cpu-threads-ignore=N  number of CPU threads to NOT mine on\n"
    "  -r, --retries=N           number of times to retry if a network call fails\n"
    "                             (default: retry indefinitely)\n"
    "  -R, --retry-pause=N       time to pause between retries, in seconds (default: 30)\n"
    "      --time-limit=N        maximum time [s] to mine before exiting the program\n"
    "  -T, --timeout=N           timeout for long poll and stratum (default: 300 seconds)\n"
    "  -q, --quiet               disable per-thread hashmeter output\n"
    "      --no-color            disable colored output\n"
    "  -D, --debug               enable debug output\n"
    "  -P, --protocol-dump       verbose dump of protocol-level activities\n"
    "  -S, --syslog              use system log for output messages\n"
    "  -B, --background          run the miner in the background\n"
    "      --cpu-priority=N      set process priority (default: 0 idle, 2 normal .. 5 highest)\n"
    "  -b, --api-bind=ADDR       IP/Port for the miner API (default: 127.0.0.1:4048)\n"
    "      --api-remote          allow remote control\n"
    "  -V, --version             display version information and exit\n"
    "  -h, --help                display this help text and exit\n";

const char gpu_options_text[] =
    "GPU Options:\n"
    "  --list-gpu              list gpus in system then exit\n"
    "  --gpu-id=LIST           only mine on comma separated list of GPU IDs\n"
    "  --slow-cpu              reduce CPU overhead with many GPUs\n"
    "  --no-cpu-validate       do not validate solutions on CPU before submission\n"
    "  --exp-threshold         GPU tunable parameter (default 1.5) in the range 0.1 to 2.0\n"
    "  --gpu-oc=SPEC           Set GPU clocks: GPU:CORE[:MEM[:CORE_OFFSET]]\n";

// What follows the banner, without the machine report's log lines.
std::string after_banner(const std::string &out)
{
    size_t pos = out.rfind("######\n");
    std::string rest = pos == std::string::npos ? out : out.substr(pos + 7);
    static const std::regex log_line(R"(^\d{4}-\d{2}-\d{2} \d{2}:\d{2}:\d{2}\.\d{3} .*\n)");
    std::string kept;
    for (size_t at = 0; at < rest.size();) {
        size_t end = rest.find('\n', at);
        end = end == std::string::npos ? rest.size() : end + 1;
        std::string line = rest.substr(at, end - at);
        if (!std::regex_match(line, log_line))
            kept += line;
        at = end;
    }
    return kept;
}
}  // namespace

TEST(options_exit, usage_and_help)
{
    const std::string expected = std::string("tarvic -o stratum+tcp://your.stratum.ip.or.dns:port -u hoosat:yourwallet -p x\n") + options_text;
    for (auto args : {std::vector<std::string>{}, {"-h"}, {"--help"}, {"-q", "--help", "-o", "nowhere"}}) {
        process_result r = run_tarvic(args);
        EXPECT_EQ(r.exit_code, 0) << testing::PrintToString(args);
        EXPECT_EQ(after_banner(r.out), expected) << testing::PrintToString(args);
    }
}

TEST(options_exit, gpu_build_help_adds_the_gpu_options)
{
    std::string dir = make_temp_dir("mervane");
    std::string link = dir + "/mervane-x";
    ASSERT_EQ(symlink(TARVIC_TESTBIN, link.c_str()), 0);
    process_result r = run_tarvic({"-h"}, link);
    EXPECT_EQ(r.exit_code, 0);
    EXPECT_EQ(after_banner(r.out), std::string("mervane -o stratum+tcp://your.stratum.ip.or.dns:port -u hoosat:yourwallet -p x\n") +
                                       options_text + gpu_options_text);
}

TEST(options_exit, version_and_cputest)
{
    process_result r = run_tarvic({"-V"});
    EXPECT_EQ(r.exit_code, 0);
    std::string v = after_banner(r.out);
    EXPECT_EQ(v.find(" built with clang-22  on Feb 15 2026\n compiled for AVX2\n"
                     " config features: x86_64 SSE2 XOP AVX AVX2\n\nlibcurl/"),
              0u)
        << v;
    EXPECT_NE(v.find("\njansson/2.12 \n"), std::string::npos) << v;
    EXPECT_EQ(run_tarvic({"--cputest"}).exit_code, 0);
    EXPECT_EQ(run_tarvic({"--list-gpu"}).exit_code, 102);
}

TEST(options_exit, refused_values_end_with_the_usage_hint)
{
    long cpus = sysconf(_SC_NPROCESSORS_CONF);
    struct { std::vector<std::string> args; std::string err; } cases[] = {
        {{"-r", "-2"}, ""},
        {{"-R", "0"}, ""},
        {{"-T", "100000"}, ""},
        {{"-s", "0"}, ""},
        {{"-t", "10000"}, ""},
        {{"--stale-limit", "65"}, ""},
        {{"--cpu-priority", "6"}, ""},
        {{"--rejects-to-flip", "0"}, ""},
        {{"--starvation-seconds", "4"}, ""},
        {{"-f", "0"}, ""},
        {{"-f", "abc"}, ""},
        {{"-m", "0"}, ""},
        {{"--gpu-id", "0,64"}, ""},
        {{"--coinbase-sig", std::string(101, 's')}, "coinbase signature too long\n"},
        {{"--coinbase-addr", "not-an-address"}, "invalid address -- 'not-an-address'\n"},
        {{"--cpu-threads-ignore", std::to_string(cpus)}, "--cpu-threads-ignore " + std::to_string(cpus) + " leaves no CPU to mine on"},
        {{"--cpu-threads-ignore", "9999"}, "--cpu-threads-ignore 9999 leaves no CPU to mine on (this machine has " + std::to_string(cpus) + ")\n"},
        {{"-o", "wss://127.0.0.1:1"}, "unknown protocol -- 'wss://127.0.0.1:1'\n"},
        {{"-o", "/path"}, "invalid primary URL -- '/path'\n"},
        {{"-o", "u:pw@"}, "invalid primary URL -- 'u:x@'\n"},
        {{"-o", " , "}, ""},
        {{"-O", "ftp://127.0.0.1"}, "unknown protocol -- 'ftp://127.0.0.1'\n"},
        {{"-O", "u:pw@"}, "invalid URL -- 'u@'\n"},
        {{"--rpc-url", ""}, ""},
        {{"--rpc-url", "pool.example"}, ""},
        {{"--rpc-url", "127.0.0.1:0"}, ""},
        {{"--rpc-url", "127.0.0.1:65536"}, ""},
        {{"--rpc-url", "[::1"}, ""},
        {{"--xel", "-u", "hoosat:abc"}, "--xel selects XELIS, but the user name 'hoosat:abc' is a Hoosat one\n"},
        {{"-u", "hoosattest:abc", "--xel"}, "--xel selects XELIS, but the user name 'hoosattest:abc' is a Hoosat one\n"},
        {{"--mrr", "-u", "xel:abc"}, "--mrr selects Hoosat, but the user name 'xel:abc' is a XELIS one\n"},
        {{"--xel", "--mrr"}, "--xel and --mrr select two networks\n"},
        {{"--mrr", "--xel", "-u", "foo"}, "--xel and --mrr select two networks\n"},
        // Hoosat mines on stratum pools only, whatever the order of -u and -o.
        {{"-o", "http://127.0.0.1:8080", "-u", "hoosat:abc"},
         "a Hoosat run needs a stratum pool URL -- 'http://127.0.0.1:8080'\n"},
        {{"-u", "hoosattest:abc", "-o", "https://127.0.0.1:8443"},
         "a Hoosat run needs a stratum pool URL -- 'https://127.0.0.1:8443'\n"},
        {{"--mrr", "-o", "ws://127.0.0.1:8080"}, "a Hoosat run needs a stratum pool URL -- 'ws://127.0.0.1:8080'\n"},
        // A backup the fail-over could never mine on is refused too.
        {{"-u", "hoosat:abc", "-o", "stratum+tcp://127.0.0.1:1,http://127.0.0.1:8080"},
         "a Hoosat run needs a stratum pool URL -- 'http://127.0.0.1:8080'\n"},
        {{"-u", "hoosat:abc", "-o", "127.0.0.1:1", "-O", "ws://127.0.0.1:8080"},
         "a Hoosat run needs a stratum pool URL -- 'ws://127.0.0.1:8080'\n"},
    };
    for (auto &c : cases) {
        process_result r = run_tarvic(c.args);
        std::string name = testing::PrintToString(c.args);
        EXPECT_EQ(r.exit_code, 1) << name << "\n" << r.out << r.err;
        ASSERT_GE(r.err.size(), strlen(usage_hint)) << name;
        EXPECT_EQ(r.err.substr(r.err.size() - strlen(usage_hint)), usage_hint) << name;
        EXPECT_EQ(r.err.find(c.err), 0u) << name << ": " << r.err;
        EXPECT_EQ(r.err.find("pw"), std::string::npos) << name;
    }
}

TEST(options_exit, devfee_mode_refusals_stop_with_code_1)
{
    for (const char *arg : {"foo", ""}) {
        process_result r = run_tarvic({"--devfee_mode", arg});
        EXPECT_EQ(r.exit_code, 1) << arg;
    }
    process_result r = run_tarvic({"--devfee_mode", "foo"});
    EXPECT_NE(r.out.find("Invalid --devfee_mode value 'foo'. Must be 'switch' or 'nonce'"), std::string::npos) << r.out;
}

TEST(options_exit, a_user_name_without_network_is_not_a_usage_error)
{
    // Parsing succeeds; start-up then finds no network.
    process_result r = run_tarvic({"-o", "stratum+tcp://127.0.0.1:1", "-u", "nobody", "-p", "pw"});
    EXPECT_EQ(r.exit_code, 2);
    EXPECT_NE(r.out.find("UNSUPPORTED ALGO"), std::string::npos);
    EXPECT_EQ(r.out.find("pw\n"), std::string::npos);
}
