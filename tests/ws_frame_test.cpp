// WebSocket framing: encoding, header decoding and message reassembly, on
// byte buffers, with the examples of RFC 6455 and hostile streams.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "ws.h"

namespace {
// Builds a byte string from integer literals so that expected frames can be written byte by byte;
// each value is narrowed to char, so 0x81 lands as the single byte 0x81.
std::string bytes(std::initializer_list<int> list)
{
    std::string out;
    for (int b : list)
        out.push_back(static_cast<char>(b));
    return out;
}

// Encodes one frame by appending to an empty string; with masked false the mask pointer is null
// and the frame goes out unmasked.
std::string frame(uint8_t op, bool fin, const std::string &payload, bool masked)
{
    // Same key as the masked example in the encode test, so frames built here can be compared with
    // the masked bytes shown there.
    static const uint8_t mask[4] = {0x37, 0xfa, 0x21, 0x3d};
    std::string out;
    ws_frame_encode(out, op, fin, payload.data(), payload.size(), masked ? mask : nullptr);
    return out;
}

// The messages come out in order; error and why keep the first failure, after which nothing more
// is fed.
struct reader_outcome {
    std::vector<ws_message> messages;
    bool error = false;
    std::string why;
};

// Feeds the stream in chunks of `step` bytes and collects what comes out.
reader_outcome run_reader(const std::string &stream, size_t step, bool server_side = false, size_t limit = 1 << 20)
{
    // A server-side reader demands masked frames, and a client-side one refuses them; both cases
    // appear in the stream table.
    ws_reader r;
    r.expect_masked = server_side;
    r.max_message_bytes = limit;
    reader_outcome out;
    // The last chunk is shortened by the min: a 9-byte stream with step 4 is fed as 4, 4 and 1
    // bytes.
    for (size_t pos = 0; pos < stream.size() && !out.error; pos += step) {
        ws_reader_feed(&r, stream.data() + pos, std::min(step, stream.size() - pos));
        // One chunk can complete several frames, so messages are drained until the reader asks for
        // more bytes or reports an error.
        for (;;) {
            ws_message m;
            const char *why = nullptr;
            ws_decode_result res = ws_reader_next(&r, &m, &why);
            if (res == WS_DECODE_ERROR) {
                out.error = true;
                out.why = why;
            }
            if (res != WS_DECODE_OK)
                break;
            out.messages.push_back(m);
        }
    }
    return out;
}
}  // namespace

TEST(ws_frame, rfc6455_examples_encode_exactly)
{
    const uint8_t mask[4] = {0x37, 0xfa, 0x21, 0x3d};
    std::string out;
    ws_frame_encode(out, WS_OP_TEXT, true, "Hello", 5, nullptr);
    EXPECT_EQ(out, bytes({0x81, 0x05, 'H', 'e', 'l', 'l', 'o'}));
    out.clear();
    ws_frame_encode(out, WS_OP_TEXT, true, "Hello", 5, mask);
    // 0x81 is the FIN bit 0x80 plus the text opcode 1, and 0x85 is the mask bit 0x80 plus the
    // length 5, followed by the four key bytes and the masked payload.
    EXPECT_EQ(out, bytes({0x81, 0x85, 0x37, 0xfa, 0x21, 0x3d, 0x7f, 0x9f, 0x4d, 0x51, 0x58}));
    out.clear();
    ws_frame_encode(out, WS_OP_TEXT, false, "Hel", 3, nullptr);
    ws_frame_encode(out, WS_OP_CONT, true, "lo", 2, nullptr);
    // The first fragment has FIN clear (0x01), and the continuation has FIN set with opcode 0
    // (0x80).
    EXPECT_EQ(out, bytes({0x01, 0x03, 'H', 'e', 'l', 0x80, 0x02, 'l', 'o'}));
    EXPECT_EQ(ws_accept_key("dGhlIHNhbXBsZSBub25jZQ=="), "s3pPLMBiTxaQ9kYGzzhZRbK+xOo=");
    // A handshake key is 16 random bytes in base64, which is always 24 characters.
    EXPECT_EQ(ws_new_key().size(), 24u);
}

