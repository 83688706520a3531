// Register tuning with --use-msr: five model-specific registers on every CPU
// of an AMD Zen processor are rewritten for mining speed through the Linux msr
// driver (/dev/cpu/N/msr, an 8-byte pread/pwrite at the offset equal to the
// register number). The tuning runs once in the main thread before any other
// thread exists. The old values of the registers this run changed are kept in
// memory, and the orderly stop writes exactly those back. A text copy of the
// old values goes to /tmp/msr_backup.txt for an operator to restore by hand
// after a crash; the program never reads that file back.
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <iterator>
#include <memory>
#include <mutex>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

#include "app.h"
#include "cpuinfo.h"
#include "log.h"
#include "options.h"
#include "platform.h"
#include "shell.h"
#include "sysinfo.h"

namespace {
// The register receives (old AND NOT mask) OR (value AND mask).
struct msr_row { uint32_t msr; uint64_t value, mask; };
using msr_table = msr_row[5];

constexpr uint64_t whole = 0xFFFFFFFFFFFFFFFFull;
constexpr uint64_t bit25 = 0x0000000002000000ull;   // of 0xC0010015 only bit 25 is cleared

constexpr msr_table zen12_rows = {
    {0xC0011020, 0x0000000000000000, whole}, {0xC0011021, 0x0000000000000040, whole},
    {0xC0011022, 0x0000000001510000, whole}, {0xC001102B, 0x000000002000CC16, whole},
    {0xC0010015, 0x0000000000000000, bit25},
};
constexpr msr_table zen3_rows = {
    {0xC0011020, 0x0004480000000000, whole}, {0xC0011021, 0x001C000200000040, whole},
    {0xC0011022, 0xC000000401570000, whole}, {0xC001102B, 0x000000002000CC10, whole},
    {0xC0010015, 0x0000000000000000, bit25},
};
constexpr msr_table zen45_rows = {
    {0xC0011020, 0x0004400000000000, whole}, {0xC0011021, 0x0004000000000040, whole},
    {0xC0011022, 0x8680000401570000, whole}, {0xC001102B, 0x000000002040CC10, whole},
    {0xC0010015, 0x0000000000000000, bit25},
};

struct saved_msr { int cpu; uint32_t msr; uint64_t value; };

// Old values of the registers this run changed. Filled by the main thread
// before other threads exist; taken whole under restore_lock by the restore.
std::mutex restore_lock;
std::vector<saved_msr> changed_registers;

enum class cpu_vendor { unknown, intel, amd };

// Vendor and family as /proc/cpuinfo reports them; family -1 when not given.
// The first Intel line decides; with AMD the last "cpu family" counts.
cpu_vendor scan_cpuinfo(int *family)
{
    *family = -1;
    cpu_vendor vendor = cpu_vendor::unknown;
    cpuinfo_each([&](const cpuinfo_line &l) {
        if (l.text.find("GenuineIntel") != std::string_view::npos) {
            vendor = cpu_vendor::intel;
            return false;
        }
        if (l.text.find("AuthenticAMD") != std::string_view::npos)
            vendor = cpu_vendor::amd;
        int value;
        if (vendor == cpu_vendor::amd && l.key == "cpu family" && sscanf(std::string(l.value).c_str(), "%d", &value) == 1)
            *family = value;
        return true;
    });
    return vendor;
}

bool all_digits(const char *s)
{
    if (!*s)
        return false;
    for (; *s; s++)
        if (*s < '0' || *s > '9')
            return false;
    return true;
}

// The directories of /dev/cpu with decimal names; CPUs are then 0 .. count-1.
int count_msr_cpus()
{
    std::string base = platform_path("/dev/cpu");
    DIR *dir = opendir(base.c_str());
    if (!dir)
        return 1;
    int count = 0;
    while (dirent *entry = readdir(dir)) {
        struct stat st;
        if (all_digits(entry->d_name) && stat((base + "/" + entry->d_name).c_str(), &st) == 0 &&
            S_ISDIR(st.st_mode))
            count++;
    }
    closedir(dir);
    return count > 0 ? count : 1;
}

std::string msr_path(int cpu)
{
    char path[64];
    snprintf(path, sizeof path, "/dev/cpu/%d/msr", cpu);
    return platform_path(path);
}

bool msr_read(int cpu, uint32_t msr, uint64_t *value)
{
    std::string path = msr_path(cpu);
    int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        log_message(LOG_ERR, "Failed to open MSR for reading: %s (cpu %d msr 0x%X): %s\n", path.c_str(), cpu, msr,
                    strerror(errno));
        return false;
    }
    ssize_t got = pread(fd, value, sizeof *value, msr);
    bool ok = got == static_cast<ssize_t>(sizeof *value);
    if (!ok && got >= 0)
        errno = EIO;   // a short read sets no error of its own
    if (!ok)
        log_message(LOG_ERR, "Failed to read MSR 0x%X on CPU %d: %s\n", msr, cpu, strerror(errno));
    close(fd);
    return ok;
}

