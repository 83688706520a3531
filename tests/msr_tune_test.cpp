// Register tuning on a fake /dev/cpu tree: each /dev/cpu/N/msr is a sparse
// regular file in which the 8 bytes at offset = register number play the
// register, so the tests see the backup, the tuned values and the restore.
// In a plain file 0xC0011020, 0xC0011021 and 0xC0011022 share bytes, so the
// expected contents come from the same reads and writes done on a byte copy
// of the file; 0xC0011022, 0xC001102B and 0xC0010015 stay whole and are also
// checked by value.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <sstream>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

#include "app.h"
#include "options.h"
#include "platform.h"
#include "run_process.h"
#include "shell.h"
#include "sysinfo.h"

namespace {
constexpr uint32_t registers[5] = {0xC0011020, 0xC0011021, 0xC0011022, 0xC001102B, 0xC0010015};
constexpr uint64_t bit25 = 1ull << 25;

struct row { uint32_t msr; uint64_t value, mask; };
constexpr row zen3[5] = {
    {0xC0011020, 0x0004480000000000, ~0ull}, {0xC0011021, 0x001C000200000040, ~0ull},
    {0xC0011022, 0xC000000401570000, ~0ull}, {0xC001102B, 0x000000002000CC10, ~0ull},
    {0xC0010015, 0, bit25},
};
constexpr off_t window_start = 0xC0010000;
constexpr size_t window_size = 0xC001102B + 8 - window_start;   // up to the end of the last register

// The register file after the tuning's read-modify-write of each row in order.
std::string tuned_model(std::string bytes, const row (&rows)[5])
{
    for (const row &r : rows) {
        uint64_t old;
        memcpy(&old, bytes.data() + (r.msr - window_start), 8);
        uint64_t tuned = (old & ~r.mask) | (r.value & r.mask);
        memcpy(bytes.data() + (r.msr - window_start), &tuned, 8);
    }
    return bytes;
}

std::string amd_cpuinfo(int family, int cpus)
{
    std::string text;
    for (int i = 0; i < cpus; i++)
        text += "processor\t: " + std::to_string(i) + "\nvendor_id\t: AuthenticAMD\ncpu family\t: " +
                std::to_string(family) + "\nmodel\t\t: 1\n\n";
    return text;
}

// Distinct old values per CPU and register; 0xC0010015 gets bit 25 on CPU 0 only.
uint64_t old_value(int cpu, int row)
{
    if (row == 4)
        return 0x1000101ull | (cpu == 0 ? bit25 : 0);
    return 0x1111000000000000ull * static_cast<uint64_t>(row + 1) + static_cast<uint64_t>(cpu);
}

class msr_tune_test : public testing::Test {
protected:
    std::string root;

    void SetUp() override
    {
        root = make_temp_dir("msr");
        for (const char *dir : {"/proc", "/dev", "/dev/cpu", "/tmp"})
            mkdir((root + dir).c_str(), 0700);
        platform_set_root(root.c_str());
        opt_no_color = true;
        opt_use_msr = true;
    }
    void TearDown() override
    {
        msr_restore_if_tuned();   // leaves nothing for the next test
        platform_set_root(nullptr);
        opt_no_color = false;
        opt_use_msr = false;
    }
    std::string msr_file(int cpu) { return root + "/dev/cpu/" + std::to_string(cpu) + "/msr"; }

    void make_cpus(int count)
    {
        for (int cpu = 0; cpu < count; cpu++) {
            mkdir((root + "/dev/cpu/" + std::to_string(cpu)).c_str(), 0700);
            int fd = open(msr_file(cpu).c_str(), O_RDWR | O_CREAT | O_TRUNC, 0600);
            ASSERT_GE(fd, 0);
            for (int row = 0; row < 5; row++) {
                uint64_t v = old_value(cpu, row);
                ASSERT_EQ(pwrite(fd, &v, 8, registers[row]), 8);
            }
            close(fd);
        }
    }
    void put_reg(int cpu, uint32_t msr, uint64_t v)
    {
        int fd = open(msr_file(cpu).c_str(), O_WRONLY);
        EXPECT_EQ(pwrite(fd, &v, 8, msr), 8);
        close(fd);
    }
    // The bytes that hold all five registers.
    std::string window(int cpu)
    {
        std::string bytes(window_size, '\0');
        int fd = open(msr_file(cpu).c_str(), O_RDONLY);
        EXPECT_EQ(pread(fd, bytes.data(), window_size, window_start), static_cast<ssize_t>(window_size));
        close(fd);
        return bytes;
    }
    uint64_t reg(int cpu, uint32_t msr)
    {
        uint64_t v = 0;
        int fd = open(msr_file(cpu).c_str(), O_RDONLY);
        EXPECT_EQ(pread(fd, &v, 8, msr), 8);
        close(fd);
        return v;
    }
    std::string tune()
    {
        testing::internal::CaptureStdout();
        msr_tune();
        return testing::internal::GetCapturedStdout();
    }
    std::string backup_path() { return root + "/tmp/msr_backup.txt"; }
    std::vector<std::string> backup_lines()
    {
        std::vector<std::string> lines;
        std::istringstream in(read_file(backup_path()));
        for (std::string line; std::getline(in, line);)
            lines.push_back(line);
        return lines;
    }
};
}  // namespace

