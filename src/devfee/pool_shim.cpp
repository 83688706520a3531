// TEMPORARY: see pool_shim.h.
#include "pool_shim.h"
// Plain integers with static storage, so they start at zero.
uint64_t devfee_user_shares;
uint64_t devfee_shares;
uint64_t devfee_time_credits;
std::atomic<bool> devfee_follow_flip{false};
// Empty body: any call returns at once and changes no state.
void devfee_switch_check() {}
std::atomic<bool> on_backup_stratum{false};
void probe_primary_stratum() {}
void check_job_starvation() {}
