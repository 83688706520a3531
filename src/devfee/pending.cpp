// Placeholders until dev-fee mining lands: the threads end at once.
#include "devfee.h"

std::atomic<uint64_t> devfee_user_shares{0};
std::atomic<uint64_t> devfee_shares{0};
uint64_t devfee_time_credits;
std::atomic<bool> devfee_follow_flip{false};
