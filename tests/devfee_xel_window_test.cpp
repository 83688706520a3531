// Placement and timing of the XELIS dev-fee windows on a fake clock: where a
// window falls in its local hour, one window per hour over a long run, the
// dev-fee share of the time, suspends and clock changes, the test timing of
// DEVFEE_SOLO_TEST and the scheduler thread's start.
#include <gtest/gtest.h>

#include <chrono>
#include <cstring>
#include <cstdlib>
#include <ctime>
#include <map>
#include <thread>

#include "devfee.h"
#include "devfee_window.h"
#include "devfee_xel.h"
#include "options.h"
#include "shell.h"

namespace {
// India: local hours begin at minute 30 of the UTC hour, which a placement
// that ignored the local time would get wrong.
constexpr int64_t zone_offset_s = 5 * 3600 + 1800;
constexpr int64_t base_wall = 1700000000;   // 2023-11-14, a Tuesday
constexpr int64_t base_mono = 5000;

int64_t hour_of(int64_t wall)
{
    int64_t local = wall + zone_offset_s;
    return local - (local % 3600 + 3600) % 3600 - zone_offset_s;
}

class devfee_window_test : public testing::Test {
protected:
    void SetUp() override
    {
        setenv("TZ", "IST-5:30", 1);
        tzset();
        devfee_solo_test = false;
        devfee_window_seed(12345);
    }
    void TearDown() override { devfee_solo_test = false; }
};

// A long run polled every 2 s as the scheduler does, with every window
// entered: the time spent in windows, and the windows per local hour.
struct simulation {
    int64_t in_window_s = 0;
    std::map<int64_t, int> windows_per_hour;
    std::vector<int64_t> spans;
};

simulation simulate(devfee_clock clk, int64_t polls)
{
    simulation sim;
    devfee_window_draw(clk);
    bool in_window = false;
    int64_t entered = 0;
    for (int64_t i = 0; i < polls; i++) {
        clk.wall += 2;
        clk.mono += 2;
        switch (devfee_window_due(in_window, clk)) {
        case devfee_window_step::enter:
            in_window = true;
            entered = clk.mono;
            sim.windows_per_hour[hour_of(devfee_window_start)]++;
            break;
        case devfee_window_step::leave:
            in_window = false;
            sim.spans.push_back(clk.mono - entered);
            sim.in_window_s += clk.mono - entered;
            devfee_window_draw_next(clk);
            break;
        case devfee_window_step::missed:
            devfee_window_draw_next(clk);
            break;
        case devfee_window_step::wait:
            break;
        }
    }
    return sim;
}
}  // namespace

TEST_F(devfee_window_test, a_window_falls_inside_its_local_hour_and_never_behind_now)
{
    int same_hour = 0, next_hour = 0;
    for (int i = 0; i < 4000; i++) {
        const int64_t now = base_wall + i * 997;   // walks through every part of the hour
        const int64_t hour = hour_of(now);
        schedule_devfee_window(now);
        const int64_t start = devfee_window_start, end = devfee_window_end;
        ASSERT_GT(start, now);
        ASSERT_GE(end - start, 41);
        ASSERT_LE(end - start, 49);
        if (start < hour + 3600) {
            same_hour++;
            ASSERT_GE(start - hour, 60);
            ASSERT_LE(start - hour, 3498);
            ASSERT_GE(end - hour, 101);
            ASSERT_LE(end - hour, 3539);
        } else {
            next_hour++;   // its place in this hour had passed
            ASSERT_GE(start - hour, 3660);
            ASSERT_LE(start - hour, 7098);
        }
    }
    EXPECT_GT(same_hour, 1000);
    EXPECT_GT(next_hour, 1000);

    // Drawn at minute 30, a start at minute 10 would be behind: next hour.
    const int64_t half_past = hour_of(base_wall) + 1800;
    for (int i = 0; i < 200; i++) {
        schedule_devfee_window(half_past);
        ASSERT_TRUE(devfee_window_start > half_past);
        ASSERT_TRUE(devfee_window_start < hour_of(base_wall) + 3539 || devfee_window_start >= hour_of(base_wall) + 3660);
    }
}

