// Placeholders until work building, the work I/O thread, the user stratum
// thread and share results land.
#include "stratum.h"
#include "stratum_ctx.h"
#include "thread_info.h"
#include "workio.h"

std::atomic<uint64_t> global_hashrate{0};

void build_work_from_job(stratum_ctx *, work *) {}
void *user_stratum_thread(void *) { return nullptr; }
void handle_stratum_reply(stratum_ctx *, const char *) {}


double last_stratum_diff;
void share_result(int, const work *, const char *, int) {}
bool stratum_has_job(stratum_ctx *) { return false; }
bool submit_upstream_work(void *, work *) { return true; }
