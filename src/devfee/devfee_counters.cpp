// Dev-fee share accounting shared by share_result, the share-based switch and
// the rolling report.
#include "devfee.h"
#include "stratum_ctx.h"

stratum_ctx *devfee_ctx = stratum_of_side(DEVFEE);

std::atomic<uint64_t> devfee_user_shares{0};
std::atomic<uint64_t> devfee_shares{0};
std::atomic<uint64_t> devfee_time_credits{0};
std::atomic<bool> devfee_follow_flip{false};