TEST_F(devfee_window_test, one_window_of_41_to_49_seconds_every_hour_over_a_long_run)
{
    const int64_t hours = 400;
    simulation sim = simulate({base_wall, base_mono}, hours * 1800);

    // Every whole hour after the first holds exactly one window.
    const int64_t first = hour_of(base_wall), last = hour_of(base_wall + hours * 3600);
    for (int64_t h = first + 3600; h < last; h += 3600)
        ASSERT_EQ(sim.windows_per_hour[h], 1) << "hour " << (h - first) / 3600;
    for (int64_t span : sim.spans) {   // entered and left at 2-s polls
        ASSERT_GE(span, 41 - 2);
        ASSERT_LE(span, 49 + 2);
    }
    // 41 to 49 s per hour; 45 s (1.25 %) on average.
    const double share = 100.0 * static_cast<double>(sim.in_window_s) / static_cast<double>(hours * 3600);
    EXPECT_GE(share, 100.0 * 41 / 3600);
    EXPECT_LE(share, 100.0 * 49 / 3600);
    EXPECT_NEAR(share, devfee_xel_fee_percent, 0.05);
}

TEST_F(devfee_window_test, a_window_missed_across_a_suspend_is_followed_by_the_next)
{
    devfee_clock clk{base_wall, base_mono};
    devfee_window_draw(clk);
    const int64_t missed_end = devfee_window_mono_end;
    // Asleep past the window's end: both clocks move on by three hours.
    clk.wall += 3 * 3600 + 17;
    clk.mono += 3 * 3600 + 17;
    ASSERT_GT(clk.mono, missed_end);
    ASSERT_EQ(devfee_window_due(false, clk), devfee_window_step::missed);
    devfee_window_draw_next(clk);
    EXPECT_GT(devfee_window_start, clk.wall);
    EXPECT_LT(devfee_window_start, hour_of(clk.wall) + 2 * 3600);
    EXPECT_EQ(devfee_window_mono_start - clk.mono, devfee_window_start - clk.wall);

    // The run goes on with one window every hour.
    simulation sim = simulate(clk, 10 * 1800);
    EXPECT_GE(sim.spans.size(), 9u);
    EXPECT_LE(sim.spans.size(), 11u);
}

TEST_F(devfee_window_test, a_wall_clock_change_moves_no_drawn_window)
{
    devfee_clock clk{base_wall, base_mono};
    devfee_window_draw(clk);
    const int64_t wait_s = devfee_window_mono_start - clk.mono;
    const int64_t length = devfee_window_mono_end - devfee_window_mono_start;
    ASSERT_GT(wait_s, 0);
    for (int64_t jump : {-7200, 7200}) {
        devfee_clock moved{clk.wall + jump, clk.mono};
        EXPECT_EQ(devfee_window_due(false, moved), devfee_window_step::wait);
        moved.mono += wait_s;
        EXPECT_EQ(devfee_window_due(false, moved), devfee_window_step::enter) << jump;
        moved.mono += length - 1;
        EXPECT_EQ(devfee_window_due(true, moved), devfee_window_step::wait);
        moved.mono += 1;
        EXPECT_EQ(devfee_window_due(true, moved), devfee_window_step::leave);
    }
}

TEST_F(devfee_window_test, test_timing_opens_a_window_90_seconds_on)
{
    devfee_solo_test = true;
    devfee_clock clk{base_wall, base_mono};
    testing::internal::CaptureStdout();
    devfee_window_draw(clk);
    std::string log = testing::internal::GetCapturedStdout();
    EXPECT_EQ(devfee_window_mono_start, base_mono + 90);
    EXPECT_GE(devfee_window_end - devfee_window_start, 41);
    EXPECT_LE(devfee_window_end - devfee_window_start, 49);
    EXPECT_NE(log.find("XEL DEVFEE: Early window scheduled at " + std::to_string(base_wall + 90) + " (in 90 seconds)"),
              std::string::npos) << log;

    // Left at a later poll: the next one starts 90 s after that poll.
    clk.wall = devfee_window_end + 1;
    clk.mono = devfee_window_mono_end + 1;
    ASSERT_EQ(devfee_window_due(true, clk), devfee_window_step::leave);
    testing::internal::CaptureStdout();
    devfee_window_draw_next(clk);
    testing::internal::GetCapturedStdout();
    EXPECT_EQ(devfee_window_start, clk.wall + 90);
    EXPECT_EQ(devfee_window_mono_start, clk.mono + 90);
}

