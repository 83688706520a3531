// Placeholders until the stratum client and the work I/O thread land.
#include "stratum_ctx.h"
#include "thread_info.h"
#include "workio.h"

stratum_ctx stratum;
static stratum_ctx devfee_instance;
stratum_ctx *devfee_ctx = &devfee_instance;
bool stratum_stats_allowed;

void build_work_from_job(stratum_ctx *, work *) {}
void *user_stratum_thread(void *) { return nullptr; }


double last_stratum_diff;
void share_result(int, const work *, const char *, int) {}
bool stratum_has_job(stratum_ctx *) { return false; }
bool submit_upstream_work(void *, work *) { return true; }
