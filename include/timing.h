// Time inside the process: the monotonic clock that every timeout, rate and
// deadline is measured on, and the one interruptible sleep.
#pragma once
#include <cstdint>
#include <functional>

// Milliseconds and seconds on the monotonic clock (std::chrono::steady_clock,
// CLOCK_MONOTONIC on Linux) from an arbitrary origin: for intervals and
// deadlines, never for dates. It stands still while the machine is suspended.
int64_t mono_ms();
double mono_seconds();
// Seconds on CLOCK_BOOTTIME, which also counts time suspended: for what must
// keep pace with the wall clock across a suspend (the XELIS dev-fee windows).
int64_t boot_seconds();

// Sleeps ms milliseconds in steps of at most step_ms, ending early once the
// orderly stop has begun (shutting_down) or when wake, asked before every
// step, returns true. False when the orderly stop has begun, also when it
// began during the last step.
bool sleep_unless_stopping_ms(int ms, int step_ms, const std::function<bool()> &wake = {});
// Whole seconds, in steps of 100 ms.
bool sleep_unless_stopping(int seconds);
