// Standard output of the test process sent to a file while a test runs, and
// readable as it grows (the logger flushes every line), so that a test can
// wait for a log line of a thread it started.
#pragma once
#include <string>

class stdout_tap {
public:
    stdout_tap();
    ~stdout_tap();
    stdout_tap(const stdout_tap &) = delete;
    stdout_tap &operator=(const stdout_tap &) = delete;

    std::string text();      // what was written so far
    std::string release();   // standard output back where it was; all that was written

private:
    std::string path_;
    int saved_ = -1;
};
