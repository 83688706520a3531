// The work I/O thread: takes submit commands from its queue one at a time and
// sends each share on the connection it belongs to, retrying a failed send
// after --retry-pause seconds, --retries times. It ends on an empty command
// (a stratum thread that gave up) or when a share's retries are used up, and
// main ends with it.
#include <atomic>
#include <curl/curl.h>
#include <memory>
#include <unistd.h>

#include "handles.h"
#include "log.h"
#include "options.h"
#include "thread_info.h"
#include "work.h"
#include "workio.h"

namespace {
std::atomic<int> exit_code{0};


// One share until it is finished with; false when the retries ran out.
bool submit_with_retries(CURL *curl, workio_command *wc)
{
    int failures = 0;
    while (!submit_upstream_work(curl, wc->work)) {
        if (opt_retries >= 0 && failures >= opt_retries) {
            log_message(LOG_ERR, "...terminating workio thread");
            return false;
        }
        if (!opt_benchmark)
            log_message(LOG_ERR, "...retry after %d seconds", opt_retry_pause);
        if (opt_retries >= 0)
            failures++;
        sleep(static_cast<unsigned>(opt_retry_pause));
    }
    return true;
}
}  // namespace

void workio_set_exit_code(int code)
{
    exit_code.store(code);
}

int workio_exit_code()
{
    return exit_code.load();
}

void *workio_thread(void *arg)
{
    auto *mythr = static_cast<thread_info *>(arg);
    std::unique_ptr<CURL, curl_deleter> curl(curl_easy_init());
    if (!curl) {
        log_message(LOG_ERR, "CURL initialization failed");
        return nullptr;
    }
    for (;;) {
        auto *wc = static_cast<workio_command *>(thread_queue_pop(mythr->queue));
        if (!wc)
            break;
        bool ok = wc->command != WORKIO_CMD_SUBMIT_WORK || submit_with_retries(curl.get(), wc);
        workio_command_free(wc);
        if (!ok) {
            workio_set_exit_code(1);
            break;
        }
    }
    thread_queue_freeze(mythr->queue);
    return nullptr;
}
