// Hoohash share test: the result is read from its last byte down.
#include <gtest/gtest.h>

#include <cstring>

#include "hoohash_scan.h"
#include "miner.h"

TEST(hoohash_share_found, strictly_below_the_target)
{
    uint8_t target[32] = {}, out[32] = {};
    target[0] = 0x00, target[1] = 0x10;   // big-endian target 0x0010...
    for (int k = 0; k < 32; k++)
        out[31 - k] = target[k];          // the same number, result order
    EXPECT_FALSE(hoohash_share_found(out, target));   // equal is no share
    out[30] = 0x0f;
    EXPECT_TRUE(hoohash_share_found(out, target));    // one below in the deciding byte
    out[30] = 0x11;
    out[0] = 0;
    EXPECT_FALSE(hoohash_share_found(out, target));
}

// The limit is reached when its time has come, to the fraction of a second.
TEST(time_limit_reached, at_the_limit_not_a_second_later)
{
    struct { double now; bool reached; } cases[] = {
        {109.0, false}, {109.999, false}, {110.0, true}, {110.3, true}, {110.999, true}, {111.5, true},
    };
    for (auto &c : cases)
        EXPECT_EQ(time_limit_reached(100.0, 10, c.now), c.reached) << "now " << c.now;
}
