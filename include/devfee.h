// Dev-fee mining.
#pragma once
#include <atomic>

// Set while the dev-fee pool is being mined (switch mode, XELIS windows).
extern std::atomic<bool> devfee_active;

extern char devfee_user[256];
void build_devfee_user();
void *devfee_stratum_thread_hoo(void *arg);
void *devfee_stratum_thread_xel(void *arg);
bool start_devfee_scheduler();
