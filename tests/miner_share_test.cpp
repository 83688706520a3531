// Hoohash share test: the result is read from its last byte down.
#include <gtest/gtest.h>

#include <cstring>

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
