// Fuzz target: the server's answer to the node client's WebSocket opening
// handshake (ws_handshake_reply), as the bytes received so far. The key is a
// fixed one, so an accepted answer can be written into the corpus.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "ws.h"
#include "fuzz_require.h"

namespace {
const std::string key = "dGhlIHNhbXBsZSBub25jZQ==";

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    const std::string in(reinterpret_cast<const char *>(data), size);
    size_t head_len = 1234;
    std::string why;
    ws_decode_result r = ws_handshake_reply(in, key, &head_len, &why);
    require(head_len <= in.size(), "the head lies inside what was received");
    if (r == WS_DECODE_OK) {
        require(head_len >= 4 && in.compare(head_len - 4, 4, "\r\n\r\n") == 0, "the head ends with an empty line");
        require(in.find("\r\n\r\n") == head_len - 4, "the head ends at the first empty line");
        // An accepted head stays accepted whatever follows it.
        size_t again = 0;
        require(ws_handshake_reply(in + "\x81\x00", key, &again, &why) == WS_DECODE_OK && again == head_len,
                "frames after the head change nothing");
    } else if (r == WS_DECODE_ERROR) {
        require(!why.empty(), "a refusal says why");
    } else {
        require(head_len == 0, "no head yet");
    }
    return 0;
}
