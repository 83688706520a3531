/*
 * Runs a Python fake as a child process, with one close-on-exec pipe carrying command lines to its
 * stdin and another bringing its stdout back, and splits that output into lines kept in lines_.
 * read_some is the only reader: it appends what arrives to partial_ and moves each complete line
 * into lines_. wait_for consumes lines from the cursor next_ onward. command removes only its own
 * acknowledgement and leaves next_ alone. count and lines scan every line gathered so far,
 * whatever next_ is. start must come first; stop, which the destructor calls, kills and reaps the
 * child and closes both ends.
 */
#include "fake_process.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <cstring>

bool fake_process::start(const std::string &script, const std::vector<std::string> &args)
{
    int in_pipe[2], out_pipe[2];
    // O_CLOEXEC keeps these ends out of any other program. dup2 in the child makes fds 0 and 1
    // copies without the flag, so the fake still has them after execv.
    if (pipe2(in_pipe, O_CLOEXEC) != 0)
        return false;
    if (pipe2(out_pipe, O_CLOEXEC) != 0) {
        close(in_pipe[0]);
        close(in_pipe[1]);
        return false;
    }
    // -u leaves python3's output unbuffered, so each event line reaches the pipe as soon as the
    // script prints it.
    std::vector<std::string> argv_s{"python3", "-u", script};
    argv_s.insert(argv_s.end(), args.begin(), args.end());
    // These pointers point into argv_s, which must stay alive and unchanged until execv has run.
    std::vector<char *> argv;
    for (auto &a : argv_s)
        argv.push_back(a.data());
    argv.push_back(nullptr);
    pid_ = fork();
    if (pid_ == 0) {
        dup2(in_pipe[0], 0);
        dup2(out_pipe[1], 1);
        // execv does not search PATH, so TARVIC_PYTHON must be a path. Exit code 127 marks a
        // failed exec, and _exit skips the stdio flushes and atexit handlers copied from the
        // parent.
        execv(TARVIC_PYTHON, argv.data());
        _exit(127);
    }
    // Once the parent has closed the child's ends, a read sees end of file when the fake exits,
    // and a write fails once nothing reads stdin.
    close(in_pipe[0]);
    close(out_pipe[1]);
    in_fd_ = in_pipe[1];
    out_fd_ = out_pipe[0];
    // The setting applies to the whole test process. A write to an exited fake then fails with an
    // error instead of killing the test run, and command returns false.
    signal(SIGPIPE, SIG_IGN);
    return pid_ > 0;
}

// Waits up to timeout_ms, reads at most one 4096-byte chunk and files each complete line. It
// returns false on time-out, poll error, end of file, or when no pipe is open. A line split across
// chunks waits in partial_: "PO" followed by "RT 4000\n" yields the single line "PORT 4000".
bool fake_process::read_some(int timeout_ms)
{
    pollfd pfd{out_fd_, POLLIN, 0};
    if (out_fd_ < 0 || poll(&pfd, 1, timeout_ms) <= 0)
        return false;
    char buf[4096];
    ssize_t n = read(out_fd_, buf, sizeof buf);
    if (n <= 0)
        return false;
    partial_.append(buf, static_cast<size_t>(n));
    size_t nl;
    while ((nl = partial_.find('\n')) != std::string::npos) {
        lines_.push_back(partial_.substr(0, nl));
        partial_.erase(0, nl + 1);
    }
    return true;
}

// Moving next_ past the match also consumes every line skipped on the way, so a line is never
// returned twice. It returns empty only once the deadline has passed, even when the fake has
// already closed its output.
std::string fake_process::wait_for(const std::string &prefix, int timeout_ms)
{
    auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
    for (;;) {
        for (; next_ < lines_.size(); next_++) {
            if (lines_[next_].compare(0, prefix.size(), prefix) == 0)
                return lines_[next_++];
        }
        // The remaining time is truncated to whole milliseconds, so less than 1 ms left counts as
        // zero and skips the read.
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0 || !read_some(static_cast<int>(left.count())))
            if (std::chrono::steady_clock::now() >= deadline)
                return {};
    }
}

// read_some(0) polls without waiting, so this drains only what is already in the pipe before
// counting.
int fake_process::count(const std::string &prefix)
{
    while (read_some(0)) {
    }
    int n = 0;
    // The bool comparison adds 1 for a match and 0 otherwise.
    for (auto &line : lines_)
        n += line.compare(0, prefix.size(), prefix) == 0;
    return n;
}

std::vector<std::string> fake_process::lines(const std::string &prefix)
{
    while (read_some(0)) {
    }
    std::vector<std::string> out;
    for (auto &line : lines_)
        if (line.compare(0, prefix.size(), prefix) == 0)
            out.push_back(line);
    return out;
}

// A short write counts as failure. The exact line "ACK <line>" is then looked for from next_
// onward, reading in 50 ms steps until timeout_ms has passed.
bool fake_process::command(const std::string &line, int timeout_ms)
{
    std::string text = line + "\n";
    if (in_fd_ < 0 || write(in_fd_, text.data(), text.size()) != static_cast<ssize_t>(text.size()))
        return false;
    // The acknowledgement is taken out alone: events before it stay for wait_for.
    std::string ack = "ACK " + line;
    auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
    for (;;) {
        for (size_t i = next_; i < lines_.size(); i++) {
            if (lines_[i] == ack) {
                // The erase shifts later lines down but leaves next_ on the same unread line,
                // because the acknowledgement is found at or after next_.
                lines_.erase(lines_.begin() + static_cast<long>(i));
                return true;
            }
        }
        if (std::chrono::steady_clock::now() >= deadline)
            return false;
        read_some(50);
    }
}

// After this call pid_ and both descriptors are -1, so a second call, such as the destructor's,
// does nothing.
void fake_process::stop()
{
    if (pid_ > 0) {
        kill(pid_, SIGKILL);
        waitpid(pid_, nullptr, 0);
    }
    pid_ = -1;
    if (in_fd_ >= 0)
        close(in_fd_);
    if (out_fd_ >= 0)
        close(out_fd_);
    in_fd_ = out_fd_ = -1;
}

// "PORT 4000" gives 4000, because the digits are parsed after the five-character prefix. A
// time-out gives 0, and so does text that atoi cannot read as a number.
int fake_port(fake_process &fake)
{
    std::string line = fake.wait_for("PORT ", fake_start_ms);
    return line.empty() ? 0 : atoi(line.c_str() + 5);
}
