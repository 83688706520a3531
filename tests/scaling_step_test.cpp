// Dynamic thread scaling driven with fed rates and times: the flag operations,
// the wait before the first trial, the judging of trials (improvement, noise
// band, regression), the restore after four regressions, the end when every
// slot mines, the cached target at the first tick and the dev-fee pause.
#include "devfee.h"
#include "fakes/scaling_fixture.h"
#include "network_ops.h"
#include "scaling.h"

#include <cstdio>
#include <vector>

namespace {
// Substring test used on a tick's captured output.
bool has(const std::string &log, const std::string &text)
{
    return log.find(text) != std::string::npos;
}

// Drives dynamic_scaling_step_at with fed hashrate totals and a simulated clock instead of real
// reports.
class scaling_step_test : public scaling_fixture {
protected:
    // Simulated time in seconds, moved forward 30 s by every tick except the first.
    long now = 100000;
    // Keeps the first tick at the starting time; a test that restarts the sequence sets it back to
    // true.
    bool first = true;

    // One rolling-report tick, 30 s after the previous one; returns its log.
    std::string tick(double total)
    {
        if (!first)
            now += 30;
        first = false;
        testing::internal::CaptureStdout();
        dynamic_scaling_step_at(total, now);
        return testing::internal::GetCapturedStdout();
    }
    // Ticks until the next trial begins (at most 10); returns that tick's log.
    std::string run_to_trial(double total)
    {
        // A trial starts on the tick where trial_pending turns true; the limit of 10 ticks turns a
        // search that never starts into a test failure.
        for (int i = 0; i < 10; i++) {
            std::string out = tick(total);
            if (scaling_status_now().trial_pending)
                return out;
        }
        ADD_FAILURE() << "no trial began";
        return {};
    }
    // The three ticks of a pending trial; returns the judging tick's log.
    std::string judge_with(double total)
    {
        // The first two trial ticks only count (trial_ticks 1, then 2); the third one judges the
        // trial.
        tick(total);
        tick(total);
        EXPECT_TRUE(scaling_status_now().trial_pending);
        return tick(total);
    }
};
}  // namespace

TEST_F(scaling_step_test, flag_operations_keep_flags_and_count_together)
{
    testing::internal::CaptureStdout();
    // In the default fixture slots 0 to 7 are active out of 12, whose ids run from 0 to 11.
    EXPECT_TRUE(is_thread_active(7));
    EXPECT_FALSE(is_thread_active(8));
    // The ids 12 and -1 are outside the range, so the call returns false and logs the highest
    // valid id.
    EXPECT_FALSE(is_thread_active(12));
    EXPECT_FALSE(is_thread_active(-1));
    // Activating 8 twice raises the count only once, from 8 to 9.
    activate_thread(8);
    activate_thread(8);        // already active: nothing
    activate_thread(12);
    // Deactivating 3 brings the count back to 8; the repeated call and id 12 change nothing.
    deactivate_thread(3);      // a CPU slot may be switched off directly
    deactivate_thread(3);
    deactivate_thread(12);
    log = testing::internal::GetCapturedStdout();

    EXPECT_TRUE(is_thread_active(8));
    EXPECT_FALSE(is_thread_active(3));
    // The counter and a recount of the flags must agree after every change.
    EXPECT_EQ(active_thread_count.load(), 8);
    EXPECT_EQ(active_count_of_flags(), 8);
    EXPECT_TRUE(has(log, "is_thread_active: thread_id 12 out of bounds (max 11)"));
    EXPECT_TRUE(has(log, "is_thread_active: thread_id -1 out of bounds (max 11)"));
    EXPECT_TRUE(has(log, "activate_thread: thread_id 12 out of bounds (max 11)"));
    EXPECT_TRUE(has(log, "deactivate_thread: thread_id 12 out of bounds (max 11)"));
    EXPECT_TRUE(has(log, "Dynamic Scaling: Activated thread 8 (now 9 active threads)"));
    EXPECT_EQ(log.find("Activated thread 8 (now 10"), std::string::npos) << "a second activation changes nothing";
    EXPECT_TRUE(has(log, "Dynamic Scaling: Deactivated thread 3 (now 8 active threads)"));

    // With scaling off, even the out-of-range id 100 reports active.
    scaling_enabled = false;
    EXPECT_TRUE(is_thread_active(100)) << "without scaling every thread mines";
}

