/*
 * Starts the program under test with fork and execv, with /dev/null as its input. It collects its
 * output and error streams until both close, then reaps it into a process_result. run_process,
 * run_until_output and run_in_terminal differ only in what they hand to run_with_output: an
 * ordinary pipe or a raw pseudo-terminal for output, and for run_until_output a text at which to
 * send SIGINT. The remaining functions are fixture helpers: fresh directories under the build
 * tree, whole-file reads and writes, a fake machine root with /proc files, and hex formatting.
 */
#include "run_process.h"

#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <fstream>
#include <poll.h>
#include <pty.h>
#include <sstream>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

namespace {
// out_pipe: where the child's standard output goes ([1]) and is read ([0]).
process_result run_with_output(int out_pipe[2], const std::string &exe, const std::vector<std::string> &args,
                               const std::map<std::string, std::string> &env, int timeout_ms,
                               void (*before_wait)(int, void *), void *ctx, const std::string &interrupt_at = "")
{
    int err_pipe[2];
    if (pipe(err_pipe) != 0)
        return {};
    pid_t pid = fork();
    // In the child, the write ends become fds 1 and 2 and the read ends are closed. The
    // environment entries are set only in the child, so the test process keeps its own
    // environment.
    if (pid == 0) {
        dup2(out_pipe[1], 1);
        dup2(err_pipe[1], 2);
        close(out_pipe[0]);
        close(err_pipe[0]);
        // With standard input on /dev/null, the program cannot block reading from the test's
        // terminal.
        int devnull = open("/dev/null", O_RDONLY);
        dup2(devnull, 0);
        for (const auto &[k, v] : env)
            setenv(k.c_str(), v.c_str(), 1);
        std::vector<char *> argv;
        argv.push_back(const_cast<char *>(exe.c_str()));
        for (const auto &a : args)
            argv.push_back(const_cast<char *>(a.c_str()));
        argv.push_back(nullptr);
        execv(exe.c_str(), argv.data());
        _exit(127);
    }
    // The parent must close its write ends. Otherwise the reads would never see end of file, and
    // the loop would last until the kill.
    close(out_pipe[1]);
    close(err_pipe[1]);
    // before_wait runs before any output is drained, with the pid as an int.
    if (before_wait)
        before_wait(pid, ctx);
    process_result r;
    auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
    struct pollfd fds[2] = {{out_pipe[0], POLLIN, 0}, {err_pipe[0], POLLIN, 0}};
    int open_fds = 2;
    bool killed = false, interrupted = false;
    // The loop ends when both streams have closed, not when the child exits. Output written just
    // before exit is therefore still collected.
    while (open_fds > 0) {
        int left = static_cast<int>(std::chrono::duration_cast<std::chrono::milliseconds>(
                                        deadline - std::chrono::steady_clock::now()).count());
        // At the deadline the child gets SIGKILL, only once, and polling goes on in 1 s steps so
        // the streams are still drained to their end.
        if (left <= 0 && !killed) {
            kill(pid, SIGKILL);
            killed = true;
            left = 1000;
        }
        int rc = poll(fds, 2, left > 0 ? left : 1000);
        if (rc < 0 && errno != EINTR)
            break;
        for (int i = 0; i < 2; i++) {
            // POLLHUP and POLLERR count as readable too. A closed stream is then read once,
            // returns 0 or -1, and is retired by setting its fd to -1, which poll ignores.
            if (fds[i].fd < 0 || !(fds[i].revents & (POLLIN | POLLHUP | POLLERR)))
                continue;
            char buf[4096];
            ssize_t n = read(fds[i].fd, buf, sizeof buf);
            // For a pseudo-terminal, the child's hang-up shows up as a failing read on the master,
            // so it ends the stream here as well.
            if (n <= 0) {
                close(fds[i].fd);
                fds[i].fd = -1;
                open_fds--;
            } else {
                (i == 0 ? r.out : r.err).append(buf, static_cast<size_t>(n));
                // The search covers all output so far, so a text split across two reads is still
                // found, and the interrupted flag keeps SIGINT to one signal.
                if (i == 0 && !interrupt_at.empty() && !interrupted && r.out.find(interrupt_at) != std::string::npos) {
                    kill(pid, SIGINT);
                    interrupted = true;
                }
            }
        }
    }
    // If the child neither exited nor was signalled, exit_code stays -1 and signal_number stays 0.
    // A timed-out child comes back as exit_code -1 with SIGKILL as its signal.
    int status = 0;
    waitpid(pid, &status, 0);
    if (WIFEXITED(status)) {
        r.exit_code = WEXITSTATUS(status);
    } else if (WIFSIGNALED(status)) {
        r.signal_number = WTERMSIG(status);
    }
    return r;
}
}  // namespace

