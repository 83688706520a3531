// WebSocket client connection over a connect-only libcurl handle: libcurl
// makes the TCP (and TLS) connection, this file speaks the HTTP upgrade and the
// frames through curl_easy_send / curl_easy_recv. The libcurl of Debian 12 has
// no WebSocket support of its own; ws_send / ws_recv keep the shape of its
// curl_ws_send / curl_ws_recv so that one can replace the other.
//
// Lock rule: `io` serialises every use of the libcurl handle (a handle must
// never be used by two threads at once) and guards every field of ws_conn,
// the error text too; it is held for one send or one non-waiting receive,
// never while waiting for data to arrive.
#include <curl/curl.h>
#include <openssl/rand.h>
#include <poll.h>
#include <strings.h>

#include <cstdio>
#include <cstring>
#include <mutex>
#include <string>

#include "timing.h"
#include "url.h"
#include "ws.h"

// Holds one WebSocket client connection and the calls that use it. ws_connect checks the ws/wss
// URL, has libcurl open a connect-only TCP or TLS link, then sends the HTTP upgrade and checks the
// 101 reply, leaving any bytes after the reply head in the frame reader. ws_recv drains what the
// socket holds into the reader, takes one whole message, answers pings and closes, and hands the
// payload out in chunks across calls through cur, cur_off and have_cur. ws_send masks and writes
// one final frame and refuses once a close was sent. ws_wait_readable releases io before it polls,
// so one thread can wait while another sends.
struct ws_conn {
    CURL *curl = nullptr;
    curl_socket_t sock = CURL_SOCKET_BAD;
    std::mutex io;
    ws_reader reader;
    ws_message cur;             // message being handed out chunk by chunk
    // Bytes of cur.payload already handed out; deliver advances it, and have_cur stays true while
    // it is below the payload size.
    size_t cur_off = 0;
    bool have_cur = false;
    // ws_recv returns a pointer to this, so the caller's view of it changes with the next
    // delivering call on this connection.
    ws_frame_meta meta{};
    // Set after a close frame goes out, whether from ws_send, as the reply to a peer close, or on
    // a protocol error; ws_send then refuses every frame.
    bool close_sent = false;
    bool closed = false;        // peer closed, or the stream broke
    std::string err;
};