TEST_F(scaling_step_test, thread_target_never_takes_away_a_cpu_slot)
{
    struct target_case {
        int target, expect_count;
        std::vector<int> active;   // the slots at or above cpu_count left active
    } cases[] = {
        {10, 10, {8, 9}},
        {9, 9, {8}},                // deactivated from the top down
        {4, 8, {}},                 // below the CPU count: the CPU slots stay
        {13, 12, {8, 9, 10, 11}},   // more than there are slots: all of them
    };
    testing::internal::CaptureStdout();
    // The cases run in order on the same state: 10 turns on 8 and 9, 9 turns 9 off, 4 turns 8 off
    // but keeps the eight CPU slots, and 13 is clamped to 12 and turns on 8 to 11.
    for (const target_case &c : cases) {
        apply_thread_target(c.target);
        EXPECT_EQ(active_thread_count.load(), c.expect_count) << c.target;
        std::vector<int> active;
        // Only the slots above the CPU slots, 8 to 11, are scanned.
        for (int i = 8; i < 12; i++)
            if (flags[i].load())
                active.push_back(i);
        EXPECT_EQ(active, c.active) << c.target;
        EXPECT_EQ(active_count_of_flags(), c.expect_count);
    }
    log = testing::internal::GetCapturedStdout();
    EXPECT_TRUE(has(log, "Dynamic Scaling: Deactivated thread 9 to match cached target"));
    EXPECT_TRUE(has(log, "Dynamic Scaling: Activated thread 11 to match cached target"));
}

TEST_F(scaling_step_test, first_trial_waits_for_120_seconds_and_three_samples)
{
    // The first tick records 8 active threads and starts the wait before any trial.
    std::string out = tick(8000);
    EXPECT_TRUE(has(out, "Dynamic Scaling: Initialized with 8 active threads"));
    EXPECT_TRUE(has(out, "Dynamic Scaling: waiting to gather 3 MA samples and stabilize"));
    // The ticks at 30, 60 and 90 s still wait.
    for (int i = 0; i < 3; i++)
        EXPECT_TRUE(has(tick(8000), "waiting to gather 3 MA samples")) << "tick " << i + 1;
    // Taking off one second puts the next tick at 119 s: enough samples have been gathered but not
    // enough time has passed, so it still waits.
    now -= 1;                  // 119 s after the first tick: still waiting
    EXPECT_TRUE(has(tick(8000), "waiting to gather"));
    EXPECT_FALSE(scaling_status_now().trial_pending);

    // At 149 s the first trial adds slot 8, and the pre-change average of 8000 H/s becomes the
    // best with 8 threads.
    out = tick(8000);          // 149 s
    EXPECT_TRUE(has(out, "Dynamic Scaling: Activated thread 8 (now 9 active threads)"));
    EXPECT_TRUE(has(out, "Dynamic Scaling: Activated thread 8 (trial); pre-change MA 8000.00 H/s"));
    scaling_status s = scaling_status_now();
    EXPECT_TRUE(s.trial_pending);
    // trial_ticks is 0 on the tick that starts the trial.
    EXPECT_EQ(s.trial_ticks, 0);
    EXPECT_EQ(s.best_thread_count, 8);
    EXPECT_DOUBLE_EQ(s.best_ma, 8000);
}

