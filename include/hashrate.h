// Rolling hash-rate report.
#pragma once
#include <string>

// Called by the user stratum thread, the work I/O thread and miner thread 0;
// acts at most once every 30 seconds (a caller that meets another one inside
// the report returns at once): rates, scaling step, status line, rewards query.
void update_rolling_hashrate(int thread_count);
// The same with an explicit time of day in seconds; true when it ticked.
bool update_rolling_hashrate_at(double now, int thread_count);
void rolling_report_reset();                     // back to "no call yet" (tests)
// The status line's text for a total rate and the three sensor readings.
std::string rolling_status_line(double total_hs, double cpu_mhz, double temp_c, double power_w);
