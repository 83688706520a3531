// Share-based dev-fee switching on counters: when every miner moves between
// the user's job and the dev-fee job (the 50-share minimum, the 1.5 % ratio
// both ways, nonce mode and the test network left alone), idling until the
// dev-fee pool has a job, the XELIS solo window flag, the 30-minute limit on
// an injected clock, and switch mode chosen by option or by the GPU build.
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "devfee.h"
#include "devfee_switch.h"
#include "network_ops.h"
#include "options.h"
#include "options_reset.h"
#include "shell.h"
#include "stratum_ctx.h"
#include "xelis_node.h"

namespace {
// The injected clock: devfee_switch_set_clock(fake_clock) makes the switch read fake_now, which
// tests move by hand.
time_t fake_now;
time_t fake_clock()
{
    return fake_now;
}

// Fills both the hoo_job_id buffer and the std::string job_id, with an 80-byte header length. The
// test checks that the switch duplicates job_id instead of pointing at the source's buffer.
void set_job(work *w, const char *id, int type)
{
    work_clear(w);
    snprintf(w->hoo_job_id, sizeof w->hoo_job_id, "%s", id);
    w->job_id = id;   // an owned field: the switch must copy it, not share it
    w->hoo_header_len = 80;
    w->type = type;
}

bool has(const std::string &log, const std::string &text)
{
    return log.find(text) != std::string::npos;
}

// Four miner slots in switch mode. The user's job is user-7, the dev-fee job fee-3 lives both in
// devfee_ctx->work and in the context's pool job id, and shared_work starts as the user's work.
class devfee_switch_test : public testing::Test {
protected:
    static constexpr int miners = 4;
    restart_slot flags[miners]{};
    std::string log;

    void SetUp() override
    {
        // reset_options runs first so the overrides after it are not undone.
        reset_options();
        opt_hoo = true;
        net_ops = &hoohash_pool_ops;
        opt_algo = ALGO_HOOHASHV110;
        opt_devfee_mode = true;
        opt_cpu_threads = miners;
        restart_flags = flags;
        network_testnet = false;
        fake_now = 1700000000;
        devfee_switch_set_clock(fake_clock);
        set_counts(0, 0);
        devfee_time_credits = 0;
        devfee_switch_time.store(0);
        devfee_active.store(false);
        set_window(false);
        set_job(&stratum.work, "user-7", USER);
        set_job(&devfee_ctx->work, "fee-3", DEVFEE);
        // The pool job id is a separate field under devfee_ctx->job_lock. The idling test clears
        // both it and devfee_ctx->work.
        set_pool_job("fee-3");
        shared_work = stratum.work;
    }
    void TearDown() override
    {
        devfee_switch_set_clock(nullptr);
        restart_flags = nullptr;
        devfee_active.store(false);
        set_counts(0, 0);
        devfee_time_credits = 0;
        set_window(false);
        work_clear(&shared_work);
        work_clear(&stratum.work);
        work_clear(&devfee_ctx->work);
        set_pool_job("");
    }
    static void set_counts(uint64_t user, uint64_t fee)
    {
        devfee_user_shares.store(user);
        devfee_shares.store(fee);
    }
    static void set_window(bool on)
    {
        std::lock_guard<std::mutex> guard(devfee_window_lock);
        devfee_window_active = on;
    }
    static bool window()
    {
        std::lock_guard<std::mutex> guard(devfee_window_lock);
        return devfee_window_active;
    }
    static void set_pool_job(const char *id)
    {
        std::lock_guard<std::mutex> guard(devfee_ctx->job_lock);
        snprintf(devfee_ctx->hoo_job_id, sizeof devfee_ctx->hoo_job_id, "%s", id);
    }
    // Mimics a period already in force: the flag is set and shared_work already holds the dev-fee
    // work.
    void begin_period()
    {
        devfee_active.store(true);
        shared_work = devfee_ctx->work;
    }
    // All flags are cleared first, so raised() counts only what this one call raised. Stdout is
    // captured so each case can check the exact log, or that nothing was logged.
    void check()
    {
        for (restart_slot &f : flags)
            f.flag.store(0);
        testing::internal::CaptureStdout();
        devfee_switch_check();
        log = testing::internal::GetCapturedStdout();
    }
    int raised() const
    {
        int n = 0;
        for (const restart_slot &f : flags)
            n += f.flag.load();
        return n;
    }
};
}  // namespace

