// Placeholders until share results and job building land: the counters and
// flags the monitoring API reads, defined here so the API builds alone.
#include "stratum_ctx.h"
#include "workio.h"

std::atomic<uint64_t> accepted_count{0}, rejected_count{0};
std::atomic<uint64_t> solved_count{0};
std::atomic<uint64_t> global_hashrate{0};
double net_diff;
std::atomic<bool> stratum_url_changed{false};
