// WebSocket framing (RFC 6455 section 5) over byte buffers: no I/O here, so the
// client connection and the monitoring API's server side share it.
#include <openssl/evp.h>
#include <openssl/rand.h>

#include <cstring>

#include "ws.h"

namespace {
// Encodes and decodes WebSocket frames on in-memory buffers and makes the handshake keys.
// ws_frame_encode writes one frame, masked or not. On the read side, ws_reader_feed appends raw
// bytes, ws_frame_decode_header checks one header, and take_frame cuts out and unmasks a whole
// frame. ws_reader_next joins fragments into messages and returns control frames as soon as they
// come, even between fragments. The reader keeps a read position into its buffer, drops the
// consumed prefix only now and then, and keeps an unfinished message's opcode and bytes across
// calls. ws_guid is the fixed string the protocol appends to a key before hashing.
constexpr const char *ws_guid = "258EAFA5-E914-47DA-95CA-C5AB0DC85B11";

// The control opcodes, close, ping and pong, are those with bit 0x8 set.
bool is_control(uint8_t opcode) { return opcode & 0x8; }

// Any opcode outside these six is a protocol error.
bool is_known_opcode(uint8_t opcode)
{
    switch (opcode) {
    case WS_OP_CONT: case WS_OP_TEXT: case WS_OP_BINARY:
    case WS_OP_CLOSE: case WS_OP_PING: case WS_OP_PONG:
        return true;
    default:
        return false;
    }
}

std::string base64(const unsigned char *in, size_t len)
{
    // EVP_EncodeBlock writes 4 characters for every 3 bytes, plus a NUL. 16 bytes need 4*6+1 = 25,
    // and the resize to the returned length drops the NUL.
    std::string out(4 * ((len + 2) / 3) + 1, '\0');
    int n = EVP_EncodeBlock(reinterpret_cast<unsigned char *>(out.data()), in, static_cast<int>(len));
    out.resize(n > 0 ? static_cast<size_t>(n) : 0);
    return out;
}

// Drops the consumed prefix so that the buffer does not grow without end.
void compact(ws_reader *r)
{
    if (r->in_pos == 0)
        return;
    r->in.erase(0, r->in_pos);
    r->in_pos = 0;
}
}  // namespace

// Appends to out rather than replacing it. A length below 126 fits in 7 bits; up to 65535 the
// marker 126 is followed by 16 bits, and beyond that 127 by 64 bits, all big-endian. 300 gives
// 126, then 0x01 0x2C.
void ws_frame_encode(std::string &out, uint8_t opcode, bool fin, const void *payload, size_t len,
                     const uint8_t *mask)
{
    out.push_back(static_cast<char>((fin ? 0x80 : 0) | (opcode & 0x0f)));
    uint8_t mask_bit = mask ? 0x80 : 0;
    if (len < 126) {
        out.push_back(static_cast<char>(mask_bit | len));
    } else if (len <= 0xffff) {
        out.push_back(static_cast<char>(mask_bit | 126));
        out.push_back(static_cast<char>(len >> 8));
        out.push_back(static_cast<char>(len & 0xff));
    } else {
        out.push_back(static_cast<char>(mask_bit | 127));
        for (int shift = 56; shift >= 0; shift -= 8)
            out.push_back(static_cast<char>((static_cast<uint64_t>(len) >> shift) & 0xff));
    }
    size_t start = out.size();
    if (mask) {
        out.append(reinterpret_cast<const char *>(mask), 4);
        start += 4;
    }
    if (len)
        out.append(static_cast<const char *>(payload), len);
    // The copied payload is masked in place from key offset 0, because it starts right after the
    // key.
    if (mask)
        ws_unmask(reinterpret_cast<uint8_t *>(out.data() + start), len, mask, 0);
}

