// Sensors thread: every 2 seconds it reads the CPU temperature, the CPU clock
// and the package power from the kernel's files and publishes the three under
// sensors_lock for the rolling status line. It owns only its load-estimate
// sums; nothing wakes it but its own sleep, and it ends when the orderly stop
// begins. Every source that is missing, unreadable or not permitted is passed
// over in silence: a machine without sensors simply shows unknown values.
#include "handles.h"
#include "sensors.h"

#include <cctype>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <memory>
#include <pthread.h>
#include <string>
#include <thread>
#include <unistd.h>
#include <vector>

#include "cpuinfo.h"
#include "platform.h"
#include "timing.h"

std::mutex sensors_lock;
double sensor_temp_c = -1;
double sensor_cpu_mhz = -1;
double sensor_power_w = -1;

namespace {
constexpr int counter_wait_ms = 20;       // between the two energy-counter samples
constexpr double load_estimate_full_w = 65.0;

void real_wait_ms(int ms)
{
    std::this_thread::sleep_for(std::chrono::milliseconds(ms));
}

sensors_clock_fn sample_clock = mono_seconds;
sensors_wait_fn sample_wait = real_wait_ms;


unique_file open_system_file(const std::string &system_path)
{
    return unique_file(fopen(platform_path(system_path.c_str()).c_str(), "re"));
}

// First line of a file, without its line end, read into a buffer of size
// bytes (so at most size - 1 characters). Empty when the file cannot be read.
std::string first_line(const std::string &system_path, int size)
{
    unique_file f = open_system_file(system_path);
    std::vector<char> buf(static_cast<size_t>(size), '\0');
    if (!f || !fgets(buf.data(), size, f.get()))
        return {};
    buf[strcspn(buf.data(), "\r\n")] = '\0';
    return buf.data();
}

bool read_u64(const std::string &system_path, unsigned long long *value)
{
    unique_file f = open_system_file(system_path);
    return f && fscanf(f.get(), "%llu", value) == 1;
}

// Names in a system directory, in directory order; skip_dot passes over
// names that begin with '.'.
std::vector<std::string> list_dir(const char *system_dir, bool skip_dot)
{
    std::vector<std::string> names;
    unique_dir d(opendir(platform_path(system_dir).c_str()));
    if (!d)
        return names;
    while (dirent *e = readdir(d.get())) {
        if (skip_dot ? e->d_name[0] == '.' : (strcmp(e->d_name, ".") == 0 || strcmp(e->d_name, "..") == 0))
            continue;
        names.emplace_back(e->d_name);
    }
    return names;
}

bool contains_ignoring_case(const std::string &text, const char *word)
{
    std::string lower = text;
    for (char &c : lower)
        c = static_cast<char>(tolower(static_cast<unsigned char>(c)));
    return lower.find(word) != std::string::npos;
}

// One temperature input of a monitor, in degrees; -1 when unusable.
double hwmon_temp_input(const std::string &entry, int index)
{
    unique_file f = open_system_file("/sys/class/hwmon/" + entry + "/temp" + std::to_string(index) + "_input");
    int millideg = 0;
    if (!f || fscanf(f.get(), "%d", &millideg) != 1 || millideg <= 0)
        return -1;
    return millideg / 1000.0;
}

// Power-capping domains report a microjoule counter; a package (or CPU)
// domain read twice 20 ms apart gives the package power. Only the first
// domain whose counter reads is measured, whatever power it gives.
double power_from_powercap()
{
    for (const std::string &entry : list_dir("/sys/class/powercap", true)) {
        std::string name = first_line("/sys/class/powercap/" + entry + "/name", 128);
        if (name.empty() || !(contains_ignoring_case(name, "package") || contains_ignoring_case(name, "pkg") ||
                              contains_ignoring_case(name, "cpu")))
            continue;
        std::string counter = "/sys/class/powercap/" + entry + "/energy_uj";
        unsigned long long e1 = 0, e2 = 0;
        if (!read_u64(counter, &e1))
            continue;
        double t1 = sample_clock();
        sample_wait(counter_wait_ms);
        if (!read_u64(counter, &e2))
            continue;
        double t2 = sample_clock();
        return sensors_powercap_watts(e1, e2, t2 - t1);
    }
    return -1;
}

bool msr_read_quiet(uint32_t reg, uint64_t *value)
{
    std::string path = platform_path("/dev/cpu/0/msr");
    int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return false;
    bool ok = pread(fd, value, sizeof *value, reg) == static_cast<ssize_t>(sizeof *value);
    close(fd);
    return ok;
}

// RAPL through the register device of CPU 0: the Intel package counter, or
// AMD's core-complex package counter when the Intel one is absent.
double power_from_msr()
{
    uint64_t unit_reg = 0, e1 = 0, e2 = 0;
    if (!msr_read_quiet(0x606, &unit_reg))
        return -1;
    uint32_t energy_reg = 0x611;
    if (!msr_read_quiet(energy_reg, &e1)) {
        energy_reg = 0xc001029b;
        if (!msr_read_quiet(energy_reg, &e1))
            return -1;
    }
    double t1 = sample_clock();
    sample_wait(counter_wait_ms);
    if (!msr_read_quiet(energy_reg, &e2))
        return -1;
    double t2 = sample_clock();
    return sensors_msr_watts(static_cast<unsigned>((unit_reg >> 8) & 0xff), e1, e2, t2 - t1);
}

double power_from_hwmon()
{
    for (const std::string &entry : list_dir("/sys/class/hwmon", true)) {
        std::string name = first_line("/sys/class/hwmon/" + entry + "/name", 256);
        if (name.find("k10temp") == std::string::npos && name.find("zenpower") == std::string::npos)
            continue;
        unsigned long long microwatts = 0;
        if (!read_u64("/sys/class/hwmon/" + entry + "/power1_input", &microwatts))
            continue;
        return microwatts > 0 ? static_cast<double>(microwatts) / 1e6 : -1;
    }
    return -1;
}
}  // namespace