TEST_F(devfee_switch_test, miners_move_by_the_share_ratio)
{
    struct switch_case {
        const char *name;
        bool switch_mode, testnet, hoo, in_period;
        uint64_t user, fee;
        bool expect_period;
        const char *expect_job;   // what shared_work holds afterwards
        const char *line;         // nullptr: nothing logged
    } cases[] = {
        {"49 user shares", true, false, true, false, 49, 0, false, "user-7", nullptr},
        {"50 user shares", true, false, true, false, 50, 0, true, "fee-3",
         "Switching to DEVFEE mining. (0.0000% devfee so far) devfee job_id=fee-3"},
        {"exactly 1.5 %", true, false, true, false, 985, 15, false, "user-7", nullptr},
        {"1.4 %", true, false, true, false, 986, 14, true, "fee-3", "(1.4000% devfee so far)"},
        {"period at 1.5 %", true, false, true, true, 985, 15, false, "user-7",
         "\x1b[33mDEVFEE mining ends.... (1.5000% devfee)"},
        {"period at 1.4 %", true, false, true, true, 986, 14, true, "fee-3",
         "\x1b[33mDEVFEE mining continues.... (1.4000% devfee)"},
        {"period, 49 user shares", true, false, true, true, 49, 10, true, "fee-3", nullptr},
        {"nonce mode", false, false, true, false, 1000, 0, false, "user-7", nullptr},
        {"nonce mode, period", false, false, true, true, 1000, 100, true, "fee-3", nullptr},
        {"test network", true, true, true, false, 1000, 0, false, "user-7", nullptr},
        {"no network chosen", true, false, false, false, 1000, 0, false, "user-7", nullptr},
    };
    for (const switch_case &c : cases) {
        // SetUp and TearDown also run per case, so each case starts from the same counters, jobs
        // and clock.
        SetUp();
        opt_devfee_mode = c.switch_mode;
        network_testnet = c.testnet;
        opt_hoo = c.hoo;
        net_ops = c.hoo ? &hoohash_pool_ops : &xelis_pool_ops;
        if (c.in_period)
            begin_period();
        set_counts(c.user, c.fee);
        // A switch happens only when the period state changes. Then all four flags must be raised,
        // and otherwise none. For example, 986/14 is 14/1000 = 1.4 %, below 1.5 %, so a period
        // starts. 985/15 is exactly 1.5 % and does not start one. The 50-user-share minimum only
        // gates starting: a period at 49 shares continues.
        bool moved = c.in_period != c.expect_period;
        check();

        EXPECT_EQ(devfee_active.load(), c.expect_period) << c.name;
        EXPECT_STREQ(shared_work.hoo_job_id, c.expect_job) << c.name;
        EXPECT_EQ(raised(), moved ? miners : 0) << c.name;
        if (moved) {
            EXPECT_EQ(shared_work.type, c.expect_period ? DEVFEE : USER) << c.name;
            ASSERT_FALSE(shared_work.job_id.empty()) << c.name;
            EXPECT_EQ(shared_work.job_id, c.expect_job) << c.name;
            // Comparing the string buffers shows that shared_work.job_id is its own copy, not
            // storage shared with the source work.
            EXPECT_NE(shared_work.job_id.data(), (c.expect_period ? devfee_ctx : &stratum)->work.job_id.data())
                << "an owned copy";
        }
        if (c.line) {
            EXPECT_TRUE(has(log, c.line)) << c.name << "\n" << log;
        } else {
            EXPECT_EQ(log, "") << c.name;
        }
        // devfee_switch_time is set to the injected clock only when a period begins.
        if (c.expect_period && !c.in_period) {
            EXPECT_EQ(devfee_switch_time.load(), fake_now) << c.name;
        }
        TearDown();
    }
    network_testnet = false;
}

// With no pool job and empty dev-fee work, a period still starts at 50/0. shared_work is emptied
// but typed DEVFEE, and the published-work markers are reset. Every miner is flagged, so they idle
// until a dev-fee job arrives.
TEST_F(devfee_switch_test, period_without_a_devfee_job_idles_the_miners)
{
    set_pool_job("");
    work_clear(&devfee_ctx->work);
    shared_work_time = 12345;
    published_work_ready.store(true);
    set_counts(50, 0);
    check();

    EXPECT_TRUE(devfee_active.load());
    EXPECT_TRUE(has(log, "devfee job_id=NULL")) << log;
    EXPECT_TRUE(has(log, "No DevFee job available yet; idling until DevFee job arrives.")) << log;
    EXPECT_EQ(shared_work.hoo_job_id[0], '\0');
    EXPECT_TRUE(shared_work.job_id.empty());
    EXPECT_EQ(shared_work.hoo_header_len, 0u);
    EXPECT_EQ(shared_work.type, DEVFEE);
    EXPECT_EQ(shared_work_time, 0);
    EXPECT_FALSE(published_work_ready.load());
    EXPECT_EQ(raised(), miners);

    // Once the period ends the user's last work comes back at once.
    set_counts(50, 1);
    check();
    EXPECT_FALSE(devfee_active.load());
    EXPECT_STREQ(shared_work.hoo_job_id, "user-7");
    EXPECT_EQ(shared_work.type, USER);
    EXPECT_EQ(raised(), miners);
}

