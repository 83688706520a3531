// Fuzz target: a reply body of the rewards service (rewards_count_reply).
// Each input is counted from a clean state, then counted again: a block the
// first count took is never taken twice.
#include <cstdint>
#include <cstdio>
#include <cstdlib>

#include "rewards.h"
#include "fuzz_require.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    rewards_reset();
    const char *body = reinterpret_cast<const char *>(data);
    unsigned first = 0, second = 0;
    bool ok = rewards_count_reply(body, size, &first);
    require(ok || first == 0, "a refused reply counts nothing");
    require(rewards_seen_count() <= rewards_seen_max, "remembered hashes bounded");
    require(rewards_seen_count() == (first < rewards_seen_max ? first : rewards_seen_max),
            "each new block remembered once");
    require(rewards_count_reply(body, size, &second) == ok, "same reply, same verdict");
    if (first <= rewards_seen_max)
        require(second == 0, "a block is counted once");
    return 0;
}
