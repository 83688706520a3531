// Start-up and orderly stop, run as a subprocess of the built executable.
#include <gtest/gtest.h>

#include <csignal>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include "run_process.h"

namespace {
struct startup_test : testing::Test {
    std::string root = make_temp_dir("startup");
    std::map<std::string, std::string> env{{"HOME", root}, {"TARVIC_PLATFORM_ROOT", root}};

    void SetUp() override { mkdir((root + "/tmp").c_str(), 0700); }
    process_result run(const std::vector<std::string> &args, const std::string &exe = TARVIC_TESTBIN)
    {
        return run_process(exe, args, env, 30000);
    }
};

bool alive(pid_t pid)
{
    return waitpid(pid, nullptr, WNOHANG) == 0;
}
}  // namespace

TEST_F(startup_test, unknown_user_prefix_is_unsupported_and_stops_with_2)
{
    auto r = run({"-o", "stratum+tcp://127.0.0.1:1", "-u", "foo:wallet"});
    EXPECT_EQ(r.exit_code, 2);
    EXPECT_NE(r.out.find("A Fast AVX2 CPU Miner for Hoohash v110 and XelisV3"), std::string::npos);
    EXPECT_NE(r.out.find("UNSUPPORTED ALGO"), std::string::npos);
    // The orderly stop logs its line twice.
    auto first = r.out.find("Cleaning up, please wait ...");
    ASSERT_NE(first, std::string::npos);
    EXPECT_NE(r.out.find("Cleaning up, please wait ...", first + 1), std::string::npos);
}

TEST_F(startup_test, missing_url_ends_with_1_and_the_help_hint)
{
    auto r = run({"-u", "hoosattest:wallet"});
    EXPECT_EQ(r.exit_code, 1);
    EXPECT_NE(r.out.find("HTN TESTNET detected from username"), std::string::npos);
    EXPECT_NE(r.err.find(": no URL supplied\n"), std::string::npos);
    EXPECT_NE(r.err.find("Try `tarvic --help' for more information.\n"), std::string::npos);
}

TEST_F(startup_test, network_choice_from_the_user_prefix)
{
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
    std::string link = root + "/mervane-x";
    ASSERT_EQ(symlink(TARVIC_TESTBIN, link.c_str()), 0);
    auto r = run({"-u", "hoosattest:w"}, link);
    EXPECT_NE(r.out.find("  mervane : A NVIDIA CDUA GPU only Miner for HooHash V110"), std::string::npos);
    std::string upper = root + "/Mervane-x";
    ASSERT_EQ(symlink(TARVIC_TESTBIN, upper.c_str()), 0);
    r = run({"-u", "hoosattest:w"}, upper);
    EXPECT_EQ(r.out.find("mervane :"), std::string::npos);
}

// The orderly stop ends a helper process named in /tmp/miner_xorg.pid, but
// only a regular file of ours naming a process of ours.
TEST_F(startup_test, pid_file_process_is_stopped_and_the_file_removed)
{
    pid_t child = fork();
    if (child == 0) {
        execl("/bin/sleep", "sleep", "60", static_cast<char *>(nullptr));
        _exit(127);
    }
    std::string pidfile = root + "/tmp/miner_xorg.pid";
    write_file(pidfile, std::to_string(child) + "\n");
    auto r = run({"-u", "foo:w"});
    EXPECT_EQ(r.exit_code, 2);
    EXPECT_NE(r.out.find("Killing dummy Xorg server (PID " + std::to_string(child) + ")"), std::string::npos);
    int status = 0;
    EXPECT_EQ(waitpid(child, &status, 0), child);
    EXPECT_TRUE(WIFSIGNALED(status));
    EXPECT_NE(access(pidfile.c_str(), F_OK), 0);
}

TEST_F(startup_test, pid_file_without_a_number_is_removed_and_a_symlink_left_alone)
{
    std::string pidfile = root + "/tmp/miner_xorg.pid";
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
    ASSERT_EQ(symlink(target.c_str(), pidfile.c_str()), 0);
    r = run({"-u", "foo:w"});
    EXPECT_EQ(r.out.find("Killing"), std::string::npos);
    EXPECT_NE(r.out.find("symbolic link"), std::string::npos);
    EXPECT_TRUE(alive(child));
    EXPECT_EQ(access(target.c_str(), F_OK), 0);
    kill(child, SIGKILL);
    waitpid(child, nullptr, 0);
}
