// The monotonic clocks and the interruptible sleep (see timing.h).
#include "timing.h"

#include <algorithm>
#include <chrono>
#include <ctime>
#include <thread>

#include "shell.h"

// Steady clock: unaffected by wall-clock changes, but its epoch is unspecified, so only
// differences between readings mean anything.
int64_t mono_ms()
{
    using namespace std::chrono;
    return duration_cast<milliseconds>(steady_clock::now().time_since_epoch()).count();
}

double mono_seconds()
{
    return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

// CLOCK_BOOTTIME also counts time spent suspended. The return value of clock_gettime is not
// checked, so a failure yields the zeroed 0.
int64_t boot_seconds()
{
    timespec ts{};
    clock_gettime(CLOCK_BOOTTIME, &ts);
    return static_cast<int64_t>(ts.tv_sec);
}

// step_ms must be positive. Example: ms=250, step 100 sleeps 100, 100, then 50. A stop is noticed
// within one step. ms<=0 sleeps nothing.
bool sleep_unless_stopping_ms(int ms, int step_ms, const std::function<bool()> &wake)
{
    for (int waited = 0; waited < ms; waited += step_ms) {
        if (shutting_down.load(std::memory_order_relaxed))
            return false;
        if (wake && wake())
            return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(std::min(step_ms, ms - waited)));
    }
    return !shutting_down.load(std::memory_order_relaxed);
}

bool sleep_unless_stopping(int seconds)
{
    return sleep_unless_stopping_ms(seconds * 1000, 100);
}
