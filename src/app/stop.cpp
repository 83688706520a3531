// The orderly stop and the signals. The signal handler only records the
// signal in a pipe; a small watcher thread does the logging and the stop, so
// nothing that is not async-signal-safe runs in signal context.
#include <atomic>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <fcntl.h>
#include <pthread.h>
#include <string>
#include <sys/stat.h>
#include <unistd.h>

#include "app.h"
#include "log.h"
#include "network_ops.h"
#include "options.h"
#include "platform.h"
#include "shell.h"
#include "xelis_node.h"

namespace {
int signal_pipe[2] = {-1, -1};
std::atomic<int> signal_exit_started{0};
std::atomic<bool> cleanup_started{false};

bool process_owned_by_us(pid_t pid)
{
    struct stat st;
    std::string proc = "/proc/" + std::to_string(pid);
    return stat(proc.c_str(), &st) == 0 && st.st_uid == getuid();
}

// /tmp/miner_xorg.pid names a process to stop. It is outside input: act on it
// only when it is a regular file owned by us, naming a process owned by us.
void stop_xorg_helper()
{
    std::string path = platform_path("/tmp/miner_xorg.pid");
    int fd = open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) {
        if (errno == ELOOP)
            log_message(LOG_WARNING, "Leaving %s alone: it is a symbolic link", path.c_str());
        return;
    }
    struct stat st;
    if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || st.st_uid != getuid()) {
        log_message(LOG_WARNING, "Leaving %s alone: not a regular file owned by this user", path.c_str());
        close(fd);
        return;
    }
    char buf[32] = {};
    ssize_t got = read(fd, buf, sizeof buf - 1);
    close(fd);
    int pid = 0;
    if (got > 0 && sscanf(buf, "%d", &pid) == 1 && pid > 0) {
        if (!process_owned_by_us(pid)) {
            log_message(LOG_WARNING, "Not killing PID %d from %s: not a process of this user", pid, path.c_str());
        } else {
            log_message(LOG_WARNING, "Killing dummy Xorg server (PID %d)\n", pid);
            kill(pid, SIGTERM);
            sleep(1);
            kill(pid, SIGKILL);
        }
    }
    unlink(path.c_str());
}

void *signal_watcher(void *) noexcept
{
    for (;;) {
        unsigned char sig;
        ssize_t got = read(signal_pipe[0], &sig, 1);
        if (got < 0 && errno == EINTR)
            continue;
        if (got != 1)
            return nullptr;
        if (sig == SIGHUP) {
            log_message(LOG_WARNING, "SIGHUP received");
            continue;
        }
        if (sig != SIGINT && sig != SIGTERM)
            continue;
        if (signal_exit_started.exchange(1))
            continue;
        log_message(LOG_WARNING, sig == SIGINT ? "SIGINT received, exiting" : "SIGTERM received, exiting");
        cleanup_and_exit(0);
    }
}
}  // namespace

void start_signal_watcher()
{
    if (signal_pipe[0] >= 0 || pipe2(signal_pipe, O_CLOEXEC) != 0)
        return;
    pthread_t thr;
    if (pthread_create(&thr, nullptr, signal_watcher, nullptr) == 0)
        pthread_detach(thr);
}

void signal_handler(int sig)
{
    int saved = errno;
    if (signal_pipe[1] >= 0) {
        unsigned char b = static_cast<unsigned char>(sig);
        ssize_t ignored = write(signal_pipe[1], &b, 1);
        (void)ignored;
    }
    errno = saved;
}

void app_startup_exit(int code)
{
    if (msr_restore_if_tuned() > 0)
        log_message(LOG_HIGHLIGHT, "Restoring MSRs to pre miner state");
    exit(code);
}

void app_cleanup_and_exit(int code)
{
    // A second caller (an API quit during a signal stop) waits for the first.
    if (cleanup_started.exchange(true)) {
        for (;;)
            pause();
    }
    signal(SIGINT, SIG_IGN);
    signal(SIGTERM, SIG_IGN);
    shutting_down.store(true, std::memory_order_relaxed);
    log_message(LOG_WARNING, "Cleaning up, please wait ...");
    if (opt_use_msr) {
        msr_restore_if_tuned();
        log_message(LOG_HIGHLIGHT, "Restoring MSRs to pre miner state");
    }
    log_message(LOG_WARNING, "Cleaning up, please wait ...");
    sleep(1);
    stop_xorg_helper();
    if (net_ops)   // unset when start-up ends before the network is chosen
        net_ops->stop();
    fflush(nullptr);
    // _exit: the other threads still run, so no global destructors may run under them.
    _exit(code);
}
