// Placeholders until dev-fee mining lands: the threads end at once.
#include "devfee.h"

char devfee_user[256];
void build_devfee_user() {}
void *devfee_stratum_thread_hoo(void *) { return nullptr; }

std::atomic<uint64_t> devfee_user_shares{0};
std::atomic<uint64_t> devfee_shares{0};
uint64_t devfee_time_credits;
std::atomic<bool> devfee_follow_flip{false};
void devfee_switch_check() {}
