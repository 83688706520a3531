// Placeholders until dev-fee mining lands: the threads end at once.
#include "devfee.h"

std::atomic<bool> devfee_active{false};
void *devfee_stratum_thread_xel(void *) { return nullptr; }
bool start_devfee_scheduler() { return false; }

std::mutex devfee_window_lock;
bool devfee_window_active;

std::atomic<uint64_t> devfee_user_shares{0};
std::atomic<uint64_t> devfee_shares{0};
uint64_t devfee_time_credits;
std::atomic<bool> devfee_follow_flip{false};
