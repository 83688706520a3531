// Hand-over of a found share from a miner thread to the work I/O thread: the
// miner's work record is copied into a command that the queue then owns, so
// the miner can go on changing its own copy at once.
#include <new>

#include "thread_info.h"
#include "work.h"
#include "workio.h"

bool queue_work_submission(thread_info *requester, const work *w)
{
    auto *wc = new (std::nothrow) workio_command{};
    if (!wc)
        return false;
    wc->work = new (std::nothrow) work{};
    if (!wc->work) {
        delete wc;
        return false;
    }
    wc->command = WORKIO_CMD_SUBMIT_WORK;
    wc->requester = requester;
    work_copy(wc->work, w);
    thread_queue *q = thread_table ? thread_table[workio_thread_index].queue : nullptr;
    if (!q || !thread_queue_push(q, wc)) {   // frozen: the work I/O thread has ended
        workio_command_free(wc);
        return false;
    }
    return true;
}

void workio_command_free(workio_command *wc)
{
    if (!wc)
        return;
    if (wc->command == WORKIO_CMD_SUBMIT_WORK && wc->work) {
        work_release(wc->work);
        delete wc->work;
    }
    delete wc;
}
