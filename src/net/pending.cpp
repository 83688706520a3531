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

void *workio_thread(void *arg)
{
    thread_queue_freeze(static_cast<thread_info *>(arg)->queue);
    return nullptr;
}
int workio_exit_code() { return 0; }

double last_stratum_diff;
void share_result(int, const work *, const char *, int) {}