TEST(devfee_solo_test_env, only_a_value_read_as_1_asks_for_test_timing)
{
    struct { const char *value; bool test_timing; } cases[] = {
        {"1", true}, {"  1", true}, {"+1", true}, {"1abc", true}, {"01", true},
        {"2", false}, {"11", false}, {"0", false}, {"", false}, {"abc", false}, {"-1", false}, {nullptr, false},
    };
    for (auto &c : cases)
        EXPECT_EQ(devfee_solo_test_requested(c.value), c.test_timing) << (c.value ? c.value : "(unset)");
}

namespace {
devfee_clock frozen_clock()
{
    return {base_wall, base_mono};
}
}  // namespace

TEST_F(devfee_window_test, the_scheduler_starts_once_and_stops)
{
    devfee_window_set_clock(frozen_clock);
    setenv("DEVFEE_SOLO_TEST", "1", 1);
    testing::internal::CaptureStdout();
    ASSERT_TRUE(start_devfee_scheduler());
    EXPECT_TRUE(start_devfee_scheduler());
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    devfee_scheduler_stop();
    std::string log = testing::internal::GetCapturedStdout();
    unsetenv("DEVFEE_SOLO_TEST");
    devfee_window_set_clock(nullptr);

    auto count = [&](const std::string &text) {
        size_t n = 0;
        for (size_t at = log.find(text); at != std::string::npos; at = log.find(text, at + 1))
            n++;
        return n;
    };
    EXPECT_EQ(count("Solo devfee test mode enabled by DEVFEE_SOLO_TEST=1"), 1u) << log;
    EXPECT_EQ(count("XEL devfee scheduler started (fee: 1.25%)"), 1u) << log;
    EXPECT_EQ(count("XEL devfee scheduler stopped"), 1u) << log;
    EXPECT_EQ(devfee_window_mono_start, base_mono + 90);
    EXPECT_FALSE(devfee_scheduler_started.load());
}

// Solo mining against a node: the end of a window leaves shared_work empty
// and asks the node for a fresh template; without a node connection it says
// the request failed.
TEST_F(devfee_window_test, leaving_a_solo_window_empties_the_work_and_asks_the_node)
{
    xel_ws_solo = true;
    have_stratum = false;
    devfee_clock clk{base_wall, base_mono};
    devfee_window_draw(clk);
    const int64_t window_hour = hour_of(devfee_window_start);
    {
        std::lock_guard<std::mutex> g(shared_work_lock);
        work_clear(&shared_work);
        shared_work.job_id = "d1";
        shared_work.type = DEVFEE;
    }
    devfee_active.store(true);
    {
        std::lock_guard<std::mutex> g(devfee_window_lock);
        devfee_window_active = true;
    }
    clk.wall = devfee_window_end;
    clk.mono = devfee_window_mono_end;
    testing::internal::CaptureStdout();
    devfee_scheduler_poll(clk);
    std::string log = testing::internal::GetCapturedStdout();
    xel_ws_solo = false;

    EXPECT_FALSE(devfee_active.load());
    {
        std::lock_guard<std::mutex> g(devfee_window_lock);
        EXPECT_FALSE(devfee_window_active);
    }
    {
        std::lock_guard<std::mutex> g(shared_work_lock);
        EXPECT_TRUE(shared_work.job_id.empty());
    }
    EXPECT_NE(log.find("<== Exiting DEVFEE window (returning to user mining)"), std::string::npos) << log;
    EXPECT_NE(log.find("Solo XEL WS: get_block_template failed while exiting DevFee"), std::string::npos) << log;
    EXPECT_EQ(hour_of(devfee_window_start), window_hour + 3600);
}
