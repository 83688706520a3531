// Runs one of the python fakes of this directory as a child process and reads
// what it reports on its standard output, a line at a time.
#pragma once
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <poll.h>
#include <string>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

#include "fake_process.h"

#ifndef TARVIC_FAKES_DIR
#define TARVIC_FAKES_DIR TARVIC_TEST_DIR "/fakes"
#endif

struct fake_peer {
    pid_t pid = -1;
    int out_fd = -1;
    int port = 0;
    std::string pending;

    fake_peer() = default;
    fake_peer(const fake_peer &) = delete;
    fake_peer &operator=(const fake_peer &) = delete;
    ~fake_peer() { stop(); }

    // Starts python3 fakes/<script> args; true once it printed "PORT <n>"
    // (a Python start can take many seconds on a loaded machine).
    bool start(const char *script, const std::vector<std::string> &args)
    {
        int fds[2];
        if (pipe(fds) != 0)
            return false;
        pid = fork();
        if (pid == 0) {
            dup2(fds[1], 1);
            close(fds[0]);
            close(fds[1]);
            std::string path = std::string(TARVIC_FAKES_DIR "/") + script;
            std::vector<char *> argv = {const_cast<char *>("python3"), path.data()};
            for (const std::string &a : args)
                argv.push_back(const_cast<char *>(a.c_str()));
            argv.push_back(nullptr);
            execv(TARVIC_PYTHON, argv.data());
            _exit(127);
        }
        close(fds[1]);
        out_fd = fds[0];
        std::string first;
        if (pid < 0 || !next_line(&first, fake_start_ms) || first.rfind("PORT ", 0) != 0)
            return false;
        port = atoi(first.c_str() + 5);
        return port > 0;
    }

    // The next reported line; false after timeout_ms or at the end.
    bool next_line(std::string *line, int timeout_ms)
    {
        auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
        for (;;) {
            size_t nl = pending.find('\n');
            if (nl != std::string::npos) {
                *line = pending.substr(0, nl);
                pending.erase(0, nl + 1);
                return true;
            }
            int left = static_cast<int>(std::chrono::duration_cast<std::chrono::milliseconds>(
                                            deadline - std::chrono::steady_clock::now())
                                            .count());
            pollfd p{out_fd, POLLIN, 0};
            if (left <= 0 || poll(&p, 1, left) <= 0)
                return false;
            char buf[4096];
            ssize_t n = read(out_fd, buf, sizeof buf);
            if (n <= 0)
                return false;
            pending.append(buf, static_cast<size_t>(n));
        }
    }

    // Every line the client sent ("RECV ..."), up to the marker line.
    std::vector<std::string> received_until(const std::string &marker, int timeout_ms = 15000)
    {
        std::vector<std::string> got;
        std::string line;
        while (next_line(&line, timeout_ms) && line != marker)
            if (line.rfind("RECV ", 0) == 0)
                got.push_back(line.substr(5));
        return got;
    }

    void stop()
    {
        if (pid > 0) {
            kill(pid, SIGTERM);
            waitpid(pid, nullptr, 0);
            pid = -1;
        }
        if (out_fd >= 0)
            close(out_fd);
        out_fd = -1;
    }
};
