// Fuzz target: lines from the XELIS dev-fee pool (the input, split at line
// ends), each on the way the dev-fee thread takes it: the dispatcher, then
// the keep-alive answer check, then the reply handler; after each the
// window's job is loaded from what the pool sent (devfee_xel_load_job_locked). devfee_ctx is never connected, so nothing is
// sent anywhere. The context starts as a subscription leaves it.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <mutex>
#include <string>

#include "devfee.h"
#include "devfee_xel.h"
#include "options.h"
#include "shell.h"
#include "stratum.h"
#include "fuzz_require.h"
#include "fuzz_startup.h"

extern "C" int LLVMFuzzerInitialize(int *, char ***)
{
    fuzz_startup();
    fuzz_choose_run(fuzz_run::xelis_pool);
    opt_devfee_mode = false;
    stratum_set_url(devfee_ctx, "stratum+tcps://127.0.0.1:1");
    // As the subscription left it: extranonce and public key in the miner work.
    std::lock_guard<std::mutex> g(devfee_ctx->job_lock);
    devfee_ctx->session_id = "fuzz";
    memset(devfee_ctx->miner_work_text, '0', sizeof devfee_ctx->miner_work_text);
    memset(devfee_ctx->miner_work_text + 96, 'c', 64);
    memset(devfee_ctx->miner_work_text + 160, 'd', 64);
    devfee_ctx->xelis_ready.store(true);
    return 0;
}

namespace {
void take_line(const std::string &line)
{
    if (!dispatch_stratum_method(devfee_ctx, line.c_str()) && !devfee_xel_keepalive_reply(line))
        handle_stratum_reply(devfee_ctx, line.c_str());

    std::lock_guard<std::mutex> g(shared_work_lock);
    if (devfee_xel_load_job_locked(time(nullptr))) {
        require(shared_work.type == DEVFEE, "the window's work is dev-fee work");
        require(!shared_work.job_id.empty() && shared_work.job_id == devfee_ctx->work.job_id,
                "the window's work is the pool's current job");
    }
}
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    opt_debug = size && (data[0] & 1);
    // The receiver drops NUL bytes and hands over one line at a time.
    std::string line;
    for (size_t i = 0; i <= size; i++) {
        if (i == size || data[i] == '\n') {
            take_line(line);
            line.clear();
        } else if (data[i]) {
            line += static_cast<char>(data[i]);
        }
    }
    return 0;
}
