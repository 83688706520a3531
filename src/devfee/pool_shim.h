// TEMPORARY: stand-ins for the pool-mining pieces (share accounting, fail-over)
// until that work is merged; removed by the merge.
#pragma once
#include <atomic>
#include <cstdint>
extern uint64_t devfee_user_shares;
extern uint64_t devfee_shares;
extern uint64_t devfee_time_credits;
extern std::atomic<bool> devfee_follow_flip;
void devfee_switch_check();
extern std::atomic<bool> on_backup_stratum;
void probe_primary_stratum();
void check_job_starvation();