// Returns NEED_MORE while the extended length or the mask key has not fully arrived, leaving hdr
// partly filled; it never reads payload bytes.
ws_decode_result ws_frame_decode_header(const uint8_t *buf, size_t len, ws_frame_header *hdr,
                                        const char **why)
{
    if (len < 2)
        return WS_DECODE_NEED_MORE;
    hdr->fin = buf[0] & 0x80;
    hdr->opcode = buf[0] & 0x0f;
    hdr->masked = buf[1] & 0x80;
    if (buf[0] & 0x70) {
        *why = "reserved bits set";    // no extension was negotiated
        return WS_DECODE_ERROR;
    }
    if (!is_known_opcode(hdr->opcode)) {
        *why = "reserved opcode";
        return WS_DECODE_ERROR;
    }
    uint64_t plen = buf[1] & 0x7f;
    size_t pos = 2;
    if (plen == 126) {
        if (len < 4)
            return WS_DECODE_NEED_MORE;
        plen = (static_cast<uint64_t>(buf[2]) << 8) | buf[3];
        pos = 4;
    } else if (plen == 127) {
        if (len < 10)
            return WS_DECODE_NEED_MORE;
        plen = 0;
        for (int i = 0; i < 8; i++)
            plen = (plen << 8) | buf[2 + i];
        // Lengths with the top bit set are refused, so a length always fits in 63 bits.
        if (plen >> 63) {
            *why = "64-bit length with the top bit set";
            return WS_DECODE_ERROR;
        }
        pos = 10;
    }
    // Control frames must be final and no longer than ws_control_max_bytes; this is checked before
    // the mask key is needed.
    if (is_control(hdr->opcode) && (!hdr->fin || plen > ws_control_max_bytes)) {
        *why = "fragmented or over-long control frame";
        return WS_DECODE_ERROR;
    }
    if (hdr->masked) {
        if (len < pos + 4)
            return WS_DECODE_NEED_MORE;
        memcpy(hdr->mask, buf + pos, 4);
        pos += 4;
    } else {
        // A zero key leaves bytes unchanged if they are unmasked anyway.
        memset(hdr->mask, 0, 4);
    }
    hdr->payload_len = plen;
    hdr->header_len = pos;
    return WS_DECODE_OK;
}

// offset lets a payload be unmasked in pieces: byte i of a piece that starts offset bytes in uses
// key byte (offset + i) & 3. XOR with the same key masks and unmasks alike.
void ws_unmask(uint8_t *data, size_t len, const uint8_t mask[4], uint64_t offset)
{
    for (size_t i = 0; i < len; i++)
        data[i] ^= mask[(offset + i) & 3];
}

void ws_reader_feed(ws_reader *r, const void *data, size_t len)
{
    // Compacts only after more than 64 KiB has been consumed, so each small read does not shift
    // the buffer.
    if (r->in_pos > 65536)
        compact(r);
    r->in.append(static_cast<const char *>(data), len);
}

bool ws_reader_has_frame(const ws_reader *r)
{
    ws_frame_header hdr;
    const char *why = nullptr;
    size_t avail = r->in.size() - r->in_pos;
    auto *p = reinterpret_cast<const uint8_t *>(r->in.data() + r->in_pos);
    switch (ws_frame_decode_header(p, avail, &hdr, &why)) {
    case WS_DECODE_ERROR:
        // A bad header counts as ready, so the caller goes on to the decoder and sees the error.
        return true;
    case WS_DECODE_NEED_MORE:
        return false;
    default:
        return hdr.payload_len <= avail - hdr.header_len;
    }
}