process_result run_process(const std::string &exe, const std::vector<std::string> &args,
                           const std::map<std::string, std::string> &env, int timeout_ms,
                           void (*before_wait)(int, void *), void *ctx)
{
    int out_pipe[2];
    if (pipe(out_pipe) != 0)
        return {};
    return run_with_output(out_pipe, exe, args, env, timeout_ms, before_wait, ctx);
}

process_result run_until_output(const std::string &exe, const std::vector<std::string> &args,
                                const std::string &line, const std::map<std::string, std::string> &env,
                                int timeout_ms)
{
    int out_pipe[2];
    if (pipe(out_pipe) != 0)
        return {};
    return run_with_output(out_pipe, exe, args, env, timeout_ms, nullptr, nullptr, line);
}

process_result run_in_terminal(const std::string &exe, const std::vector<std::string> &args,
                               const std::map<std::string, std::string> &env, int timeout_ms)
{
    int pty[2];   // [0] the master we read, [1] the terminal the child writes to
    struct termios raw;
    cfmakeraw(&raw);   // no "\r\n" for "\n": the test sees the bytes as written
    if (openpty(&pty[0], &pty[1], nullptr, &raw, nullptr) != 0)
        return {};
    // Only standard output goes to the terminal; standard error still goes to a pipe.
    return run_with_output(pty, exe, args, env, timeout_ms, nullptr, nullptr);
}

// A failing mkdir, such as on an existing base directory, is ignored. mkdtemp replaces the six X
// characters with a unique suffix and creates the directory with mode 0700: tag "sysinfo" gives
// test-tmp/sysinfo-XXXXXX with the Xs filled in. An empty string means it failed.
std::string make_temp_dir(const std::string &tag)
{
    std::string base = std::string(TARVIC_BUILD_DIR) + "/test-tmp";
    mkdir(base.c_str(), 0700);
    std::string templ = base + "/" + tag + "-XXXXXX";
    // mkdtemp rewrites its argument in place, so the template is copied into a writable,
    // NUL-terminated buffer.
    std::vector<char> buf(templ.begin(), templ.end());
    buf.push_back('\0');
    if (!mkdtemp(buf.data()))
        return {};
    return buf.data();
}

void write_file(const std::string &path, const std::string &text)
{
    // The file is truncated and written as raw bytes; no failure is reported.
    std::ofstream f(path, std::ios::binary);
    f << text;
}

std::string read_file(const std::string &path)
{
    // A file that cannot be opened yields an empty string.
    std::ifstream f(path, std::ios::binary);
    std::stringstream ss;
    ss << f.rdbuf();
    return ss.str();
}

std::string make_machine_root(const std::string &tag)
{
    std::string root = make_temp_dir(tag);
    // mkdir does not create missing parents, so the directories are listed parent first.
    for (const char *d : {"/proc", "/proc/self", "/proc/sys", "/proc/sys/vm", "/tmp"})
        mkdir((root + d).c_str(), 0700);
    // An empty return means the symlink could not be made.
    if (symlink(TARVIC_TESTBIN, (root + "/proc/self/exe").c_str()) != 0)
        return {};
    write_file(root + "/proc/cpuinfo", read_file(std::string(TARVIC_TEST_DIR) + "/fixtures/cpuinfo_epyc_2cpu.txt"));
    write_file(root + "/proc/meminfo", "MemTotal: 16000000 kB\nMemFree: 8000000 kB\nMemAvailable: 9000000 kB\n"
                                       "HugePages_Total: 64\nHugePages_Free: 64\n");
    // This file holds the same 64 as HugePages_Total in the meminfo above.
    write_file(root + "/proc/sys/vm/nr_hugepages", "64\n");
    return root;
}

// Each byte becomes two digits, high nibble first, so 0x3c gives "3c"; n = 0 gives an empty
// string.
std::string hex_of(const uint8_t *p, size_t n)
{
    static const char digits[] = "0123456789abcdef";
    std::string out;
    for (size_t i = 0; i < n; i++) {
        out += digits[p[i] >> 4];
        out += digits[p[i] & 0xf];
    }
    return out;
}
