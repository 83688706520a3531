// Fuzz target: one receive of the monitoring API (api_parse_request) and the
// answer to it (api_answer), control commands included: seturl reaches the
// -o option handling, which must refuse a bad URL without ending the
// process, and goes on to the network table's own step. Each input is
// answered in each kind of run (Hoohash pool, XELIS pool, XELIS solo), set
// up as start-up leaves it before the API thread starts; the solo run's node
// client exists but never connects. The machine root holds nothing, so
// summary and threads read no real /proc or /sys; nothing is sent anywhere.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "api.h"
#include "options.h"
#include "fuzz_require.h"
#include "fuzz_startup.h"

namespace {
char reply[api_reply_bytes];

void answer_in(fuzz_run run, const uint8_t *data, size_t size)
{
    fuzz_choose_run(run);
    const bool hoo = opt_hoo, pool = have_stratum, solo = xel_ws_solo;

    api_request req = api_parse_request(reinterpret_cast<const char *>(data), size);
    require(req.key.size() <= api_key_max_chars || !req.valid, "an over-long key is refused");
    require(!req.websocket || req.http, "a WebSocket request is an HTTP request");
    if (req.has_param && !req.param_bad && req.http)
        require(req.param.find('\0') == std::string::npos, "a decoded parameter holds no NUL");

    bool quit = false;
    std::string answer = api_answer(req, "127.0.0.1", reply, &quit);
    require(answer.size() <= api_reply_bytes + 512, "answer size");
    if (!req.websocket && !answer.empty())
        require(answer.back() == '\0', "a plain answer ends with its NUL");
    require(opt_hoo == hoo && have_stratum == pool && xel_ws_solo == solo, "seturl keeps the mining mode");
    api_quit_requested.store(false);
}
}  // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***)
{
    fuzz_startup();
    opt_api_remote = 1;   // seturl and quit are served
    opt_debug = opt_protocol = true;   // the masked request log line
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    for (fuzz_run run : {fuzz_run::hoohash_pool, fuzz_run::xelis_pool, fuzz_run::xelis_solo})
        answer_in(run, data, size);
    return 0;
}
