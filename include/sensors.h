// Sensors thread and its readers: CPU temperature, clock and package power
// for the rolling status line.
#pragma once
#include <cstdint>
#include <mutex>

void *sensors_thread(void *arg) noexcept;

// Sensor readings for the status line: -1 when unknown; the sensors thread
// writes the three together under sensors_lock, the report copies them under it.
extern std::mutex sensors_lock;
extern double sensor_temp_c;     // degrees Celsius
extern double sensor_cpu_mhz;    // MHz
extern double sensor_power_w;    // watts

// One sensors pass's readers (through platform_path). The load estimate keeps
// the /proc/stat sums of the previous pass.
struct cpu_load_sample { long long total, busy; bool valid; };
double sensors_read_temperature();
double sensors_read_cpu_mhz();
double sensors_read_power(cpu_load_sample *prev);
double sensors_estimate_power(cpu_load_sample *prev);
void sensors_pass(cpu_load_sample *prev);       // reads all three and publishes them
double sensors_powercap_watts(unsigned long long e1, unsigned long long e2, double seconds);
double sensors_msr_watts(unsigned unit_exponent, uint64_t e1, uint64_t e2, double seconds);
// The clock (monotonic seconds) and the wait between two counter samples;
// nullptr restores the real ones. Tests step a fake counter in the wait.
using sensors_clock_fn = double (*)();
using sensors_wait_fn = void (*)(int ms);
void sensors_set_sampling(sensors_clock_fn clock, sensors_wait_fn wait);