TEST_F(scaling_step_test, trials_are_judged_on_their_third_tick_against_the_noise_band)
{
    run_to_trial(10000);
    // Two ticks of a trial only count; the first two samples of the new
    // average would still hold the old rate.
    tick(20000);
    EXPECT_EQ(scaling_status_now().trial_ticks, 1);
    tick(20000);
    EXPECT_EQ(scaling_status_now().trial_ticks, 2);
    // On the third tick the change is judged: (20000 - 10000) / 10000 gives +100%, a new best.
    std::string out = tick(20000);
    EXPECT_TRUE(has(out, "Dynamic Scaling: \xce\x94MA after change = +100.00% -- pre: 10000.00 H/s, cur: 20000.00 H/s, active: 9"))
        << out;
    EXPECT_TRUE(has(out, "Dynamic Scaling: New best MA 20000.00 H/s with 9 threads"));
    EXPECT_TRUE(has(out, "Improvement detected, keeping thread change"));
    EXPECT_FALSE(scaling_status_now().trial_pending);

    // The factors place the noise band edge between 0.04% and 0.06%: 1.0004 and 0.9996 fall inside
    // the band, while 0.9994 is a regression.
    struct judge_case {
        double factor;
        const char *line;
        int regressions;
    } cases[] = {
        {1.0004, "Change within noise band, keeping thread change", 0},
        {0.9994, "Regression detected (consec=1), but keeping thread change active", 1},
        {0.9996, "Change within noise band, keeping thread change", 1},   // a band keeps the run
    };
    // rate carries over from case to case, so each trial's pre-change average is the previous
    // rate.
    double rate = 20000;
    int active = 9;
    for (const judge_case &c : cases) {
        // Every trial adds one more thread, giving 10, 11 and then 12 active.
        EXPECT_TRUE(has(run_to_trial(rate), "(trial)"));
        active++;
        rate *= c.factor;
        out = judge_with(rate);
        EXPECT_TRUE(has(out, c.line)) << c.factor << "\n" << out;
        // A regression raises the consecutive count, while a band result leaves it unchanged, so 1
        // stays 1.
        EXPECT_EQ(scaling_status_now().consecutive_regressions, c.regressions) << c.factor;
        EXPECT_EQ(active_thread_count.load(), active) << "the added thread stays";
    }
    EXPECT_EQ(scaling_status_now().best_thread_count, 10) << "the band trial at +0.04 % was a new best";
}

TEST_F(scaling_step_test, four_regressions_in_a_row_restore_the_best_count_and_save_it)
{
    // Eight active threads out of 16 slots leave room for the six trials that follow.
    use_slots(8, 16);
    run_to_trial(8000);
    judge_with(9000);          // 9 threads: best
    double rate = 9000;
    // The consecutive count goes 1, 1, 2, 3, 4: the band trial neither counts nor resets the run,
    // so the fourth regression comes on the last trial.
    const double factors[] = {0.99, 1.0, 0.99, 0.99, 0.99};   // regression, band, three regressions
    std::string out;
    for (double f : factors) {
        run_to_trial(rate);
        rate *= f;
        out = judge_with(rate);
    }
    EXPECT_TRUE(has(out, "Dynamic Scaling: 4 consecutive regressions. Restoring best config: 9000.00 H/s @ 9 threads"))
        << out;
    // Trials lifted the count to 14 threads, so restoring 9 turns slots off from 13 downwards.
    EXPECT_TRUE(has(out, "Dynamic Scaling: Deactivated thread 13 to match cached target"));
    EXPECT_EQ(active_thread_count.load(), 9);
    EXPECT_EQ(active_count_of_flags(), 9);
    scaling_status s = scaling_status_now();
    EXPECT_TRUE(s.scaling_done);
    EXPECT_TRUE(s.cache_saved);
    // The cache saved on restore holds the best count and its average.
    EXPECT_EQ(read_file(cache_file), "threads=9\nma=9000.000000\n");

    // Done: no further trial, no further write.
    unlink(cache_file.c_str());
    for (int i = 0; i < 5; i++)
        out += tick(rate);
    // Only the output after the restore line is searched for a new trial.
    EXPECT_EQ(out.find("(trial)", out.find("Restoring")), std::string::npos);
    EXPECT_EQ(active_thread_count.load(), 9);
    EXPECT_NE(access(cache_file.c_str(), F_OK), 0);
}

