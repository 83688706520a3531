// Start-up and orderly stop, run as a subprocess of the built executable.
#include <gtest/gtest.h>

#include <csignal>
#include <cstdint>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include "run_process.h"

namespace {
// Each test gets its own directory, used as both HOME and TARVIC_PLATFORM_ROOT in the child's
// environment, so files the executable reads or deletes, such as the pid file below, live under
// it.
struct startup_test : testing::Test {
    std::string root = make_temp_dir("startup");
    std::map<std::string, std::string> env{{"HOME", root}, {"TARVIC_PLATFORM_ROOT", root}};

    // The pid-file tests write into root/tmp, which the executable reads where it would otherwise
    // use /tmp.
    void SetUp() override { mkdir((root + "/tmp").c_str(), 0700); }
    process_result run(const std::vector<std::string> &args, const std::string &exe = TARVIC_TESTBIN)
    {
        // Runs the executable, or a link to it, with the fixture's environment and returns its
        // exit code and captured stdout and stderr.
        return run_process(exe, args, env, 30000);
    }
};

// waitpid with WNOHANG returns 0 while the child still runs; it works only for children of this
// test process and reaps the child if it has exited.
bool alive(pid_t pid)
{
    return waitpid(pid, nullptr, WNOHANG) == 0;
}
}  // namespace

TEST_F(startup_test, unknown_user_prefix_is_unsupported_and_stops_with_2)
{
    // The "foo" prefix names no known network, so the run stops with exit code 2 after printing
    // the banner.
    auto r = run({"-o", "stratum+tcp://127.0.0.1:1", "-u", "foo:wallet"});
    EXPECT_EQ(r.exit_code, 2);
    EXPECT_NE(r.out.find("A Fast AVX2 CPU Miner for Hoohash v110 and XelisV3"), std::string::npos);
    EXPECT_NE(r.out.find("UNSUPPORTED ALGO"), std::string::npos);
    // The orderly stop logs its line twice.
    auto first = r.out.find("Cleaning up, please wait ...");
    ASSERT_NE(first, std::string::npos);
    // Searching again from just past the first match finds the second copy of the cleanup line.
    EXPECT_NE(r.out.find("Cleaning up, please wait ...", first + 1), std::string::npos);
}

TEST_F(startup_test, missing_url_ends_with_1_and_the_help_hint)
{
    // Without -o the network is still detected from the user name and logged on stdout before the
    // URL check fails with code 1 on stderr.
    auto r = run({"-u", "hoosattest:wallet"});
    EXPECT_EQ(r.exit_code, 1);
    EXPECT_NE(r.out.find("HTN TESTNET detected from username"), std::string::npos);
    EXPECT_NE(r.err.find(": no URL supplied\n"), std::string::npos);
    EXPECT_NE(r.err.find("Try `tarvic --help' for more information.\n"), std::string::npos);
}

TEST_F(startup_test, network_choice_from_the_user_prefix)
{
    // One case per known prefix; "xet" is logged as not supported, yet like the others ends at the
    // missing URL and never at UNSUPPORTED ALGO.
    struct { const char *user; const char *line; } cases[] = {
        {"hoosat:w", "HTN detected from username"},
        {"hoosattest:w", "HTN TESTNET detected from username"},
        {"xel:w", "XELIS detected from username "},
        {"xet:w", "XELIS TESTNET detected from username - not SUPPORTED"},
    };
    for (auto &c : cases) {
        auto r = run({"-u", c.user});   // no URL: stops right after the choice
        EXPECT_NE(r.out.find(c.line), std::string::npos) << c.user << "\n" << r.out;
        EXPECT_EQ(r.out.find("UNSUPPORTED ALGO"), std::string::npos) << c.user;
        EXPECT_EQ(r.exit_code, 1) << c.user;
    }
}

TEST_F(startup_test, gpu_sibling_name_selects_its_banner)
{
    // The executable picks its banner from the name it is started under: a link whose name begins
    // with "mervane" gives the other banner.
    std::string link = root + "/mervane-x";
    ASSERT_EQ(symlink(TARVIC_TESTBIN, link.c_str()), 0);
    auto r = run({"-u", "hoosattest:w"}, link);
    EXPECT_NE(r.out.find("  mervane : A NVIDIA CDUA GPU only Miner for HooHash V110"), std::string::npos);
    std::string upper = root + "/Mervane-x";
    ASSERT_EQ(symlink(TARVIC_TESTBIN, upper.c_str()), 0);
    // The same link with a capital first letter keeps the default banner, so the name check is
    // case-sensitive.
    r = run({"-u", "hoosattest:w"}, upper);
    EXPECT_EQ(r.out.find("mervane :"), std::string::npos);
}

