// The interruptible sleep: how it ends (its time is up, wake, the orderly
// stop), told by its result and by how often it asked wake, not by timing.
#include <gtest/gtest.h>

#include "shell.h"
#include "timing.h"

namespace {
class interruptible_sleep : public testing::Test {
protected:
    void TearDown() override { shutting_down.store(false); }
};
}  // namespace

TEST_F(interruptible_sleep, asks_wake_before_every_step_and_ends_when_it_says_so)
{
    int asked = 0;
    EXPECT_TRUE(sleep_unless_stopping_ms(30, 10, [&] { return ++asked, false; }));
    EXPECT_EQ(asked, 3);
    asked = 0;
    EXPECT_TRUE(sleep_unless_stopping_ms(600000, 10, [&] { return ++asked == 4; }));
    EXPECT_EQ(asked, 4);
    asked = 0;
    EXPECT_TRUE(sleep_unless_stopping_ms(25, 10, [&] { return ++asked, false; }));   // 10 + 10 + 5
    EXPECT_EQ(asked, 3);
}

TEST_F(interruptible_sleep, the_orderly_stop_ends_it_with_false)
{
    shutting_down.store(true);
    int asked = 0;
    EXPECT_FALSE(sleep_unless_stopping_ms(600000, 10, [&] { return ++asked, true; }));
    EXPECT_EQ(asked, 0) << "the stop is looked at first";
    EXPECT_FALSE(sleep_unless_stopping(600));
    shutting_down.store(false);
    // A stop that begins during the last step still counts.
    EXPECT_FALSE(sleep_unless_stopping_ms(30, 10, [&] {
        if (++asked == 3)
            shutting_down.store(true);
        return false;
    }));
}
