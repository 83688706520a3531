// Fuzz target: one line from a pool, as the stratum thread handles it
// (dispatch_stratum_method, then handle_stratum_reply for a line it does not
// take). The first byte picks the dialect and the context; the rest is the
// line. The contexts are never connected, so every answer the dispatcher
// sends fails quietly and nothing reaches the network. The run (Hoohash or
// XELIS pool) is set up as start-up leaves it, dev-fee hooks included.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "options.h"
#include "stratum.h"
#include "fuzz_require.h"
#include "fuzz_startup.h"

namespace {
stratum_ctx user_ctx;
stratum_ctx fee_ctx(DEVFEE);   // its replies count on the dev-fee side

// What a pool may change must stay inside its buffers whatever it sent.
void check_ctx(stratum_ctx *ctx)
{
    std::lock_guard<std::mutex> g(ctx->job_lock);
    require(ctx->hoo_header_len <= sizeof ctx->hoo_header && ctx->hoo_header_len % 8 == 0, "Hoosat header length");
    require(memchr(ctx->hoo_job_id, 0, sizeof ctx->hoo_job_id) != nullptr, "Hoosat job id terminated");
    require(memchr(ctx->hoo_extranonce, 0, sizeof ctx->hoo_extranonce) != nullptr, "Hoosat extranonce terminated");
    require(ctx->xnonce1_size <= sizeof ctx->xnonce1, "extranonce1 size");
    require(ctx->pool_job.job_id.size() <= xelis_job_id_max, "XELIS job id length");
    require(ctx->pool_diff == 0 || stratum_difficulty_valid(ctx->pool_diff), "pool difficulty");
}
}  // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***)
{
    // client.get_stats reads /proc/cpuinfo: the root holds nothing.
    fuzz_startup();
    stratum_stats_allowed = true;
    opt_devfee_mode = false;   // no dev-fee switching from share results
    snprintf(user_ctx.name, sizeof user_ctx.name, "User");
    snprintf(fee_ctx.name, sizeof fee_ctx.name, "DevFee");
    stratum_set_url(&user_ctx, "stratum+tcp://127.0.0.1:1");
    stratum_set_url(&fee_ctx, "stratum+tcps://127.0.0.1:1");
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    if (size < 1)
        return 0;
    const uint8_t flags = data[0];
    fuzz_choose_run((flags & 1) ? fuzz_run::hoohash_pool : fuzz_run::xelis_pool);
    opt_debug = flags & 2;
    opt_no_redirect = flags & 8;
    stratum_ctx *ctx = (flags & 4) ? &fee_ctx : &user_ctx;
    // The receiver drops NUL bytes and hands over C strings.
    std::string line;
    for (size_t i = 1; i < size; i++)
        if (data[i])
            line += static_cast<char>(data[i]);
    if (!dispatch_stratum_method(ctx, line.c_str()))
        handle_stratum_reply(ctx, line.c_str());
    check_ctx(ctx);
    return 0;
}
