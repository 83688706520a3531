// XELIS dev-fee window scheduler (devfee_window.cpp). A window is placed by the
// wall clock (somewhere in a local hour) and timed on the monotonic clock, so a
// clock change never stretches, repeats or stops the windows.
#pragma once
#include <atomic>
#include <cstdint>

bool start_devfee_scheduler();

struct devfee_clock {
    int64_t wall;   // seconds since the epoch
    int64_t mono;   // seconds on CLOCK_BOOTTIME (monotonic, counts a suspend)
};
devfee_clock devfee_clock_now();
void devfee_window_set_clock(devfee_clock (*clock)());   // tests; nullptr: the real clocks

// The next or current window; written and read by the scheduler thread only.
extern int64_t devfee_window_start, devfee_window_end;             // wall clock
extern int64_t devfee_window_mono_start, devfee_window_mono_end;   // the same instants, monotonic
extern bool devfee_solo_test;                                      // DEVFEE_SOLO_TEST=1: a window 90 s on
extern std::atomic<bool> devfee_scheduler_started;

// True when a DEVFEE_SOLO_TEST value asks for test timing (read as strtol does).
bool devfee_solo_test_requested(const char *value);
void devfee_window_seed(uint32_t seed);   // the calling thread's random state (tests)
// Draws devfee_window_start / end from the wall time now: later in this hour
// when the drawn start is still ahead, else in the next hour.
void schedule_devfee_window(int64_t now);
void devfee_window_draw(const devfee_clock &now);        // the first window
void devfee_window_draw_next(const devfee_clock &now);   // after a window was taken, skipped or missed

enum class devfee_window_step { wait, enter, leave, missed };
devfee_window_step devfee_window_due(bool in_window, const devfee_clock &now);
// One poll of the scheduler: enters, keeps or leaves the window.
void devfee_scheduler_poll(const devfee_clock &now);
void *devfee_scheduler_thread(void *arg);
void devfee_scheduler_stop();   // tests: ends the scheduler thread and waits for it