TEST_F(scaling_step_test, search_ends_when_every_slot_mines)
{
    // Three active threads out of 4 slots: the first trial makes every slot mine, and 3500 H/s
    // becomes the best.
    use_slots(3, 4);
    run_to_trial(3000);
    judge_with(3500);
    // On the next tick no slot is left to try, so the search ends and saves threads=4 with the
    // best average.
    std::string out = tick(3500);
    EXPECT_EQ(out.find("(trial)"), std::string::npos);
    EXPECT_TRUE(scaling_status_now().scaling_done);
    EXPECT_EQ(read_file(cache_file), "threads=4\nma=3500.000000\n");
}

TEST_F(scaling_step_test, cached_target_is_applied_at_the_first_tick)
{
    struct cache_case {
        const char *text;
        int expect_active, expect_best;
        double expect_best_ma;
        const char *line;
    } cases[] = {
        {"threads=10\nma=12345.6789\n", 10, 10, 12345.6789,
         "Dynamic Scaling: loaded cached target 10 threads (cached MA 12345.68 H/s)"},
        {"threads=4\nma=0\n", 8, 4, 5000, "loaded cached target 4 threads"},   // CPU slots stay; MA 0 keeps the tick's
        {"threads=0\nma=1\n", 8, 8, 5000, "Dynamic Scaling: cached target invalid; ignoring"},
        {"threads=13\nma=1\n", 8, 8, 5000, "Dynamic Scaling: cached target invalid; ignoring"},
    };
    for (const cache_case &c : cases) {
        // Every case starts from fresh state with first set to true, so its tick acts as the
        // initial tick.
        scaling_reset();
        use_slots(8, 12);
        first = true;
        write_file(cache_file, c.text);
        std::string out = tick(5000);
        EXPECT_TRUE(has(out, c.line)) << c.text << out;
        EXPECT_TRUE(has(out, "Initialized with")) << c.text;
        EXPECT_EQ(active_thread_count.load(), c.expect_active) << c.text;
        scaling_status s = scaling_status_now();
        EXPECT_EQ(s.best_thread_count, c.expect_best) << c.text;
        EXPECT_DOUBLE_EQ(s.best_ma, c.expect_best_ma) << c.text;
    }
    // After the last case, which was refused, slot 8 is still off.
    EXPECT_TRUE(is_thread_active(8) == false);
}

TEST_F(scaling_step_test, devfee_window_pauses_every_state)
{
    // The trial starts at 8000 H/s, and one tick at 8800 makes trial_ticks 1.
    run_to_trial(8000);
    tick(8800);
    // While devfee_active is set the tick is paused: its 100 H/s total is not counted and
    // trial_ticks stays 1.
    devfee_active.store(true);
    std::string out = tick(100);
    EXPECT_TRUE(has(out, "Dynamic Scaling: paused during DevFee window"));
    EXPECT_EQ(scaling_status_now().trial_ticks, 1);
    devfee_active.store(false);

    // This is the second pause path, solo mode with devfee_window_active set under
    // devfee_window_lock.
    xel_ws_solo = true;
    net_ops = &xelis_solo_ops;
    {
        std::lock_guard<std::mutex> guard(devfee_window_lock);
        devfee_window_active = true;
    }
    EXPECT_TRUE(has(tick(100), "paused during DevFee window"));
    {
        std::lock_guard<std::mutex> guard(devfee_window_lock);
        devfee_window_active = false;
    }
    xel_ws_solo = false;
    net_ops = &xelis_pool_ops;
    EXPECT_EQ(scaling_status_now().trial_ticks, 1);

    // These two ticks bring trial_ticks to 2 and 3, and the judging compares 8000 with 8800, so
    // neither 100 H/s total entered the average.
    tick(8800);
    out = tick(8800);          // the paused ticks left no sample behind
    EXPECT_TRUE(has(out, "pre: 8000.00 H/s, cur: 8800.00 H/s")) << out;
}
