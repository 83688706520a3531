// Rolling report: the 30-second tick driven with explicit times, the per-thread
// rates it publishes, and the status line's forms (plain, scaled, unknown
// sensor readings, efficiency).
#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <string>

#include "hashrate.h"
#include "log.h"
#include "miner.h"
#include "network_ops.h"
#include "options.h"
#include "sensors.h"
#include "shell.h"

namespace {
void set_sensors(double mhz, double temp, double power)
{
    std::lock_guard<std::mutex> guard(sensors_lock);
    sensor_cpu_mhz = mhz;
    sensor_temp_c = temp;
    sensor_power_w = power;
}

// Points the global thread_stats and thread count at three local counters for each test, and puts
// back the program's own in TearDown, so no test's counts leak into another.
class rolling_report_test : public testing::Test {
protected:
    miner_stats stats[3]{};
    miner_stats *saved_stats = nullptr;
    int saved_threads = 0;

    void SetUp() override
    {
        saved_stats = thread_stats;
        saved_threads = opt_cpu_threads;
        thread_stats = stats;
        opt_cpu_threads = 3;
        net_ops = &hoohash_pool_ops;   // no thread scaling step in the tick
        opt_rpc_url[0] = '\0';
        gpu_build = false;
        // Clears the rolling clock, so the first update in every test only starts the interval.
        rolling_report_reset();
        set_sensors(-1, -1, -1);
    }
    void TearDown() override
    {
        thread_stats = saved_stats;
        opt_cpu_threads = saved_threads;
        gpu_build = false;
        opt_rpc_url[0] = '\0';
        rolling_report_reset();
    }
    // Runs one update at the given time with stdout captured; ticked tells whether a report was
    // made, and the return value is what it printed.
    std::string tick_output(double now, int threads, bool *ticked)
    {
        testing::internal::CaptureStdout();
        *ticked = update_rolling_hashrate_at(now, threads);
        return testing::internal::GetCapturedStdout();
    }
};
}  // namespace

TEST_F(rolling_report_test, ticks_at_most_once_every_30_seconds_and_publishes_rates)
{
    bool ticked = true;
    EXPECT_EQ(tick_output(1000.0, 3, &ticked), "");     // the first call only starts the clock
    EXPECT_FALSE(ticked);

    stats[0].hash_count = 3000;
    stats[1].hash_count = 6000;
    stats[2].hash_count = 900;
    EXPECT_EQ(tick_output(1029.9, 3, &ticked), "");
    EXPECT_FALSE(ticked);

    // Thirty seconds after the start the counts give 3000/30 = 100, 6000/30 = 200 and 900/30 = 30
    // H/s per thread, 330 H/s in all, with every sensor unknown.
    std::string out = tick_output(1030.0, 3, &ticked);
    EXPECT_TRUE(ticked);
    EXPECT_NE(out.find("\x1b[01;36mRolling hashrate: 330.00 H/s | CPU: ??? | Temp: ??? | Power: ???"),
              std::string::npos) << out;
    EXPECT_DOUBLE_EQ(stats[0].rolling_hashrate.load(), 100.0);
    EXPECT_DOUBLE_EQ(stats[1].rolling_hashrate.load(), 200.0);
    EXPECT_DOUBLE_EQ(stats[2].rolling_hashrate.load(), 30.0);

    // The next interval counts from the last tick's counts; a caller that
    // names more threads than exist is held to the real ones.
    stats[0].hash_count = 3000 + 60000;
    set_sensors(3600.04, 54.0, 100.0);
    // 60000 more hashes over the 60 s from 1030 to 1090 make 1000 H/s, shown as 1.00 KH/s, and at
    // 100 W that is 10.00 H/W; the 1000 threads named are held to the 3 that exist, and thread 1,
    // with no new hashes, drops to 0.
    out = tick_output(1090.0, 1000, &ticked);
    EXPECT_TRUE(ticked);
    EXPECT_NE(out.find("Rolling hashrate:  1.00 KH/s | CPU: 3600.0 MHz | Temp: 54.0\u00b0C | Power: 100.00 W | "
                       "Eff: 10.00 H/W"),
              std::string::npos) << out;
    EXPECT_DOUBLE_EQ(stats[1].rolling_hashrate.load(), 0.0);
}

