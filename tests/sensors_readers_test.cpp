// Sensors on fixture trees: an AMD machine (k10temp with its power input), an
// Intel machine (coretemp and a RAPL power-capping domain) and a machine with
// nothing at all; the register-device source on a fake msr file; the load
// estimate. The 20 ms counter wait is replaced by a fake that moves a fake
// clock and steps the counter, so nothing here sleeps.
#include <gtest/gtest.h>

#include <cstdint>
#include <fcntl.h>
#include <filesystem>
#include <string>
#include <unistd.h>

#include "hashrate.h"
#include "log.h"
#include "platform.h"
#include "run_process.h"
#include "sensors.h"

namespace fs = std::filesystem;

namespace {
const std::string fixtures = std::string(TARVIC_TEST_DIR) + "/fixtures/sensors/";

// The fake clock, and what the fake wait does to the counter under test.
double fake_now;
std::string counter_file;         // a powercap energy_uj file, stepped by counter_step
unsigned long long counter_step;
std::string msr_file;             // a fake register device, its 0x611 stepped by msr_step
uint64_t msr_step;

double fake_clock() { return fake_now; }

void fake_wait(int ms)
{
    fake_now += ms / 1000.0;
    if (!counter_file.empty()) {
        unsigned long long v = std::stoull(read_file(counter_file));
        write_file(counter_file, std::to_string(v + counter_step) + "\n");
    }
    if (!msr_file.empty()) {
        int fd = open(msr_file.c_str(), O_RDWR);
        uint64_t v = 0;
        EXPECT_EQ(pread(fd, &v, 8, 0x611), 8);
        v += msr_step;
        EXPECT_EQ(pwrite(fd, &v, 8, 0x611), 8);
        close(fd);
    }
}

void write_register(const std::string &path, uint32_t reg, uint64_t value)
{
    int fd = open(path.c_str(), O_RDWR | O_CREAT, 0600);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(pwrite(fd, &value, 8, reg), 8);
    close(fd);
}

class sensors_tree_test : public testing::Test {
protected:
    std::string root;

    void SetUp() override
    {
        root = make_temp_dir("sensors");
        fake_now = 100.0;
        counter_file.clear();
        msr_file.clear();
        counter_step = msr_step = 0;
        sensors_set_sampling(fake_clock, fake_wait);
    }
    void TearDown() override
    {
        platform_set_root(nullptr);
        sensors_set_sampling(nullptr, nullptr);
    }
    // A writable copy of a fixture tree as the platform root.
    void use_tree(const char *name)
    {
        if (name)
            fs::copy(fixtures + name, root, fs::copy_options::recursive);
        platform_set_root(root.c_str());
    }
    struct readings { double temp, mhz, power; };
    readings pass(cpu_load_sample *prev)
    {
        sensors_pass(prev);
        std::lock_guard<std::mutex> guard(sensors_lock);
        return {sensor_temp_c, sensor_cpu_mhz, sensor_power_w};
    }
};
}  // namespace

TEST_F(sensors_tree_test, amd_k10temp_machine)
{
    use_tree("amd_k10temp");
    cpu_load_sample prev{};
    readings r = pass(&prev);
    EXPECT_DOUBLE_EQ(r.temp, 67.25);          // the nvme monitor does not count
    EXPECT_DOUBLE_EQ(r.mhz, 5034.117);        // the first "cpu MHz" line
    EXPECT_DOUBLE_EQ(r.power, 88.5);          // no RAPL, no msr: the k10temp power input
}

TEST_F(sensors_tree_test, intel_coretemp_and_rapl_machine)
{
    use_tree("intel_coretemp_rapl");
    counter_file = root + "/sys/class/powercap/intel-rapl:0/energy_uj";
    counter_step = 1300000;                   // 1.3 J in 20 ms
    cpu_load_sample prev{};
    readings r = pass(&prev);
    EXPECT_DOUBLE_EQ(r.temp, 61.0);           // temp1_input 0, temp2_input 61000
    EXPECT_DOUBLE_EQ(r.mhz, 4200.125);
    EXPECT_NEAR(r.power, 65.0, 1e-9);
    EXPECT_EQ(std::stoull(read_file(root + "/sys/class/powercap/intel-rapl:0:1/energy_uj")), 5000u);

    // A counter that did not move gives 0 W: the later sources decide (here the
    // load estimate, 20 % of 65 W since boot).
    counter_step = 0;
    EXPECT_NEAR(pass(&prev).power, 13.0, 1e-9);
}