namespace {
// Bytes of response allowed before the blank line ending the head must have been seen; past this
// ws_handshake_reply fails instead of asking for more.
constexpr size_t handshake_max_bytes = 16384;
// One deadline covers a whole frame, however many partial writes it takes.
constexpr int send_timeout_ms = 30000;

// Milliseconds until deadline_ms (mono_ms), 0 once it has passed.
int ms_left(int64_t deadline_ms)
{
    // With a deadline of 1000 and mono_ms() at 1250, left is -250 and 0 is returned; callers treat
    // 0 as timed out before they poll.
    int64_t left = deadline_ms - mono_ms();
    return left < 0 ? 0 : static_cast<int>(left);
}

// True only when poll reports the socket ready within timeout_ms; a timeout and a poll error both
// give false.
bool wait_socket(curl_socket_t sock, short events, int timeout_ms)
{
    pollfd pfd{sock, events, 0};
    return poll(&pfd, 1, timeout_ms) > 0;
}

// Stores why as the connection's error text and returns false, so callers can write return
// fail(...).
bool fail(ws_conn *c, const std::string &why)
{
    c->err = why;
    return false;
}

// Sends every byte before the deadline. Caller holds c->io.
bool send_all(ws_conn *c, const char *data, size_t len, int64_t deadline)
{
    // curl_easy_send may take only part of the buffer, so the loop advances by n. CURLE_AGAIN
    // means the socket cannot take more now, so it waits for POLLOUT with the time left.
    while (len) {
        size_t n = 0;
        CURLcode rc = curl_easy_send(c->curl, data, len, &n);
        if (rc == CURLE_AGAIN) {
            int left = ms_left(deadline);
            if (!left || !wait_socket(c->sock, POLLOUT, left))
                return fail(c, "send timed out");
            continue;
        }
        if (rc != CURLE_OK)
            return fail(c, curl_easy_strerror(rc));
        data += n;
        len -= n;
    }
    return true;
}

// PULL_DATA: at least one byte was fed to the reader; PULL_AGAIN: nothing was waiting; PULL_EOF:
// the peer ended the stream before any byte; PULL_ERROR: libcurl failed.
enum pull_result { PULL_DATA, PULL_AGAIN, PULL_EOF, PULL_ERROR };

// Reads everything the connection holds now into the frame reader, so that no
// decrypted bytes stay hidden in the TLS layer where poll cannot see them.
pull_result pull(ws_conn *c)
{
    char buf[16384];
    bool got = false;
    for (;;) {
        size_t n = 0;
        CURLcode rc = curl_easy_recv(c->curl, buf, sizeof buf, &n);
        // CURLE_AGAIN ends the drain; bytes read before it still count as data.
        if (rc == CURLE_AGAIN)
            return got ? PULL_DATA : PULL_AGAIN;
        if (rc != CURLE_OK) {
            c->err = curl_easy_strerror(rc);
            return PULL_ERROR;
        }
        // A zero-byte read is the end of the stream. If bytes came first they are reported as data
        // so the caller decodes them, and the end is seen on the next pull.
        if (n == 0) {
            c->err = "connection closed by peer";
            return got ? PULL_DATA : PULL_EOF;
        }
        ws_reader_feed(&c->reader, buf, n);
        got = true;
    }
}

// A client always masks, each frame with fresh random key bytes; the frame is encoded whole,
// always final, and written under one send_timeout_ms deadline. Caller holds c->io.
bool send_frame(ws_conn *c, uint8_t opcode, const void *payload, size_t len)
{
    uint8_t mask[4];
    if (RAND_bytes(mask, sizeof mask) != 1)    // masks must not be predictable (RFC 6455 10.3)
        return fail(c, "no random bytes for the mask");
    std::string frame;
    ws_frame_encode(frame, opcode, true, payload, len, mask);
    int64_t deadline = mono_ms() + send_timeout_ms;
    return send_all(c, frame.data(), frame.size(), deadline);
}

struct parsed_url {
    bool tls = false;
    std::string authority;      // host[:port], credentials removed
    std::string target;         // path and query, at least "/"
};

// Blanks and control characters are refused first because the target and authority are pasted
// straight into the request text; only the ws and wss schemes pass.
bool parse_ws_url(const char *url, parsed_url *out, std::string *why)
{
    for (const char *p = url; *p; p++) {
        unsigned char ch = static_cast<unsigned char>(*p);
        if (ch <= 0x20 || ch == 0x7f) {    // would break the request line or add a header
            *why = "URL holds a blank or control character";
            return false;
        }
    }
    const url_parts u = url_split(url);
    if (url_scheme_is(u, "wss")) {
        out->tls = true;
    } else if (!url_scheme_is(u, "ws")) {
        *why = "not a ws:// or wss:// URL";
        return false;
    }
    // The authority is the front of address, found by cutting the path's length off its end.
    std::string authority = u.address.substr(0, u.address.size() - u.path.size());
    if (authority.empty()) {
        *why = "URL without a host";
        return false;
    }
    // The fragment is never sent, and a target that is empty or does not start with '/' gets one:
    // an empty path becomes "/" and "?q=1" becomes "/?q=1".
    std::string target = u.path.substr(0, u.path.find('#'));
    if (target.empty() || target[0] != '/')
        target.insert(0, "/");
    out->authority = authority;
    out->target = target;
    return true;
}

// The value of one header in a response head, or nullptr.
bool header_value(const std::string &head, const char *name, std::string *value)
{
    // The search starts after the first CRLF, so the status line is never matched. A line matches
    // only if ':' follows the name at once, compared without case, so "Upgrade-X:" does not match
    // "Upgrade". The first match wins, and its value is trimmed of spaces and tabs.
    size_t pos = head.find("\r\n");
    size_t name_len = strlen(name);
    // pos + 2 < size stops at a trailing CRLF that has nothing after it.
    while (pos != std::string::npos && pos + 2 < head.size()) {
        size_t start = pos + 2;
        size_t end = head.find("\r\n", start);
        if (end == std::string::npos)
            end = head.size();
        if (end - start > name_len && head[start + name_len] == ':' &&
            strncasecmp(head.c_str() + start, name, name_len) == 0) {
            size_t v = start + name_len + 1;
            while (v < end && (head[v] == ' ' || head[v] == '\t'))
                v++;
            size_t e = end;
            while (e > v && (head[e - 1] == ' ' || head[e - 1] == '\t'))
                e--;
            *value = head.substr(v, e - v);
            return true;
        }
        pos = end;
    }
    return false;
}

// Each comma-separated entry is stripped of leading spaces and commas and of trailing spaces, then
// compared without case. "keep-alive, Upgrade" with "upgrade": the first entry is 10 long and
// fails, the scan skips ", " to "Upgrade", whose 7 letters match.
bool has_token(const std::string &list, const char *token)
{
    size_t len = strlen(token), i = 0;
    while (i < list.size()) {
        while (i < list.size() && (list[i] == ' ' || list[i] == ','))
            i++;
        size_t end = list.find(',', i);
        if (end == std::string::npos)
            end = list.size();
        size_t e = end;
        while (e > i && list[e - 1] == ' ')
            e--;
        if (e - i == len && strncasecmp(list.c_str() + i, token, len) == 0)
            return true;
        i = end;
    }
    return false;
}

// The key is kept so the server's accept value can be checked against it. Sending the request and
// reading the reply share one handshake_timeout_s deadline.
bool handshake(ws_conn *c, const parsed_url &u, const ws_connect_opts &o)
{
    std::string key = ws_new_key();
    if (key.empty())
        return fail(c, "no random bytes for the key");
    std::string req = "GET " + u.target + " HTTP/1.1\r\nHost: " + u.authority +
                      "\r\nUpgrade: websocket\r\nConnection: Upgrade\r\nSec-WebSocket-Key: " + key +
                      "\r\nSec-WebSocket-Version: 13\r\nUser-Agent: " + o.user_agent + "\r\n\r\n";
    int64_t deadline = mono_ms() + o.handshake_timeout_s * 1000LL;
    if (!send_all(c, req.data(), req.size(), deadline))
        return false;
    for (;;) {
        size_t head_len = 0;
        // Decodes from the reader's raw buffer; while the head is incomplete it pulls again and
        // waits for POLLIN only when a pull found nothing.
        ws_decode_result d = ws_handshake_reply(c->reader.in, key, &head_len, &c->err);
        if (d != WS_DECODE_NEED_MORE) {
            c->reader.in.erase(0, head_len);   // frames may follow the head at once
            return d == WS_DECODE_OK;
        }
        pull_result r = pull(c);
        if (r == PULL_ERROR || r == PULL_EOF)
            return false;
        // After PULL_DATA the loop decodes again at once without waiting.
        if (r == PULL_AGAIN) {
            int left = ms_left(deadline);
            if (!left || !wait_socket(c->sock, POLLIN, left))
                return fail(c, "handshake timed out");
        }
    }
}

// With CONNECT_ONLY libcurl stops after the TCP connect and, for https, the TLS handshake, sending
// no HTTP request. The http(s) URL only gives it the host, the port and whether to use TLS.
bool open_transport(ws_conn *c, const parsed_url &u, const ws_connect_opts &o)
{
    char errbuf[CURL_ERROR_SIZE] = "";
    c->curl = curl_easy_init();
    if (!c->curl)
        return fail(c, "curl_easy_init failed");
    std::string http_url = (u.tls ? "https://" : "http://") + u.authority + "/";
    curl_easy_setopt(c->curl, CURLOPT_URL, http_url.c_str());
    curl_easy_setopt(c->curl, CURLOPT_CONNECT_ONLY, 1L);
    curl_easy_setopt(c->curl, CURLOPT_CONNECTTIMEOUT, o.connect_timeout_s);
    // Stops libcurl from using signals for its timeouts, which matters when it runs outside the
    // main thread.
    curl_easy_setopt(c->curl, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(c->curl, CURLOPT_TCP_KEEPALIVE, 1L);
    curl_easy_setopt(c->curl, CURLOPT_ERRORBUFFER, errbuf);
    CURLcode rc = curl_easy_perform(c->curl);
    // errbuf is a local array, so libcurl must stop pointing at it before this function returns.
    curl_easy_setopt(c->curl, CURLOPT_ERRORBUFFER, nullptr);
    if (rc != CURLE_OK)
        return fail(c, errbuf[0] ? errbuf : curl_easy_strerror(rc));
    // The raw socket is needed for poll, since curl_easy_send and curl_easy_recv never wait.
    if (curl_easy_getinfo(c->curl, CURLINFO_ACTIVESOCKET, &c->sock) != CURLE_OK || c->sock == CURL_SOCKET_BAD)
        return fail(c, "no socket after connect");
    return true;
}

// Hands out the next chunk of the current message. Caller holds c->io.
void deliver(ws_conn *c, void *buf, size_t buflen, size_t *nread, const ws_frame_meta **meta)
{
    // Copies at most buflen bytes from cur_off and records the offset and the bytes still left. A
    // 100-byte message read with a 40-byte buffer gives chunks at offsets 0, 40 and 80 with 60, 20
    // and 0 left, and have_cur turns false only after the third.
    size_t left = c->cur.payload.size() - c->cur_off;
    size_t n = left < buflen ? left : buflen;
    if (n)
        memcpy(buf, c->cur.payload.data() + c->cur_off, n);
    unsigned flags = 0;
    switch (c->cur.opcode) {
    case WS_OP_TEXT: flags = WS_TEXT; break;
    case WS_OP_BINARY: flags = WS_BINARY; break;
    case WS_OP_CLOSE: flags = WS_CLOSE; break;
    case WS_OP_PING: flags = WS_PING; break;
    // ws_reader_next yields text, binary or control opcodes, so pong is the only one left here.
    default: flags = WS_PONG; break;
    }
    c->meta = ws_frame_meta{0, flags, c->cur_off, left - n, n};
    c->cur_off += n;
    c->have_cur = c->cur_off < c->cur.payload.size();
    *nread = n;
    *meta = &c->meta;
}

// Answers what the protocol says must be answered. Caller holds c->io.
void answer_control(ws_conn *c)
{
    // The pong carries the ping's whole payload back.
    if (c->cur.opcode == WS_OP_PING) {
        send_frame(c, WS_OP_PONG, c->cur.payload.data(), c->cur.payload.size());
    } else if (c->cur.opcode == WS_OP_CLOSE) {
        if (!c->close_sent)    // echo the status code, as RFC 6455 5.5.1 asks
            send_frame(c, WS_OP_CLOSE, c->cur.payload.data(), c->cur.payload.size() >= 2 ? 2 : 0);
        // From here ws_send refuses frames, and ws_recv returns WS_CLOSED once this close message
        // has been handed out.
        c->close_sent = true;
        c->closed = true;
        c->err = "connection closed by peer";
    }
}
}  // namespace

// head_len covers the head and its blank line, so the caller can drop exactly that much. The head
// string keeps the last CRLF, so header_value sees an end on every line.
ws_decode_result ws_handshake_reply(const std::string &in, const std::string &key, size_t *head_len,
                                    std::string *why)
{
    *head_len = 0;
    size_t end = in.find("\r\n\r\n");
    if (end == std::string::npos) {
        if (in.size() <= handshake_max_bytes)
            return WS_DECODE_NEED_MORE;
        *why = "handshake response too long";
        return WS_DECODE_ERROR;
    }
    *head_len = end + 4;
    const std::string head = in.substr(0, end + 2);
    auto refuse = [why](const std::string &text) {
        *why = text;
        return WS_DECODE_ERROR;
    };
    int major = 0, minor = 0, status = 0;
    // Anything that is not an HTTP status line with 101 is refused; if the line cannot be read the
    // message shows status 0.
    if (sscanf(head.c_str(), "HTTP/%d.%d %d", &major, &minor, &status) != 3 || status != 101)
        return refuse("server refused the upgrade (HTTP status " + std::to_string(status) + ")");
    std::string upgrade, connection, accept, ext;
    if (!header_value(head, "Upgrade", &upgrade) || strcasecmp(upgrade.c_str(), "websocket") != 0)
        return refuse("handshake without Upgrade: websocket");
    if (!header_value(head, "Connection", &connection) || !has_token(connection, "upgrade"))
        return refuse("handshake without Connection: Upgrade");
    // The accept value must equal ws_accept_key of the key this client sent.
    if (!header_value(head, "Sec-WebSocket-Accept", &accept) || accept != ws_accept_key(key.c_str()))
        return refuse("handshake with a wrong Sec-WebSocket-Accept");
    // The request offers no extension, so any non-empty extension header is refused.
    if (header_value(head, "Sec-WebSocket-Extensions", &ext) && !ext.empty())
        return refuse("server chose an extension that was not offered");
    return WS_DECODE_OK;
}

// A null opts means default options. The connection is made first so every step can write its
// reason into c->err. On failure that text is copied, cut to err_size, before the connection is
// freed. On success the caller owns the connection and frees it with ws_conn_free.
ws_conn *ws_connect(const char *url, const ws_connect_opts *opts, char *err, size_t err_size)
{
    ws_connect_opts defaults;
    const ws_connect_opts &o = opts ? *opts : defaults;
    auto *c = new ws_conn;
    c->reader.max_message_bytes = o.max_message_bytes;
    parsed_url u;
    // The steps run in order and stop at the first failure; a null url fails with an empty error
    // text.
    bool ok = url && parse_ws_url(url, &u, &c->err) && open_transport(c, u, o) && handshake(c, u, o);
    if (!ok) {
        if (err && err_size)
            snprintf(err, err_size, "%s", c->err.c_str());
        ws_conn_free(c);
        return nullptr;
    }
    return c;
}

// Accepts null; curl_easy_cleanup also closes the connection libcurl opened.
void ws_conn_free(ws_conn *c)
{
    if (!c)
        return;
    if (c->curl)
        curl_easy_cleanup(c->curl);
    delete c;
}

// Never waits. The rest of a half-delivered message comes first, then one message is decoded from
// buffered bytes, and only if none is whole is the socket drained once. WS_AGAIN tells the caller
// to wait with ws_wait_readable and call again.
ws_result ws_recv(ws_conn *c, void *buf, size_t buflen, size_t *nread, const ws_frame_meta **meta)
{
    std::lock_guard<std::mutex> guard(c->io);
    *nread = 0;
    *meta = nullptr;
    if (c->have_cur) {
        deliver(c, buf, buflen, nread, meta);
        return WS_OK;
    }
    // Checked after the leftover chunk, so a message already being handed out is finished even
    // after the connection closed.
    if (c->closed)
        return WS_CLOSED;
    const char *why = nullptr;
    ws_decode_result res = ws_reader_next(&c->reader, &c->cur, &why);
    if (res == WS_DECODE_NEED_MORE) {
        pull_result p = pull(c);
        if (p == PULL_ERROR || p == PULL_EOF) {
            c->closed = true;
            return p == PULL_EOF ? WS_CLOSED : WS_ERROR;
        }
        // After PULL_AGAIN nothing new arrived, so the reader is not tried again.
        res = p == PULL_DATA ? ws_reader_next(&c->reader, &c->cur, &why) : WS_DECODE_NEED_MORE;
    }
    if (res == WS_DECODE_NEED_MORE)
        return WS_AGAIN;
    if (res == WS_DECODE_ERROR) {
        c->err = std::string("protocol error: ") + why;
        send_frame(c, WS_OP_CLOSE, "\x03\xea", 2);   // 1002: protocol error
        // Both flags are set, so later receives return WS_CLOSED and sends are refused.
        c->close_sent = c->closed = true;
        return WS_ERROR;
    }
    // cur was just filled by ws_reader_next; its delivery starts at offset zero.
    c->cur_off = 0;
    // Replies go out before the caller sees the frame, so a ping is answered even if the caller
    // ignores it.
    answer_control(c);
    deliver(c, buf, buflen, nread, meta);
    return WS_OK;
}

// The first flag found in the order text, binary, close, ping, pong picks the opcode. With no such
// flag, WS_ERROR returns before the lock is taken, leaving *sent and the error text unchanged.
ws_result ws_send(ws_conn *c, const void *buf, size_t len, size_t *sent, unsigned flags)
{
    uint8_t opcode;
    if (flags & WS_TEXT) opcode = WS_OP_TEXT;
    else if (flags & WS_BINARY) opcode = WS_OP_BINARY;
    else if (flags & WS_CLOSE) opcode = WS_OP_CLOSE;
    else if (flags & WS_PING) opcode = WS_OP_PING;
    else if (flags & WS_PONG) opcode = WS_OP_PONG;
    else return WS_ERROR;
    std::lock_guard<std::mutex> guard(c->io);
    *sent = 0;
    if (c->close_sent) {
        c->err = "connection is closing";
        return WS_ERROR;
    }
    // Opcodes with bit 0x8 are control frames, whose payload is limited to ws_control_max_bytes.
    if ((opcode & 0x8) && len > ws_control_max_bytes) {
        c->err = "control frame payload over 125 bytes";
        return WS_ERROR;
    }
    // The whole payload goes out as one final frame; nothing is fragmented on send.
    if (!send_frame(c, opcode, buf, len))
        return WS_ERROR;
    // Only a close that was fully sent marks the connection as closing.
    if (opcode == WS_OP_CLOSE)
        c->close_sent = true;
    *sent = len;
    return WS_OK;
}

// Data already in the reader or a half-delivered message would not wake poll, so these are checked
// under the lock first. The poll itself runs unlocked so that senders are not held up.
bool ws_wait_readable(ws_conn *c, int timeout_ms)
{
    {
        std::lock_guard<std::mutex> guard(c->io);
        // ws_reader_has_frame also answers true for a bad header, so the next ws_recv reports the
        // error.
        if (c->have_cur || c->closed || ws_reader_has_frame(&c->reader))
            return true;
    }
    return wait_socket(c->sock, POLLIN, timeout_ms);
}

std::string ws_last_error(ws_conn *c)
{
    std::lock_guard<std::mutex> guard(c->io);   // another thread's failed call may be writing it
    return c->err;
}

// Gathers the chunks of one message into payload, 64 KiB at a time, until bytesleft is 0. After
// the first chunk the rest come from have_cur, so the loop never stops halfway with WS_AGAIN.
// Results other than WS_OK are passed through.
ws_result ws_recv_message(ws_conn *c, std::string *payload, unsigned *flags)
{
    char buf[65536];
    payload->clear();
    for (;;) {
        size_t n = 0;
        const ws_frame_meta *meta = nullptr;
        ws_result r = ws_recv(c, buf, sizeof buf, &n, &meta);
        if (r != WS_OK)
            return r;
        payload->append(buf, n);
        *flags = meta->flags;
        if (!meta->bytesleft)
            return WS_OK;
    }
}
