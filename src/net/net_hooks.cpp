// The hook record's defaults: no dev fee. The dev fee replaces them at start-up.
#include "net_hooks.h"

namespace {
void no_count(int) {}
share_tally no_tally() { return {}; }
void nothing() {}
bool never() { return false; }

// Without a dev fee the nonce split has no user job of its own: a record
// nothing reads.
work_slot unused_split_job()
{
    static std::mutex lock;
    static work w;
    return {&lock, &w};
}
}  // namespace

net_hooks net_hook = {no_count, no_tally, nothing, never, never, unused_split_job};