double sensors_powercap_watts(unsigned long long e1, unsigned long long e2, double seconds)
{
    // A wrapped counter: what it ran to the top plus what it ran since.
    unsigned long long diff = e2 >= e1 ? e2 - e1 : e2 + (UINT64_MAX - e1);
    if (!(seconds > 0))
        return 0;
    return static_cast<double>(diff) / 1e6 / seconds;
}

double sensors_msr_watts(unsigned unit_exponent, uint64_t e1, uint64_t e2, double seconds)
{
    // The package counter is 32 bits wide; the unit is 1 / 2^E joules.
    uint32_t steps = static_cast<uint32_t>(e2 - e1);
    if (!(seconds > 0))
        return 0;
    return std::ldexp(static_cast<double>(steps), -static_cast<int>(unit_exponent)) / seconds;
}

double sensors_read_temperature()
{
    for (const std::string &entry : list_dir("/sys/class/hwmon", false)) {
        if (entry.compare(0, 5, "hwmon") != 0)
            continue;
        std::string name = first_line("/sys/class/hwmon/" + entry + "/name", 128);
        if (name.find("coretemp") == std::string::npos && name.find("k10temp") == std::string::npos &&
            name.find("zenpower") == std::string::npos)
            continue;
        for (int index = 1; index <= 2; index++)
            if (double t = hwmon_temp_input(entry, index); t > 0)
                return t;
    }
    return -1;
}

double sensors_read_cpu_mhz()
{
    double mhz = -1;
    cpuinfo_each([&](const cpuinfo_line &l) {
        return l.key != "cpu MHz" || sscanf(std::string(l.value).c_str(), "%lf", &mhz) != 1;
    });
    return mhz;
}

double sensors_estimate_power(cpu_load_sample *prev)
{
    unique_file f = open_system_file("/proc/stat");
    long v[8] = {};
    if (!f || fscanf(f.get(), "cpu  %ld %ld %ld %ld %ld %ld %ld %ld", &v[0], &v[1], &v[2], &v[3], &v[4], &v[5],
                     &v[6], &v[7]) < 4)
        return -1;
    long long idle = static_cast<long long>(v[3]) + v[4];
    long long busy = static_cast<long long>(v[0]) + v[1] + v[2] + v[5] + v[6] + v[7];
    long long total = busy + idle;
    double load;
    if (!prev->valid || total <= prev->total) {
        load = total > 0 ? 100.0 * static_cast<double>(busy) / static_cast<double>(total) : 0;
    } else {
        load = 100.0 * static_cast<double>(busy - prev->busy) / static_cast<double>(total - prev->total);
        load = std::fmin(100.0, std::fmax(0.0, load));
    }
    *prev = cpu_load_sample{total, busy, true};
    double watts = load_estimate_full_w * load / 100.0;
    return watts > 0 ? watts : -1;
}

double sensors_read_power(cpu_load_sample *prev)
{
    if (double w = power_from_powercap(); w > 0)
        return w;
    if (double w = power_from_msr(); w > 0)
        return w;
    if (double w = power_from_hwmon(); w > 0)
        return w;
    return sensors_estimate_power(prev);
}

void sensors_pass(cpu_load_sample *prev)
{
    double temp = sensors_read_temperature();
    double mhz = sensors_read_cpu_mhz();
    double power = sensors_read_power(prev);
    std::lock_guard<std::mutex> guard(sensors_lock);
    sensor_temp_c = temp;
    sensor_cpu_mhz = mhz;
    sensor_power_w = power;
}

void sensors_set_sampling(sensors_clock_fn clock, sensors_wait_fn wait)
{
    sample_clock = clock ? clock : mono_seconds;
    sample_wait = wait ? wait : real_wait_ms;
}

void *sensors_thread(void *) noexcept
{
    pthread_setname_np(pthread_self(), "sensors-thread");
    cpu_load_sample prev{};
    do
        sensors_pass(&prev);
    while (sleep_unless_stopping(2));
    return nullptr;
}
