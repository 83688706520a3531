// Fuzz target: one text message of the XELIS node. It goes three ways: to the
// node client's message handler (JSON-RPC replies, errors, new-block events;
// the client is never connected, so every request it would send fails
// quietly), to the get_miner_work result reader (the message's "result", or
// the message itself), and to the solo notification thread's new-block check.
// The solo run is set up as start-up leaves it before the receiver starts.
#include <jansson.h>

#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "handles.h"
#include "xelis_node.h"
#include "fuzz_require.h"
#include "fuzz_startup.h"

void xelis_ws_handle_text(xelis_ws_client *c, const char *text);   // xelis_node.cpp
xelis_ws_client *xelis_ws_instance();

namespace {

void check_miner_work(json_t *result)
{
    xelis_miner_work mw;
    mw.difficulty = 1.0;
    mw.height = 7;
    xelis_work_parse r = xelis_parse_miner_work(result, &mw);
    if (r == xelis_work_parse::ok) {
        require(mw.hex_bytes == miner_work_bytes, "published work is 112 bytes");
        require(mw.difficulty > 0 && std::isfinite(mw.difficulty), "published work has a usable difficulty");
    }
    if (r == xelis_work_parse::not_object || r == xelis_work_parse::missing)
        require(mw.difficulty == 1.0 && mw.height == 7, "an unread result keeps the template's figures");
}
}  // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***)
{
    fuzz_startup();
    fuzz_choose_run(fuzz_run::xelis_solo);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    // The receiver hands over a C string.
    std::string text(reinterpret_cast<const char *>(data), size);
    text.resize(strlen(text.c_str()));
    xelis_ws_handle_text(xelis_ws_instance(), text.c_str());

    xelis_ws_status st;
    xelis_ws_get_status(&st);
    require(!st.work_ready, "no work without a connection");
    require(memchr(st.algorithm, 0, sizeof st.algorithm) != nullptr, "algorithm name terminated");

    json_error_t err;
    json_ptr doc(json_loadb(reinterpret_cast<const char *>(data), size, 0, &err));
    if (doc) {
        json_t *result = json_object_get(doc.get(), "result");
        check_miner_work(result ? result : doc.get());
    }

    solo_ws_announces_new_block(text);
    return 0;
}
