// Fuzz target: the Hoosat "mining.notify" fast path (simdjson). The input is
// read twice: as a whole pool line through the dispatcher with the Hoosat
// dialect on, and as the params value handed straight to parse_hoo_notify,
// so that the header-word checks are reached without the fuzzer having to
// build the envelope first.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <simdjson.h>
#include <string>

#include "options.h"
#include "stratum.h"
#include "fuzz_require.h"
#include "fuzz_startup.h"

bool parse_hoo_notify(stratum_ctx *ctx, const simdjson::dom::element *params);   // stratum_methods.cpp

namespace {
stratum_ctx ctx;

void check_job()
{
    std::lock_guard<std::mutex> g(ctx.job_lock);
    if (!ctx.hoo_job_ready)
        return;
    // Header words and the timestamp, 8 bytes each, at least the timestamp.
    require(ctx.hoo_header_len >= 8 && ctx.hoo_header_len <= 8 * (hoo_header_fields_max + 1) &&
                ctx.hoo_header_len % 8 == 0,
            "header length");
    size_t id_len = strnlen(ctx.hoo_job_id, sizeof ctx.hoo_job_id);
    require(id_len >= 1 && id_len <= hoo_job_id_max, "job id length");
}
}  // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***)
{
    fuzz_startup();
    fuzz_choose_run(fuzz_run::hoohash_pool);
    opt_devfee_mode = false;
    snprintf(ctx.name, sizeof ctx.name, "User");
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    std::string line(reinterpret_cast<const char *>(data), size);
    line.resize(strlen(line.c_str()));   // a line is a C string
    {
        std::lock_guard<std::mutex> g(ctx.job_lock);
        ctx.hoo_job_ready = false;
    }
    if (!dispatch_stratum_method(&ctx, line.c_str()))
        handle_stratum_reply(&ctx, line.c_str());
    check_job();

    simdjson::dom::parser parser;
    simdjson::dom::element params;
    if (parser.parse(reinterpret_cast<const char *>(data), size).get(params) == simdjson::SUCCESS) {
        {
            std::lock_guard<std::mutex> g(ctx.job_lock);
            ctx.hoo_job_ready = false;
        }
        bool stored = parse_hoo_notify(&ctx, &params);
        std::lock_guard<std::mutex> g(ctx.job_lock);
        require(stored == ctx.hoo_job_ready, "a refused job is never stored");
    }
    check_job();
    return 0;
}