TEST_F(msr_tune_test, zen3_backup_tuning_and_restore)
{
    write_file(root + "/proc/cpuinfo", amd_cpuinfo(25, 2));
    make_cpus(2);
    std::string initial[2] = {window(0), window(1)};
    uint64_t before[2][5];
    for (int cpu = 0; cpu < 2; cpu++)
        for (int row = 0; row < 5; row++)
            before[cpu][row] = reg(cpu, registers[row]);

    std::string out = tune();
    EXPECT_NE(out.find("Setting Zen3 MSRs\n"), std::string::npos) << out;
    EXPECT_EQ(out.find("Failed"), std::string::npos) << out;

    // Backup: CPU by CPU, row by row, old values in upper-case hexadecimal.
    std::vector<std::string> lines = backup_lines();
    ASSERT_EQ(lines.size(), 10u);
    for (int i = 0; i < 10; i++) {
        char expected[64];
        snprintf(expected, sizeof expected, "%d 0x%X 0x%lX", i / 5, registers[i % 5],
                 static_cast<unsigned long>(before[i / 5][i % 5]));
        EXPECT_EQ(lines[i], expected);
    }
    EXPECT_EQ(lines[4], "0 0xC0010015 0x3000101");
    struct stat st;
    ASSERT_EQ(stat(backup_path().c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);

    for (int cpu = 0; cpu < 2; cpu++) {
        EXPECT_EQ(window(cpu), tuned_model(initial[cpu], zen3)) << "cpu " << cpu;
        EXPECT_EQ(reg(cpu, 0xC0011022), 0xC000000401570000ull);
        EXPECT_EQ(reg(cpu, 0xC001102B), 0x000000002000CC10ull);
        // Only bit 25 of 0xC0010015 changes; every other bit keeps its state.
        EXPECT_EQ(reg(cpu, 0xC0010015), 0x1000101ull);
    }

    msr_restore_if_tuned();
    for (int cpu = 0; cpu < 2; cpu++)
        EXPECT_EQ(window(cpu), initial[cpu]) << "cpu " << cpu;

    // The backup is never replayed: a second restore touches nothing.
    put_reg(0, 0xC001102B, 0x42);
    msr_restore_if_tuned();
    EXPECT_EQ(reg(0, 0xC001102B), 0x42u);
}

TEST_F(msr_tune_test, table_by_family)
{
    struct { int family; const char *line; uint64_t c0011022, c001102b; } cases[] = {
        {0x1A, "Setting Zen4/5 MSRs", 0x8680000401570000ull, 0x000000002040CC10ull},
        {0x19, "Setting Zen3 MSRs", 0xC000000401570000ull, 0x000000002000CC10ull},
        {0x17, "Setting Zen1/2 MSRs", 0x0000000001510000ull, 0x000000002000CC16ull},
        {0x15, "Setting Zen1/2 MSRs", 0x0000000001510000ull, 0x000000002000CC16ull},
    };
    for (auto &c : cases) {
        write_file(root + "/proc/cpuinfo", amd_cpuinfo(c.family, 1));
        make_cpus(1);
        std::string out = tune();
        EXPECT_NE(out.find(std::string(c.line) + "\n"), std::string::npos) << c.family << ": " << out;
        EXPECT_EQ(reg(0, 0xC0011022), c.c0011022) << c.family;
        EXPECT_EQ(reg(0, 0xC001102B), c.c001102b) << c.family;
        msr_restore_if_tuned();
    }
    // A real Zen 5 guest's file (family 26).
    write_file(root + "/proc/cpuinfo", read_file(std::string(TARVIC_TEST_DIR) + "/fixtures/cpuinfo_epyc_2cpu.txt"));
    EXPECT_NE(tune().find("Setting Zen4/5 MSRs\n"), std::string::npos);
}

TEST_F(msr_tune_test, intel_and_unknown_vendors_change_nothing)
{
    make_cpus(1);
    write_file(root + "/proc/cpuinfo", "processor\t: 0\nvendor_id\t: GenuineIntel\ncpu family\t: 6\n");
    std::string out = tune();
    EXPECT_NE(out.find("No INTEL MSR support currently, ignoring --use-msr\n"), std::string::npos) << out;
    EXPECT_FALSE(opt_use_msr) << "the stop must not restore anything";
    EXPECT_NE(access(backup_path().c_str(), F_OK), 0);
    EXPECT_EQ(reg(0, 0xC001102B), old_value(0, 3));

    opt_use_msr = true;
    write_file(root + "/proc/cpuinfo", "processor\t: 0\nvendor_id\t: HygonGenuine\n");
    EXPECT_EQ(tune(), "");
    unlink((root + "/proc/cpuinfo").c_str());
    EXPECT_EQ(tune(), "");
    EXPECT_TRUE(opt_use_msr);
    EXPECT_NE(access(backup_path().c_str(), F_OK), 0);
    EXPECT_EQ(reg(0, 0xC001102B), old_value(0, 3));
}

TEST_F(msr_tune_test, cpu_count_from_numbered_directories)
{
    write_file(root + "/proc/cpuinfo", amd_cpuinfo(25, 3));
    make_cpus(3);
    mkdir((root + "/dev/cpu/microcode").c_str(), 0700);
    write_file(root + "/dev/cpu/7", "a file, not a CPU");
    tune();
    EXPECT_EQ(backup_lines().size(), 15u);
}

TEST_F(msr_tune_test, unreadable_registers_are_logged_and_left_out)
{
    write_file(root + "/proc/cpuinfo", amd_cpuinfo(25, 2));
    make_cpus(2);
    // CPU 1's file ends before 0xC0011020: the first four reads come up short.
    ASSERT_EQ(truncate(msr_file(1).c_str(), 0xC0011000), 0);
    std::string out = tune();
    EXPECT_NE(out.find("Failed to read MSR 0xC0011020 on CPU 1: "), std::string::npos) << out;
    std::vector<std::string> lines = backup_lines();
    ASSERT_EQ(lines.size(), 6u);
    EXPECT_EQ(lines[5], "1 0xC0010015 0x1000101");

    // Without the msr driver every access fails, and mining goes on untuned.
    msr_restore_if_tuned();
    unlink(msr_file(0).c_str());
    unlink(msr_file(1).c_str());
    out = tune();
    EXPECT_NE(out.find("Failed to open MSR for reading: " + msr_file(0) + " (cpu 0 msr 0xC0011020): "),
              std::string::npos)
        << out;
    EXPECT_TRUE(backup_lines().empty());
}

TEST_F(msr_tune_test, restore_failure_is_logged_and_the_rest_restored)
{
    write_file(root + "/proc/cpuinfo", amd_cpuinfo(25, 2));
    make_cpus(2);
    std::string initial = window(0);
    uint64_t first_old = reg(1, 0xC0011020);
    tune();
    unlink(msr_file(1).c_str());
    testing::internal::CaptureStdout();
    msr_restore_if_tuned();
    std::string out = testing::internal::GetCapturedStdout();
    EXPECT_NE(out.find("Failed to open MSR for writing: " + msr_file(1) + " (cpu 1 msr 0xC0011020): "),
              std::string::npos)
        << out;
    char failed[96];
    snprintf(failed, sizeof failed, "Failed to restore MSR 0xC0011020 on CPU 1 to 0x%lX\n",
             static_cast<unsigned long>(first_old));
    EXPECT_NE(out.find(failed), std::string::npos) << out;
    EXPECT_EQ(window(0), initial);
}

TEST_F(msr_tune_test, backup_file_is_replaced_but_never_followed)
{
    write_file(root + "/proc/cpuinfo", amd_cpuinfo(25, 1));
    make_cpus(1);

    // An older backup of ours, world-readable: replaced by a fresh 0600 file.
    write_file(backup_path(), "0 0xC0011020 0xDEAD\n");
    chmod(backup_path().c_str(), 0644);
    tune();
    std::vector<std::string> lines = backup_lines();
    ASSERT_EQ(lines.size(), 5u);
    EXPECT_EQ(lines[3], "0 0xC001102B 0x4444000000000000");
    struct stat st;
    ASSERT_EQ(stat(backup_path().c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    msr_restore_if_tuned();

    // A planted link: its target stays untouched and no register changes.
    unlink(backup_path().c_str());
    std::string target = root + "/victim";
    write_file(target, "precious\n");
    ASSERT_EQ(symlink(target.c_str(), backup_path().c_str()), 0);
    std::string out = tune();
    EXPECT_NE(out.find("Leaving " + backup_path() + " alone"), std::string::npos) << out;
    EXPECT_EQ(read_file(target), "precious\n");
    EXPECT_EQ(reg(0, 0xC001102B), old_value(0, 3));
}

TEST_F(msr_tune_test, orderly_stop_restores_then_logs)
{
    write_file(root + "/proc/cpuinfo", amd_cpuinfo(26, 2));
    make_cpus(2);
    std::string initial[2] = {window(0), window(1)};
    tune();
    ASSERT_EQ(reg(1, 0xC001102B), 0x000000002040CC10ull);
    // The stop runs in a child process; the fake registers are shared files.
    EXPECT_EXIT(
        {
            opt_no_color = true;
            opt_use_msr = true;
            dup2(2, 1);   // the log, where the death test can see it
            app_install_hooks();
            cleanup_and_exit(0);
        },
        testing::ExitedWithCode(0),
        "Cleaning up, please wait ...\n.*Restoring MSRs to pre miner state\n.*Cleaning up, please wait ...");
    for (int cpu = 0; cpu < 2; cpu++)
        EXPECT_EQ(window(cpu), initial[cpu]) << "cpu " << cpu;
}
