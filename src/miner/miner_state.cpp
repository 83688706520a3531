// Per-thread statistics and scaling flags; main allocates them at start-up.
#include "miner.h"
#include "scaling.h"

double *thread_hashrates;
std::mutex thread_hashrates_lock;
int thread_slots_total;
bool scaling_enabled;
std::atomic<uint8_t> *active_thread_flags;
std::atomic<int> active_thread_count;
