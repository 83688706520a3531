// Fuzz target: the WebSocket frame reader (ws_reader), both sides. The first
// byte picks the side (a server reader wants masked frames, a client reader
// unmasked ones), the size of the pieces the stream arrives in and a small
// message limit; the rest is the byte stream. Each whole message that comes
// out is checked, then framed again and read back.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "ws.h"
#include "fuzz_require.h"

namespace {

bool is_message_opcode(uint8_t op)
{
    return op == WS_OP_TEXT || op == WS_OP_BINARY || op == WS_OP_CLOSE || op == WS_OP_PING || op == WS_OP_PONG;
}

// A message framed by ws_frame_encode reads back the same, masked or not.
void check_round_trip(const ws_message &msg, bool masked)
{
    static const uint8_t mask[4] = {0x12, 0x34, 0x56, 0x78};
    std::string wire;
    ws_frame_encode(wire, msg.opcode, true, msg.payload.data(), msg.payload.size(), masked ? mask : nullptr);
    ws_reader r;
    r.expect_masked = masked;
    ws_reader_feed(&r, wire.data(), wire.size());
    require(ws_reader_has_frame(&r), "an encoded frame is whole");
    ws_message back;
    const char *why = nullptr;
    require(ws_reader_next(&r, &back, &why) == WS_DECODE_OK, "an encoded frame decodes");
    require(back.opcode == msg.opcode && back.payload == msg.payload, "round trip keeps the message");
}
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    if (size < 1)
        return 0;
    const uint8_t flags = data[0];
    const uint8_t *stream = data + 1;
    const size_t len = size - 1;

    ws_frame_header hdr;
    const char *why = nullptr;
    if (ws_frame_decode_header(stream, len, &hdr, &why) == WS_DECODE_OK)
        require(hdr.header_len >= 2 && hdr.header_len <= ws_header_max_bytes && hdr.header_len <= len,
                "header length");

    ws_reader r;
    r.expect_masked = flags & 1;
    r.max_message_bytes = (flags & 2) ? 64 : 4096;
    const size_t piece = 1 + ((flags >> 2) & 0x3f);   // 1..64 bytes per feed
    for (size_t off = 0; off < len;) {
        size_t n = len - off < piece ? len - off : piece;
        ws_reader_feed(&r, stream + off, n);
        off += n;
        for (;;) {
            ws_message msg;
            why = nullptr;
            ws_decode_result res = ws_reader_next(&r, &msg, &why);
            if (res == WS_DECODE_NEED_MORE)
                break;
            if (res == WS_DECODE_ERROR) {
                require(why != nullptr, "an error says why");
                return 0;   // the stream is broken for good
            }
            require(is_message_opcode(msg.opcode), "message opcode");
            require(msg.payload.size() <= r.max_message_bytes, "message within the limit");
            if (msg.opcode & 0x8)
                require(msg.payload.size() <= ws_control_max_bytes, "control payload size");
            check_round_trip(msg, flags & 1);
        }
    }
    return 0;
}
