// WebSocket (RFC 6455) for the node client and the monitoring API.
//
// Two layers:
// - pure framing over byte buffers (ws_frame_*, ws_reader, ws_accept_key):
//   no I/O, usable by either side of a connection;
// - a client connection (ws_conn) over a connect-only libcurl handle, plain
//   or TLS, whose ws_send / ws_recv have the shape of libcurl's curl_ws_send /
//   curl_ws_recv, so that a libcurl with WebSocket support can replace it.
#pragma once
#include <cstddef>
#include <cstdint>
#include <string>

// Opcodes of the frame header.
enum ws_opcode : uint8_t {
    WS_OP_CONT = 0x0,
    WS_OP_TEXT = 0x1,
    WS_OP_BINARY = 0x2,
    WS_OP_CLOSE = 0x8,
    WS_OP_PING = 0x9,
    WS_OP_PONG = 0xA,
};

// Control frames carry at most 125 payload bytes (RFC 6455 5.5).
constexpr size_t ws_control_max_bytes = 125;
// Largest frame header: 2 + 8 (64-bit length) + 4 (mask).
constexpr size_t ws_header_max_bytes = 14;

// ---------------------------------------------------------------- framing

struct ws_frame_header {
    bool fin;
    uint8_t opcode;
    bool masked;
    uint8_t mask[4];
    uint64_t payload_len;
    size_t header_len;      // bytes before the payload
};

enum ws_decode_result { WS_DECODE_OK, WS_DECODE_NEED_MORE, WS_DECODE_ERROR };

// Appends one frame to out. mask: four masking bytes (a client's frames must
// be masked), or nullptr for an unmasked frame (a server's).
void ws_frame_encode(std::string &out, uint8_t opcode, bool fin, const void *payload, size_t len,
                     const uint8_t *mask);

// Reads one frame header from buf[0..len). WS_DECODE_OK fills hdr (the
// payload may still be incomplete: check header_len + payload_len <= len).
// WS_DECODE_ERROR: a protocol violation, *why says which.
ws_decode_result ws_frame_decode_header(const uint8_t *buf, size_t len, ws_frame_header *hdr,
                                        const char **why);

// XORs data with the mask; offset is the position of data[0] in the payload.
void ws_unmask(uint8_t *data, size_t len, const uint8_t mask[4], uint64_t offset);

// Reassembles messages from a byte stream: bytes go in with ws_reader_feed,
// whole messages come out of ws_reader_next. Control frames that arrive in
// the middle of a fragmented message come out on their own at once.
struct ws_reader {
    bool expect_masked = false;            // server side: every frame must be masked
    size_t max_message_bytes = 16u << 20;  // a longer frame or message fails the connection
    std::string in;                        // bytes not consumed yet
    size_t in_pos = 0;
    std::string partial;                   // fragments of the message in progress
    uint8_t partial_opcode = 0;            // 0: no message in progress
};

struct ws_message {
    uint8_t opcode;                        // TEXT, BINARY, CLOSE, PING or PONG
    std::string payload;                   // unmasked
};

void ws_reader_feed(ws_reader *r, const void *data, size_t len);
// WS_DECODE_OK: *msg holds the next message; NEED_MORE: feed more bytes;
// ERROR: the stream is broken for good (*why says why).
ws_decode_result ws_reader_next(ws_reader *r, ws_message *msg, const char **why);
// True when the bytes held already make a whole frame (no need to wait).
bool ws_reader_has_frame(const ws_reader *r);

// Sec-WebSocket-Accept for a Sec-WebSocket-Key: base64(SHA-1(key + GUID)).
std::string ws_accept_key(const char *key);
// 16 random bytes in base64, for Sec-WebSocket-Key.
std::string ws_new_key();
// The server's answer to our opening handshake (sent with Sec-WebSocket-Key
// key), from the bytes received so far. NEED_MORE: its head has not ended yet
// (and is not too long to wait for); OK: an accepted upgrade whose head and
// closing empty line take *head_len bytes (frames may follow); ERROR: refused,
// *why says why (*head_len: the head's bytes, 0 when it never ended).
ws_decode_result ws_handshake_reply(const std::string &in, const std::string &key, size_t *head_len,
                                    std::string *why);

// ---------------------------------------------------------------- client

// Frame flags, the values of libcurl's CURLWS_* flags.
enum : unsigned {
    WS_TEXT = 1u << 0,
    WS_BINARY = 1u << 1,
    WS_CONT = 1u << 2,
    WS_CLOSE = 1u << 3,
    WS_PING = 1u << 4,
    WS_OFFSET = 1u << 5,
    WS_PONG = 1u << 6,
};

// Like libcurl's struct curl_ws_frame: what ws_recv delivered.
struct ws_frame_meta {
    int age;
    unsigned flags;         // one of WS_TEXT, WS_BINARY, WS_CLOSE, WS_PING, WS_PONG
    size_t offset;          // position of this chunk in its message
    size_t bytesleft;       // bytes of the message still to come after this chunk
    size_t len;             // bytes delivered by this call
};

enum ws_result {
    WS_OK = 0,
    WS_AGAIN,               // nothing waiting (like CURLE_AGAIN)
    WS_CLOSED,              // the peer closed the connection
    WS_ERROR,               // I/O or protocol error; the connection is unusable
};

struct ws_conn;

struct ws_connect_opts {
    const char *user_agent = "tarvic";
    long connect_timeout_s = 10;         // TCP (and TLS) connect
    long handshake_timeout_s = 10;       // the HTTP upgrade
    size_t max_message_bytes = 16u << 20;
};

// Connects to a ws:// or wss:// URL and performs the opening handshake.
// nullptr on failure, with the reason in err (never the URL's credentials).
ws_conn *ws_connect(const char *url, const ws_connect_opts *opts, char *err, size_t err_size);
void ws_conn_free(ws_conn *c);          // closes without a close frame

// Receives (part of) one message without waiting. A message larger than
// buflen comes in chunks: meta->offset and meta->bytesleft tell where.
// Pings are answered with a pong by ws_recv itself and still reported;
// a close frame is answered and reported once, later calls give WS_CLOSED.
ws_result ws_recv(ws_conn *c, void *buf, size_t buflen, size_t *nread, const ws_frame_meta **meta);
// Sends one whole frame (flags: WS_TEXT, WS_BINARY, WS_PING, WS_PONG or
// WS_CLOSE), masked. Waits until it is sent or the send time limit passes.
ws_result ws_send(ws_conn *c, const void *buf, size_t len, size_t *sent, unsigned flags);
// Waits up to timeout_ms for something to receive; true when ws_recv may
// have data (or an error to report).
bool ws_wait_readable(ws_conn *c, int timeout_ms);
// Copy of the text of the last error on this connection (taken under the
// connection's lock: another thread's failed call may be replacing it).
std::string ws_last_error(ws_conn *c);

// Convenience over ws_recv: the next whole message, or WS_AGAIN.
ws_result ws_recv_message(ws_conn *c, std::string *payload, unsigned *flags);