namespace {
// Takes one whole frame off the buffer. NEED_MORE leaves the buffer as it was.
ws_decode_result take_frame(ws_reader *r, ws_frame_header *hdr, std::string *payload, const char **why)
{
    size_t avail = r->in.size() - r->in_pos;
    auto *p = reinterpret_cast<const uint8_t *>(r->in.data() + r->in_pos);
    ws_decode_result res = ws_frame_decode_header(p, avail, hdr, why);
    if (res != WS_DECODE_OK)
        return res;
    // Clients must mask and servers must not; expect_masked says which side this reader serves.
    if (hdr->masked != r->expect_masked) {
        *why = r->expect_masked ? "unmasked frame from a client" : "masked frame from a server";
        return WS_DECODE_ERROR;
    }
    // Checked before the payload is waited for, so a lying length is refused at once.
    uint64_t total = hdr->payload_len + (hdr->opcode == WS_OP_CONT ? r->partial.size() : 0);
    // For a continuation frame the bytes already gathered count too, so many small fragments
    // cannot pass the limit together.
    if (total > r->max_message_bytes) {
        *why = "message longer than the limit";
        return WS_DECODE_ERROR;
    }
    if (hdr->payload_len > avail - hdr->header_len)
        return WS_DECODE_NEED_MORE;
    payload->assign(reinterpret_cast<const char *>(p + hdr->header_len), hdr->payload_len);
    if (hdr->masked)
        ws_unmask(reinterpret_cast<uint8_t *>(payload->data()), payload->size(), hdr->mask, 0);
    r->in_pos += hdr->header_len + hdr->payload_len;
    // Once every byte is consumed the buffer is emptied at once, so no compact is needed later.
    if (r->in_pos == r->in.size()) {
        r->in.clear();
        r->in_pos = 0;
    }
    return WS_DECODE_OK;
}
}  // namespace

ws_decode_result ws_reader_next(ws_reader *r, ws_message *msg, const char **why)
{
    // Takes frames until something can be returned: a control frame alone, or a data message once
    // its final frame arrives. NEED_MORE compacts and returns, while partial keeps what was
    // gathered for the next call.
    for (;;) {
        ws_frame_header hdr;
        std::string payload;
        ws_decode_result res = take_frame(r, &hdr, &payload, why);
        if (res == WS_DECODE_NEED_MORE)
            compact(r);
        if (res != WS_DECODE_OK)
            return res;
        if (is_control(hdr.opcode)) {
            // A close payload is empty or starts with a two-byte status code, so exactly one byte
            // cannot be valid.
            if (hdr.opcode == WS_OP_CLOSE && payload.size() == 1) {
                *why = "close frame with a one-byte payload";
                return WS_DECODE_ERROR;
            }
            msg->opcode = hdr.opcode;
            msg->payload = std::move(payload);
            return WS_DECODE_OK;
        }
        if (hdr.opcode == WS_OP_CONT) {
            // partial_opcode is zero only while no fragmented message is open.
            if (!r->partial_opcode) {
                *why = "continuation frame without a message";
                return WS_DECODE_ERROR;
            }
            r->partial += payload;
        } else {
            if (r->partial_opcode) {
                *why = "new message inside a fragmented one";
                return WS_DECODE_ERROR;
            }
            r->partial_opcode = hdr.opcode;
            r->partial = std::move(payload);
        }
        if (hdr.fin) {
            msg->opcode = r->partial_opcode;
            msg->payload = std::move(r->partial);
            // Cleared after the move because the contents of a moved-from string are not
            // guaranteed.
            r->partial.clear();
            r->partial_opcode = 0;
            return WS_DECODE_OK;
        }
    }
}

std::string ws_accept_key(const char *key)
{
    // The accept value is the base64 of the SHA-1 of the key joined with ws_guid; a digest failure
    // gives an empty string.
    std::string text = std::string(key) + ws_guid;
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int digest_len = 0;
    if (!EVP_Digest(text.data(), text.size(), digest, &digest_len, EVP_sha1(), nullptr))
        return {};
    return base64(digest, digest_len);
}

std::string ws_new_key()
{
    // 16 random bytes encode to 24 base64 characters; an empty result tells handshake that no
    // random bytes were available.
    unsigned char raw[16];
    if (RAND_bytes(raw, sizeof raw) != 1)
        return {};
    return base64(raw, sizeof raw);
}
