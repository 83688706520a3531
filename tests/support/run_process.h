// Runs the built executable as a subprocess and captures what it prints.
#pragma once
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <thread>
#include <map>
#include <string>
#include <vector>

struct process_result {
    int exit_code = -1;       // -1: killed by a signal (then signal_number is set)
    int signal_number = 0;
    std::string out, err;
};

// Runs exe with args and extra environment; kills it after timeout_ms.
// before_wait, when given, runs with the child's pid once it has started.
process_result run_process(const std::string &exe, const std::vector<std::string> &args,
                           const std::map<std::string, std::string> &env = {}, int timeout_ms = 30000,
                           void (*before_wait)(int pid, void *ctx) = nullptr, void *ctx = nullptr);

// As run_process, and interrupts the program (SIGINT, once) as soon as its
// standard output holds line: a run that waits for an event it logs, however
// long the event takes to come.
process_result run_until_output(const std::string &exe, const std::vector<std::string> &args,
                                const std::string &line, const std::map<std::string, std::string> &env = {},
                                int timeout_ms = 120000);

// As run_process, with standard output on a terminal (a pseudo-terminal).
process_result run_in_terminal(const std::string &exe, const std::vector<std::string> &args,
                               const std::map<std::string, std::string> &env = {}, int timeout_ms = 30000);

// A fresh empty directory under the build tree (never /tmp itself).
std::string make_temp_dir(const std::string &tag);
void write_file(const std::string &path, const std::string &text);
std::string read_file(const std::string &path);

// A fixture machine root for TARVIC_PLATFORM_ROOT: /proc/self/exe pointing at
// the test build of the program, TARVIC_TESTBIN (its BLAKE3 plug-ins lie
// beside it), a two-CPU /proc/cpuinfo, a /proc/meminfo with enough free memory and 64 free huge
// pages, /proc/sys/vm/nr_hugepages and an empty /tmp.
std::string make_machine_root(const std::string &tag);

// Polls cond every 20 ms until it holds (true) or timeout_ms pass (false).
template <class F> bool eventually(F cond, int timeout_ms = 5000)
{
    auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
    while (!cond()) {
        if (std::chrono::steady_clock::now() > deadline)
            return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return true;
}

// Lowercase hex of n bytes.
std::string hex_of(const uint8_t *p, size_t n);