bool msr_write(int cpu, uint32_t msr, uint64_t value)
{
    std::string path = msr_path(cpu);
    int fd = open(path.c_str(), O_WRONLY | O_CLOEXEC);
    if (fd < 0) {
        log_message(LOG_ERR, "Failed to open MSR for writing: %s (cpu %d msr 0x%X): %s\n", path.c_str(), cpu, msr,
                    strerror(errno));
        return false;
    }
    ssize_t put = pwrite(fd, &value, sizeof value, msr);
    bool ok = put == static_cast<ssize_t>(sizeof value);
    if (!ok && put >= 0)
        errno = EIO;
    if (!ok)
        log_message(LOG_ERR, "Failed to write MSR 0x%X on CPU %d: %s\n", msr, cpu, strerror(errno));
    close(fd);
    return ok;
}

// A fresh backup file, mode 0600. An older file of ours is replaced; a
// symbolic link or somebody else's file is left alone and the tuning skipped.
FILE *create_backup_file()
{
    std::string path = platform_path("/tmp/msr_backup.txt");
    struct stat st;
    if (lstat(path.c_str(), &st) == 0) {
        if (!S_ISREG(st.st_mode) || st.st_uid != geteuid()) {
            log_message(LOG_WARNING, "Leaving %s alone: not a regular file owned by this user; MSRs not tuned",
                        path.c_str());
            return nullptr;
        }
        if (unlink(path.c_str()) != 0)
            return nullptr;
    }
    // O_EXCL | O_NOFOLLOW: a link planted after the unlink makes the open fail.
    int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd < 0)
        return nullptr;
    FILE *f = fdopen(fd, "w");
    if (!f)
        close(fd);
    return f;
}

void write_backup(FILE *backup, const msr_table &rows, int cpus)
{
    for (int cpu = 0; cpu < cpus; cpu++) {
        for (const msr_row &row : rows) {
            uint64_t old;
            if (msr_read(cpu, row.msr, &old))
                fprintf(backup, "%d 0x%X 0x%lX\n", cpu, row.msr, static_cast<unsigned long>(old));
        }
    }
}

void remember_old_value(int cpu, uint32_t msr, uint64_t old)
{
    std::lock_guard<std::mutex> guard(restore_lock);
    for (const saved_msr &s : changed_registers)
        if (s.cpu == cpu && s.msr == msr)
            return;   // a second tuning must not overwrite the value from before the first
    changed_registers.push_back({cpu, msr, old});
}

void apply_rows(const msr_table &rows, int cpus)
{
    for (int cpu = 0; cpu < cpus; cpu++) {
        for (const msr_row &row : rows) {
            uint64_t old;
            if (!msr_read(cpu, row.msr, &old))
                continue;
            uint64_t tuned = (old & ~row.mask) | (row.value & row.mask);
            if (msr_write(cpu, row.msr, tuned) && tuned != old)
                remember_old_value(cpu, row.msr, old);
        }
    }
}
}  // namespace

void msr_tune()
{
    int family;
    cpu_vendor vendor = scan_cpuinfo(&family);
    if (vendor == cpu_vendor::intel) {
        log_message(LOG_HIGHLIGHT, "No INTEL MSR support currently, ignoring --use-msr");
        opt_use_msr = false;
        return;
    }
    if (vendor != cpu_vendor::amd)
        return;
    const msr_table *rows = &zen12_rows;
    if (family == 0x1A) {
        rows = &zen45_rows;
        log_message(LOG_HIGHLIGHT, "Setting Zen4/5 MSRs");
    } else if (family == 0x19) {
        rows = &zen3_rows;
        log_message(LOG_HIGHLIGHT, "Setting Zen3 MSRs");
    } else {
        log_message(LOG_HIGHLIGHT, "Setting Zen1/2 MSRs");
    }
    int cpus = count_msr_cpus();
    FILE *backup = create_backup_file();
    if (!backup)
        return;   // without a backup no register is changed
    write_backup(backup, *rows, cpus);
    fclose(backup);
    apply_rows(*rows, cpus);
}

int msr_restore_if_tuned()
{
    std::vector<saved_msr> saved;
    {
        std::lock_guard<std::mutex> guard(restore_lock);
        saved.swap(changed_registers);
    }
    // Newest first: the exact undo of the tuning's writes.
    for (auto it = saved.rbegin(); it != saved.rend(); ++it) {
        const saved_msr &s = *it;
        if (!msr_write(s.cpu, s.msr, s.value))
            log_message(LOG_ERR, "Failed to restore MSR 0x%X on CPU %d to 0x%lX\n", s.msr, s.cpu,
                        static_cast<unsigned long>(s.value));
    }
    return static_cast<int>(saved.size());
}