TEST(ws_frame, length_forms_round_trip_masked_and_unmasked)
{
    // Lengths up to 125 fit in the 7-bit field, for a 2-byte header; 126 announces a 16-bit
    // length, for 4 bytes; 127 announces a 64-bit length, for 10 bytes. So 65535 still takes 4
    // bytes and 65536 takes 10, and a mask adds 4 more in each case.
    struct { size_t len; size_t header; int len7; } cases[] = {
        {0, 2, 0}, {125, 2, 125}, {126, 4, 126}, {65535, 4, 126}, {65536, 10, 127}, {70000, 10, 127},
    };
    for (auto &c : cases) {
        for (bool masked : {false, true}) {
            std::string payload(c.len, '\0');
            for (size_t i = 0; i < c.len; i++)
                payload[i] = static_cast<char>(i * 7);
            std::string f = frame(WS_OP_BINARY, true, payload, masked);
            ws_frame_header h;
            const char *why = nullptr;
            ASSERT_EQ(ws_frame_decode_header(reinterpret_cast<const uint8_t *>(f.data()), f.size(), &h, &why),
                      WS_DECODE_OK);
            EXPECT_EQ(static_cast<uint8_t>(f[1]) & 0x7f, c.len7) << c.len;
            EXPECT_EQ(h.header_len, c.header + (masked ? 4 : 0)) << c.len;
            EXPECT_EQ(h.payload_len, c.len);
            // The reader's masking side follows the frame, so that masked frames are read as a
            // server would read them.
            reader_outcome out = run_reader(f, f.size(), masked);
            ASSERT_EQ(out.messages.size(), 1u) << c.len << " " << out.why;
            EXPECT_EQ(out.messages[0].payload, payload);
        }
    }
}

TEST(ws_frame, header_split_anywhere_needs_more)
{
    std::string f = frame(WS_OP_TEXT, true, std::string(70000, 'x'), true);
    // A masked 70000-byte frame has a 14-byte header (2 + 8 + 4), so every shorter prefix must
    // give NEED_MORE rather than an error.
    for (size_t len = 0; len < 14; len++) {
        ws_frame_header h;
        const char *why = nullptr;
        EXPECT_EQ(ws_frame_decode_header(reinterpret_cast<const uint8_t *>(f.data()), len, &h, &why),
                  WS_DECODE_NEED_MORE) << len;
    }
}