TEST_F(rolling_report_test, clock_set_back_restarts_the_interval)
{
    bool ticked;
    // The interval restarts at 100, so the tick needs 130, not 5030.
    tick_output(5000.0, 3, &ticked);
    tick_output(100.0, 3, &ticked);                     // the clock went back
    EXPECT_FALSE(ticked);
    tick_output(129.0, 3, &ticked);
    EXPECT_FALSE(ticked);
    tick_output(130.0, 3, &ticked);
    EXPECT_TRUE(ticked);
}

TEST_F(rolling_report_test, gpu_build_never_reports)
{
    gpu_build = true;
    bool ticked;
    tick_output(1000.0, 3, &ticked);
    // A thousand seconds pass, still nothing is printed or published.
    EXPECT_EQ(tick_output(2000.0, 3, &ticked), "");
    EXPECT_FALSE(ticked);
}

TEST_F(rolling_report_test, tick_runs_the_rewards_query_when_a_service_is_set)
{
    snprintf(opt_rpc_url, sizeof opt_rpc_url, "http://127.0.0.1:9");
    // The wallet is saved and put back before the expectations, so a failing check cannot leave
    // other tests with an empty wallet.
    char saved_wallet[sizeof user_wallet];
    memcpy(saved_wallet, user_wallet, sizeof user_wallet);
    user_wallet[0] = '\0';                              // ends the query before any request
    bool ticked;
    tick_output(1000.0, 3, &ticked);
    std::string out = tick_output(1030.0, 3, &ticked);
    memcpy(user_wallet, saved_wallet, sizeof user_wallet);
    EXPECT_NE(out.find("Rolling hashrate: "), std::string::npos) << out;
    EXPECT_NE(out.find("[Rewards] invalid config"), std::string::npos) << out;
}

TEST(rolling_status_line, forms_of_the_line)
{
    const std::string head = COL_CYAN_B "Rolling hashrate: ";
    // Below 1000 H/s the line has no Eff part; from 1000 up the rate is scaled, and Eff needs a
    // known power, e.g. 1.5e6 / 65 W = 23076.92 H/W; a zero reading prints as unknown, like -1.
    struct { double total, mhz, temp, power; std::string line; } cases[] = {
        {999.99, -1, -1, -1, "999.99 H/s | CPU: ??? | Temp: ??? | Power: ???"},
        {0, 0, 0, 0, "0.00 H/s | CPU: ??? | Temp: ??? | Power: ???"},
        {1000, -1, -1, -1, " 1.00 KH/s | CPU: ??? | Temp: ??? | Power: ??? | Eff: ???"},
        {5000, 3600.04, 54.0, 100, " 5.00 KH/s | CPU: 3600.0 MHz | Temp: 54.0\u00b0C | Power: 100.00 W | Eff: 50.00 H/W"},
        {1.5e6, -1, 61.25, 65, " 1.50 MH/s | CPU: ??? | Temp: 61.2\u00b0C | Power: 65.00 W | Eff: 23076.92 H/W"},
        {2.5e9, 4200, -1, -1, " 2.50 GH/s | CPU: 4200.0 MHz | Temp: ??? | Power: ??? | Eff: ???"},
        {3e12, -1, -1, -1, " 3.00 TH/s | CPU: ??? | Temp: ??? | Power: ??? | Eff: ???"},
    };
    for (auto &c : cases)
        EXPECT_EQ(rolling_status_line(c.total, c.mhz, c.temp, c.power), head + c.line) << c.total;
}