// The orderly stop ends a helper process named in /tmp/miner_xorg.pid, but
// only a regular file of ours naming a process of ours.
TEST_F(startup_test, pid_file_process_is_stopped_and_the_file_removed)
{
    // The child plays the helper process: it sleeps long enough to still be running when the
    // executable stops.
    pid_t child = fork();
    if (child == 0) {
        execl("/bin/sleep", "sleep", "60", static_cast<char *>(nullptr));
        // Reached only if exec fails; _exit ends the forked copy at once, without running the
        // parent's exit-time work.
        _exit(127);
    }
    std::string pidfile = root + "/tmp/miner_xorg.pid";
    write_file(pidfile, std::to_string(child) + "\n");
    // An unknown prefix makes the run take the orderly stop with code 2, which is where the pid
    // file is handled.
    auto r = run({"-u", "foo:w"});
    EXPECT_EQ(r.exit_code, 2);
    EXPECT_NE(r.out.find("Killing dummy Xorg server (PID " + std::to_string(child) + ")"), std::string::npos);
    int status = 0;
    EXPECT_EQ(waitpid(child, &status, 0), child);
    // The child ended by a signal; as its parent this process can reap it and see that.
    EXPECT_TRUE(WIFSIGNALED(status));
    EXPECT_NE(access(pidfile.c_str(), F_OK), 0);
}

TEST_F(startup_test, pid_file_without_a_number_is_removed_and_a_symlink_left_alone)
{
    std::string pidfile = root + "/tmp/miner_xorg.pid";
    // A pid of 0 is not acted on: no Killing line, yet the file is still removed.
    write_file(pidfile, "0\n");
    auto r = run({"-u", "foo:w"});
    EXPECT_EQ(r.out.find("Killing"), std::string::npos);
    EXPECT_NE(access(pidfile.c_str(), F_OK), 0);

    pid_t child = fork();
    if (child == 0) {
        execl("/bin/sleep", "sleep", "60", static_cast<char *>(nullptr));
        _exit(127);
    }
    std::string target = root + "/elsewhere.pid";
    write_file(target, std::to_string(child) + "\n");
    // Now the pid file is a symbolic link to a file naming a live child; the run must log the
    // link, not signal the child, and leave the target file in place.
    ASSERT_EQ(symlink(target.c_str(), pidfile.c_str()), 0);
    r = run({"-u", "foo:w"});
    EXPECT_EQ(r.out.find("Killing"), std::string::npos);
    EXPECT_NE(r.out.find("symbolic link"), std::string::npos);
    EXPECT_TRUE(alive(child));
    EXPECT_EQ(access(target.c_str(), F_OK), 0);
    // The test ends its own child, which the run left running.
    kill(child, SIGKILL);
    waitpid(child, nullptr, 0);
}

namespace {
// Offsets of the registers --use-msr writes; the fake msr files hold an 8-byte value at each one.
constexpr uint32_t tuned_registers[5] = {0xC0011020, 0xC0011021, 0xC0011022, 0xC001102B, 0xC0010015};

// The fake registers of one CPU: a sparse file, 8 bytes at offset = register.
std::string register_bytes(const std::string &msr_file)
{
    // Collects the decimal value at each offset, separated by blanks, so two register states
    // compare as one string.
    std::string bytes;
    int fd = open(msr_file.c_str(), O_RDONLY);
    for (uint32_t reg : tuned_registers) {
        uint64_t v = 0;
        // A short or failed read, including one after an open that failed, turns the whole result
        // into "unreadable", which never equals a real baseline.
        if (pread(fd, &v, 8, reg) != 8)
            return "unreadable";
        bytes += std::to_string(v) + " ";
    }
    close(fd);
    return bytes;
}
}  // namespace