TEST(ws_reader, streams_give_messages_or_errors)
{
    // Control frames may come between fragments; the ping is delivered before the text message
    // that it interrupts.
    std::string ping = frame(WS_OP_PING, true, "p", false);
    struct stream_case {
        const char *name;
        std::string stream;
        std::vector<std::pair<uint8_t, std::string>> want;
        bool error;
        bool server_side;
    } cases[] = {
        {"text", frame(WS_OP_TEXT, true, "{\"a\":1}", false), {{WS_OP_TEXT, "{\"a\":1}"}}, false, false},
        {"fragmented with a ping inside",
         frame(WS_OP_TEXT, false, "Hel", false) + ping + frame(WS_OP_CONT, false, "l", false) +
             frame(WS_OP_CONT, true, "o", false),
         {{WS_OP_PING, "p"}, {WS_OP_TEXT, "Hello"}}, false, false},
        {"two messages back to back", frame(WS_OP_TEXT, true, "a", false) + frame(WS_OP_TEXT, true, "b", false),
         {{WS_OP_TEXT, "a"}, {WS_OP_TEXT, "b"}}, false, false},
        {"close with code", frame(WS_OP_CLOSE, true, bytes({0x03, 0xe9}), false),
         {{WS_OP_CLOSE, bytes({0x03, 0xe9})}}, false, false},
        {"masked from a client (server side)", frame(WS_OP_TEXT, true, "hi", true), {{WS_OP_TEXT, "hi"}}, false,
         true},
        {"masked from a server", frame(WS_OP_TEXT, true, "hi", true), {}, true, false},
        {"unmasked from a client", frame(WS_OP_TEXT, true, "hi", false), {}, true, true},
        {"continuation without a message", frame(WS_OP_CONT, true, "x", false), {}, true, false},
        {"new message inside a fragmented one",
         frame(WS_OP_TEXT, false, "a", false) + frame(WS_OP_TEXT, true, "b", false), {}, true, false},
        {"fragmented ping", frame(WS_OP_PING, false, "x", false), {}, true, false},
        {"ping over 125 bytes", bytes({0x89, 126, 0x00, 126}) + std::string(126, 'x'), {}, true, false},
        {"reserved opcode", bytes({0x83, 0x00}), {}, true, false},
        {"reserved bit", bytes({0xc1, 0x00}), {}, true, false},
        {"64-bit length with top bit", bytes({0x82, 127, 0x80, 0, 0, 0, 0, 0, 0, 1}), {}, true, false},
        {"close with one byte", frame(WS_OP_CLOSE, true, "x", false), {}, true, false},
    };
    for (auto &c : cases) {
        // Feeding one byte at a time makes the reader keep partial headers and payloads across
        // calls.
        for (size_t step : {c.stream.size(), static_cast<size_t>(1)}) {    // whole, and a byte per read
            reader_outcome out = run_reader(c.stream, step, c.server_side);
            EXPECT_EQ(out.error, c.error) << c.name << " step " << step << " " << out.why;
            ASSERT_EQ(out.messages.size(), c.want.size()) << c.name << " step " << step;
            for (size_t i = 0; i < c.want.size(); i++) {
                EXPECT_EQ(out.messages[i].opcode, c.want[i].first) << c.name;
                EXPECT_EQ(out.messages[i].payload, c.want[i].second) << c.name;
            }
        }
    }
}

TEST(ws_reader, over_long_frames_are_refused_before_their_payload)
{
    // The header alone claims 2 MiB: refused at once, nothing waits for the payload.
    reader_outcome one = run_reader(bytes({0x82, 127, 0, 0, 0, 0, 0, 0x20, 0, 0}), 1, false, 1 << 20);
    // Fed one byte at a time, the error can only come from the 10 header bytes, since no payload
    // follows them.
    EXPECT_TRUE(one.error);
    // Fragments that together pass the limit.
    std::string parts = frame(WS_OP_TEXT, false, std::string(600, 'a'), false) +
                        frame(WS_OP_CONT, true, std::string(600, 'b'), false);
    // Each fragment is 600 bytes, under the limit, but together they make 1200 > 1000; with a
    // limit of 1200 the message passes, so a total equal to the limit is allowed.
    reader_outcome two = run_reader(parts, parts.size(), false, 1000);
    EXPECT_TRUE(two.error);
    EXPECT_EQ(two.why, "message longer than the limit");
    reader_outcome fits = run_reader(parts, parts.size(), false, 1200);
    ASSERT_EQ(fits.messages.size(), 1u);
    EXPECT_EQ(fits.messages[0].payload.size(), 1200u);
}

TEST(ws_reader, has_frame_tells_whether_a_whole_frame_is_held)
{
    ws_reader r;
    std::string f = frame(WS_OP_TEXT, true, std::string(300, 'z'), false);
    // The 300-byte payload takes a 16-bit length, so the frame is 304 bytes; one byte short, it is
    // not yet whole.
    ws_reader_feed(&r, f.data(), f.size() - 1);
    EXPECT_FALSE(ws_reader_has_frame(&r));
    ws_reader_feed(&r, f.data() + f.size() - 1, 1);
    EXPECT_TRUE(ws_reader_has_frame(&r));
}
