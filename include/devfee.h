// Dev-fee mining.
#pragma once
#include <atomic>

extern char devfee_user[256];
void build_devfee_user();
void *devfee_stratum_thread_hoo(void *arg);
void *devfee_stratum_thread_xel(void *arg);
bool start_devfee_scheduler();

// Set while the miners work for the dev-fee side; read (relaxed) per share.
extern std::atomic<bool> devfee_active;