// --use-msr tunes before the configuration file and the thread start: every
// exit after that point puts the registers back (here on a fake /dev/cpu).
TEST(startup_exits, registers_are_restored_on_every_exit_after_tuning)
{
    // One run per way the executable can end after tuning; each case gives its arguments, an
    // optional configuration file text and the expected exit code.
    struct {
        const char *what;
        std::vector<std::string> args;
        const char *config;   // the default file, or nullptr
        int exit_code;
    } cases[] = {
        {"no URL", {"-u", "hoosattest:w"}, nullptr, 1},
        {"usage error from the file", {"-u", "hoosattest:w"}, R"({"retries": 99999})", 1},
        {"help in the file", {"-u", "hoosattest:w"}, R"({"help": true})", 0},
        {"cputest in the file", {"-u", "hoosattest:w"}, R"({"cputest": true})", 0},
        {"node client fails to start", {"-u", "xel:w", "-o", "ws://127.0.0.1:1", "-t", "1"}, nullptr, 1},
    };
    for (auto &c : cases) {
        // A fresh root per case, so every run starts from untouched registers.
        std::string root = make_machine_root("msr-exit");
        mkdir((root + "/dev").c_str(), 0700);
        mkdir((root + "/dev/cpu").c_str(), 0700);
        std::string before[2];
        for (int cpu = 0; cpu < 2; cpu++) {
            std::string dir = root + "/dev/cpu/" + std::to_string(cpu);
            mkdir(dir.c_str(), 0700);
            int fd = open((dir + "/msr").c_str(), O_RDWR | O_CREAT, 0600);
            for (uint32_t reg : tuned_registers) {
                // Every value differs by register and CPU, e.g. CPU 1 at 0xC0010015 holds
                // 0x11111111C0010016, so a restore that wrote the wrong register or CPU shows up.
                uint64_t v = 0x1111111100000000ull + reg + cpu;
                ASSERT_EQ(pwrite(fd, &v, 8, reg), 8);
            }
            close(fd);
            // The baseline is read back through the same helper used for the final check.
            before[cpu] = register_bytes(dir + "/msr");
        }
        // Only the cases that end through the configuration file get one; mode 0600 is set after
        // writing.
        if (c.config) {
            std::string path = root + "\\.halvard\\halvard-conf.json";   // HOME is the root
            write_file(path, c.config);
            chmod(path.c_str(), 0600);
        }
        // --use-msr comes first, ahead of the case's own arguments.
        std::vector<std::string> args = {"--use-msr"};
        args.insert(args.end(), c.args.begin(), c.args.end());
        process_result r = run_process(TARVIC_TESTBIN, args, {{"HOME", root}, {"TARVIC_PLATFORM_ROOT", root}}, 30000);
        EXPECT_EQ(r.exit_code, c.exit_code) << c.what << "\n" << r.out << r.err;
        // Shows tuning did happen before the exit, so the check below tests a restore and not a
        // run that never tuned.
        EXPECT_NE(r.out.find("Setting Zen4/5 MSRs"), std::string::npos) << c.what << "\n" << r.out;
        // Both CPUs must read back exactly their baseline values.
        for (int cpu = 0; cpu < 2; cpu++)
            EXPECT_EQ(register_bytes(root + "/dev/cpu/" + std::to_string(cpu) + "/msr"), before[cpu])
                << c.what << ": cpu " << cpu << " left tuned";
    }
}

// The network is chosen once, before the configuration file: a file that asks
// for the other one (an option or a user name) is refused, and the run never
// hashes the other network.
TEST_F(startup_test, the_file_cannot_change_the_network)
{
    // Each case picks one network on the command line and writes a file asking for the other, by
    // option or by user name; the run must fail with code 1 and the given stderr text, and the
    // other network's algorithm name must not appear on stdout.
    struct { std::vector<std::string> args; const char *config, *err, *other; } cases[] = {
        {{"--xel", "-u", "foo"}, R"({"mrr": true})", "--mrr selects Hoosat, but this run mines XELIS\n", "hoohashv110"},
        {{"-u", "hoosattest:w"}, R"({"xel": true})", "--xel selects XELIS, but this run mines Hoosat\n", "xelisv3"},
        {{"--xel"}, R"({"user": "hoosat:w", "stratum": "stratum+tcp://127.0.0.1:1"})",
         "--xel selects XELIS, but the user name 'hoosat:w' is a Hoosat one\n", "hoohashv110"},
    };
    std::string path = root + "\\.halvard\\halvard-conf.json";   // HOME is the root
    for (auto &c : cases) {
        // The same file path is rewritten for each case.
        write_file(path, c.config);
        chmod(path.c_str(), 0600);
        auto r = run(c.args);
        EXPECT_EQ(r.exit_code, 1) << c.config << "\n" << r.out << r.err;
        EXPECT_NE(r.err.find(c.err), std::string::npos) << c.config << "\n" << r.err;
        EXPECT_EQ(r.out.find(c.other), std::string::npos) << c.config << "\n" << r.out;
    }
}
