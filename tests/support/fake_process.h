// A fake peer (a python3 script under tests/fakes) run beside a test: its
// stdin takes commands, its stdout gives one event a line.
#pragma once
#include <string>
#include <vector>

// How long a fake may take to start (until it reports its port), and the
// default wait for one of its events: each wait ends as soon as the event
// comes, and on a loaded machine a Python fake can be slow to do anything.
constexpr int fake_start_ms = 60000;
constexpr int fake_wait_ms = 30000;

class fake_process {
public:
    fake_process() = default;
    fake_process(const fake_process &) = delete;
    fake_process &operator=(const fake_process &) = delete;
    ~fake_process() { stop(); }

    // Starts `python3 script args...`; false when it cannot be started.
    bool start(const std::string &script, const std::vector<std::string> &args);
    // Sends one command line and waits for the script's "ACK <line>".
    bool command(const std::string &line, int timeout_ms = fake_wait_ms);
    // The next line (after those already taken) that begins with prefix; the
    // lines before it are taken too. Empty on time-out.
    std::string wait_for(const std::string &prefix, int timeout_ms = fake_wait_ms);
    // Lines seen so far that begin with prefix (reads what is waiting first).
    int count(const std::string &prefix);
    std::vector<std::string> lines(const std::string &prefix);
    void stop();                 // SIGKILL and reap
    bool running() const { return pid_ > 0; }

private:
    bool read_some(int timeout_ms);
    int pid_ = -1, in_fd_ = -1, out_fd_ = -1;
    std::string partial_;
    std::vector<std::string> lines_;
    size_t next_ = 0;
};

// The port a fake printed as "PORT <n>", or 0.
int fake_port(fake_process &fake);