TEST_F(devfee_switch_test, solo_node_mode_opens_and_closes_the_window_flag)
{
    // With solo mode on, starting a period opens devfee_window_active. 2 / 102, about 1.96 %, then
    // ends the period and closes the window.
    xel_ws_solo = true;
    set_counts(100, 0);
    check();
    EXPECT_TRUE(devfee_active.load());
    EXPECT_TRUE(window());

    set_counts(100, 2);
    check();
    EXPECT_FALSE(devfee_active.load());
    EXPECT_FALSE(window());
    EXPECT_TRUE(has(log, "Solo devfee mode set back to SOLO_MODE_PRIMARY")) << log;
    xel_ws_solo = false;
}

TEST_F(devfee_switch_test, thirty_minute_limit_adds_credits_until_the_ratio_ends_the_period)
{
    set_counts(1000, 0);
    check();
    ASSERT_TRUE(devfee_active.load());
    const time_t started = fake_now;
    ASSERT_EQ(devfee_switch_time.load(), started);

    testing::internal::CaptureStdout();
    // At 1799 s no step happens. From 1800 s each step adds one share and one credit and re-checks
    // the ratio. The loop is capped at 100 in case the period never ends.
    EXPECT_FALSE(devfee_period_limit_step(started + 1799));
    EXPECT_EQ(devfee_shares.load(), 0u);
    int steps = 0;
    while (devfee_active.load() && steps < 100) {
        EXPECT_TRUE(devfee_period_limit_step(started + 1800 + steps));
        steps++;
    }
    log = testing::internal::GetCapturedStdout();

    // 16 credits: 15 / 1015 is still below 1.5 %, 16 / 1016 is not.
    EXPECT_EQ(steps, 16);
    EXPECT_EQ(devfee_shares.load(), 16u);
    EXPECT_EQ(devfee_time_credits, 16u);
    EXPECT_TRUE(has(log, "\x1b[01;31mDEVFEE time limit reached, switching back to user mining."));
    // After 15 credits the ratio is 15 / 1015 = 1.4778 % and the period continues. After 16 it is
    // 16 / 1016 = 1.5748 % and the period ends.
    EXPECT_TRUE(has(log, "DEVFEE mining continues.... (1.4778% devfee)")) << log;
    EXPECT_TRUE(has(log, "DEVFEE mining ends.... (1.5748% devfee)")) << log;
    EXPECT_STREQ(shared_work.hoo_job_id, "user-7");
    EXPECT_EQ(devfee_switch_time.load(), started) << "kept after the period ends";
    // A step does nothing once the period is over, and nothing when a period has a zero start
    // time.
    EXPECT_FALSE(devfee_period_limit_step(started + 4000)) << "no period, no limit";

    devfee_active.store(true);
    devfee_switch_time.store(0);
    EXPECT_FALSE(devfee_period_limit_step(started + 4000)) << "a period without a start time";
}

TEST_F(devfee_switch_test, switch_mode_by_option_and_by_the_gpu_build)
{
    const struct {
        bool gpu;
        const char *mode;
    } cases[] = {{false, "switch"}, {true, "nonce"}};
    // In both cases opt_devfee_mode ends true, so on the GPU build even "--devfee_mode nonce"
    // selects switch mode.
    for (const auto &c : cases) {
        SetUp();
        opt_devfee_mode = false;
        gpu_build = c.gpu;
        parse_args({"--devfee_mode", c.mode});
        ASSERT_TRUE(opt_devfee_mode) << c.mode;
        set_counts(60, 0);
        check();
        EXPECT_TRUE(devfee_active.load()) << c.mode;
        EXPECT_STREQ(shared_work.hoo_job_id, "fee-3");
        EXPECT_EQ(raised(), miners);
        TearDown();
    }
    // TearDown doesn't touch gpu_build, so it is restored here after the loop.
    gpu_build = false;
}
