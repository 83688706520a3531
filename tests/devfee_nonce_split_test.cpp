// The dev-fee share of nonce attempts: pause above 1.504 %, resume below 1.488 %.
#include <gtest/gtest.h>

#include "devfee_nonce.h"


TEST(nonce_split, hysteresis_between_the_two_thresholds)
{
    struct { uint64_t user, fee; bool before, after; } cases[] = {
        {0, 0, false, true},            // nothing hashed yet: the dev-fee part runs
        {98500, 1500, true, true},      // exactly 1.5 %: keeps its state
        {98500, 1500, false, false},
        {98490, 1510, true, false},     // 1.51 %: pauses
        {98520, 1480, false, true},     // 1.48 %: resumes
        {98505, 1495, false, false},    // 1.495 %: between, stays off
    };
    for (auto &c : cases) {
        nonce_user_count = c.user;
        nonce_devfee_count = c.fee;
        EXPECT_EQ(nonce_split_devfee_on(c.before), c.after) << c.user << "/" << c.fee << " from " << c.before;
    }
    nonce_user_count = 0;
    nonce_devfee_count = 0;
}
