// Dev-fee mining.
#pragma once

extern char devfee_user[256];
void build_devfee_user();
void *devfee_stratum_thread_hoo(void *arg);
void *devfee_stratum_thread_xel(void *arg);
bool start_devfee_scheduler();

// Dev-fee state read by other subsystems.
#include <atomic>
#include <mutex>
extern std::atomic<bool> devfee_active;       // a dev-fee period or window is being mined
extern std::mutex devfee_window_lock;
extern bool devfee_window_active;             // XELIS window in force; under devfee_window_lock