TEST_F(sensors_tree_test, machine_without_sensors_shows_unknown_values)
{
    use_tree(nullptr);
    cpu_load_sample prev{};
    readings r = pass(&prev);
    EXPECT_EQ(r.temp, -1);
    EXPECT_EQ(r.mhz, -1);
    EXPECT_EQ(r.power, -1);
    EXPECT_EQ(rolling_status_line(0, r.mhz, r.temp, r.power),
              COL_CYAN_B "Rolling hashrate: 0.00 H/s | CPU: ??? | Temp: ??? | Power: ???");
}

TEST_F(sensors_tree_test, dram_domain_is_passed_over)
{
    use_tree(nullptr);
    fs::create_directories(root + "/sys/class/powercap/intel-rapl:0:1");
    fs::create_directories(root + "/sys/class/powercap/.hidden-package");
    write_file(root + "/sys/class/powercap/intel-rapl:0:1/name", "dram\n");
    write_file(root + "/sys/class/powercap/intel-rapl:0:1/energy_uj", "1000\n");
    write_file(root + "/sys/class/powercap/.hidden-package/name", "package-0\n");
    write_file(root + "/sys/class/powercap/.hidden-package/energy_uj", "1000\n");
    counter_file = root + "/sys/class/powercap/intel-rapl:0:1/energy_uj";
    counter_step = 1300000;
    cpu_load_sample prev{};
    EXPECT_EQ(sensors_read_power(&prev), -1);
}

TEST_F(sensors_tree_test, register_device_gives_package_power)
{
    use_tree(nullptr);
    fs::create_directories(root + "/dev/cpu/0");
    msr_file = root + "/dev/cpu/0/msr";
    write_register(msr_file, 0x606, 14u << 8 | 0x03);       // E = 14: 1/16384 J a step
    write_register(msr_file, 0x611, 0x1234FFFFF000ull);     // the low 32 bits wrap during the wait
    msr_step = 21299;
    cpu_load_sample prev{};
    EXPECT_NEAR(sensors_read_power(&prev), 21299.0 / 16384 / 0.020, 1e-6);   // about 65.0 W

    msr_step = 0;                                            // no step: nothing from this source
    EXPECT_EQ(sensors_read_power(&prev), -1);
}

TEST_F(sensors_tree_test, load_estimate_follows_proc_stat)
{
    use_tree(nullptr);
    fs::create_directories(root + "/proc");
    const std::string stat = root + "/proc/stat";
    struct { const char *line; double watts; } passes[] = {
        {"cpu  50 0 50 100 0 0 0 0 0 0\n", 32.5},     // first pass: the load since boot, 50 %
        {"cpu  150 0 50 100 0 0 0 0 0 0\n", 65.0},    // 100 busy of 100 since the last pass
        {"cpu  150 0 50 100 0 0 0 0 0 0\n", 65.0 * 200 / 300},   // total not grown: since boot again
        {"cpu  150 0 50 200 50 0 0 0\n", -1},      // idle and iowait only: 0 W is unknown
        {"cpu  10 0 10\n", -1},                                  // fewer than four fields
        {"cpu  100 0 0 0\n", 65.0},                              // full load (total shrank: since boot)
    };
    cpu_load_sample prev{};
    for (auto &p : passes) {
        write_file(stat, p.line);
        EXPECT_NEAR(sensors_estimate_power(&prev), p.watts, 1e-9) << p.line;
    }
    fs::remove(stat);
    EXPECT_EQ(sensors_estimate_power(&prev), -1);
}

TEST(sensors_arithmetic, counter_differences)
{
    EXPECT_NEAR(sensors_powercap_watts(1000, 1301000, 0.020), 65.0, 1e-9);
    EXPECT_NEAR(sensors_powercap_watts(UINT64_MAX - 99, 100, 1.0), 199e-6, 1e-15);   // wrapped counter
    EXPECT_EQ(sensors_powercap_watts(5, 5, 0.020), 0);
    EXPECT_EQ(sensors_powercap_watts(5, 500, 0), 0);                                 // no time passed
    EXPECT_NEAR(sensors_msr_watts(14, 0xFFFFFFF0, 0x1'0000'5323, 0.020), 21299.0 / 16384 / 0.020, 1e-9);
}
