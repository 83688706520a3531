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

void *workio_thread(void *arg)
{
    thread_queue_freeze(static_cast<thread_info *>(arg)->queue);
    return nullptr;
}
int workio_exit_code() { return 0; }
