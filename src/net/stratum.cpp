// Stratum transport: newline-terminated JSON lines over TCP, or over TLS for
// "stratum+tcps://" URLs. libcurl makes the TCP connection in connect-only
// mode (its connect time-out, proxy tunnel and socket options serve us) and
// hands over the socket, which libcurl leaves non-blocking; OpenSSL runs on it.
//
// Locking: socket_lock guards the libcurl handle, the TLS objects, every send
// and every single read, so a share sent by the work I/O thread never meets a
// read on the same TLS object or a connection being freed. Waits for data run
// without the lock. Only the context's own thread receives and closes.
#include "handles.h"
#include "network_ops.h"
#include "stratum.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <curl/curl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <poll.h>
#include <sys/socket.h>

#include "dns.h"
#include "log.h"
#include "options.h"
#include "timing.h"
#include "url.h"
#include "work.h"
#include "workio.h"

stratum_ctx stratum;
static stratum_ctx fee_side_instance(DEVFEE);

stratum_ctx *stratum_of_side(int side)
{
    return side == DEVFEE ? &fee_side_instance : &stratum;
}

void curl_easy_deleter::operator()(CURL *c) const { curl_easy_cleanup(c); }
void ssl_deleter::operator()(ssl_st *s) const { SSL_free(s); }
void ssl_ctx_deleter::operator()(ssl_ctx_st *c) const { SSL_CTX_free(c); }

namespace {
std::atomic<uint64_t> session_count{0};   // connection numbers, unique across contexts

constexpr long connect_timeout_s = 30;
constexpr size_t recv_chunk_bytes = 2044;
constexpr int first_read_wait_ms = 60000;
constexpr int64_t recv_budget_ms = 60000;   // data without a newline for this long is returned as a line
constexpr int tls_write_wait_ms = 5000;
constexpr int tls_handshake_timeout_s = 10;   // never longer than --timeout

const char *ctx_name(const stratum_ctx *ctx)
{
    return ctx->name[0] ? ctx->name : "unknown";
}

// The earlier of a step's own deadline and the context's.
int64_t bounded(const stratum_ctx *ctx, int64_t deadline)
{
    return ctx->deadline_ms && ctx->deadline_ms < deadline ? ctx->deadline_ms : deadline;
}

int ms_until(int64_t deadline)
{
    return static_cast<int>(std::clamp<int64_t>(deadline - mono_ms(), 0, INT32_MAX));
}

bool wait_socket(int fd, short events, int timeout_ms)
{
    pollfd p{fd, events, 0};
    int64_t deadline = mono_ms() + timeout_ms;
    for (;;) {
        int r = poll(&p, 1, timeout_ms);
        if (r >= 0)
            return r > 0;
        if (errno != EINTR)
            return false;
        timeout_ms = static_cast<int>(std::max<int64_t>(0, deadline - mono_ms()));
    }
}

// Caller holds socket_lock. The TLS session goes before the socket under it.
// The connection's number goes with it. Returns the submits it left
// unanswered, for note_unanswered once the lock is released.
uint32_t drop_transport_locked(stratum_ctx *ctx)
{
    if (ctx->ssl)
        SSL_shutdown(ctx->ssl.get());
    ctx->ssl.reset();
    ctx->ssl_ctx.reset();
    ctx->curl.reset();
    ctx->sock = -1;
    ctx->recv_buffer.clear();
    ctx->recv_discarding = false;
    ctx->session.store(++session_count);
    uint32_t unanswered = ctx->submits_pending;
    ctx->submits_pending = 0;
    return unanswered;
}

// Shares the pool never answered died with their connection: one line per
// closed connection, and counted on the connection's side.
void note_unanswered(stratum_ctx *ctx, uint32_t n)
{
    if (n == 0)
        return;
    log_message(LOG_WARNING, "[%s] %u share%s sent got no answer before the connection closed", ctx_name(ctx), n,
                n == 1 ? "" : "s");
}

// A new connection on the context: a new number, nothing sent on it yet.
void start_session_locked(stratum_ctx *ctx, int fd)
{
    ctx->sock = fd;
    ctx->session.store(++session_count);
    ctx->submits_pending = 0;
}

curl_socket_t open_socket_cb(void *data, curlsocktype, struct curl_sockaddr *address)
{
    int fd = socket(address->family, address->socktype | SOCK_CLOEXEC, address->protocol);
    *static_cast<int *>(data) = fd;
    return fd < 0 ? CURL_SOCKET_BAD : fd;
}

int keepalive_sockopt_cb(void *, curl_socket_t fd, curlsocktype)
{
    const int opts[][2] = {{SOL_SOCKET, SO_KEEPALIVE}, {IPPROTO_TCP, TCP_KEEPCNT}, {IPPROTO_TCP, TCP_KEEPIDLE},
                           {IPPROTO_TCP, TCP_KEEPINTVL}};
    const int values[] = {1, 3, 50, 50};
    for (int i = 0; i < 4; i++)
        if (setsockopt(fd, opts[i][0], opts[i][1], &values[i], sizeof values[i]) != 0)
            return CURL_SOCKOPT_ERROR;
    return CURL_SOCKOPT_OK;
}


// The host's address from our own resolver as libcurl's only resolve entry.
std::unique_ptr<curl_slist, slist_deleter> resolve_entry(const char *url)
{
    std::string host;
    int port = 0;
    if (!stratum_url_host_port(url, &host, &port))
        return nullptr;
    std::string ip = resolve_with_custom_dns(host.c_str());
    if (ip.empty())
        return nullptr;
    char entry[512];
    snprintf(entry, sizeof entry, "%s:%d:%s", host.c_str(), port, ip.c_str());
    return std::unique_ptr<curl_slist, slist_deleter>(curl_slist_append(nullptr, entry));
}

// Connects ctx->curl; the socket descriptor, or -1 (logged).
int curl_connect(stratum_ctx *ctx, const char *url)
{
    CURL *c = ctx->curl.get();
    std::string host;
    int port = 0;
    if (stratum_url_host_port(url, &host, &port) && dns_name_never_resolves(host.c_str())) {
        // Not even libcurl's own resolver may be asked about a placeholder host.
        log_message(LOG_ERR, "Stratum connection failed: %s is not a configured host", host.c_str());
        return -1;
    }
    auto resolve = resolve_entry(url);
    int opened = -1;
    ctx->curl_error[0] = '\0';
    if (resolve)
        curl_easy_setopt(c, CURLOPT_RESOLVE, resolve.get());
    curl_easy_setopt(c, CURLOPT_URL, ctx->curl_url.c_str());
    curl_easy_setopt(c, CURLOPT_FRESH_CONNECT, 1L);
    // At least 1 ms: 0 would mean libcurl's own default.
    long connect_ms = std::max(1, ms_until(bounded(ctx, mono_ms() + connect_timeout_s * 1000)));
    curl_easy_setopt(c, CURLOPT_CONNECTTIMEOUT_MS, connect_ms);
    curl_easy_setopt(c, CURLOPT_ERRORBUFFER, ctx->curl_error);
    curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(c, CURLOPT_TCP_NODELAY, 1L);
    curl_easy_setopt(c, CURLOPT_HTTPPROXYTUNNEL, 1L);
    curl_easy_setopt(c, CURLOPT_SOCKOPTFUNCTION, keepalive_sockopt_cb);
    curl_easy_setopt(c, CURLOPT_OPENSOCKETFUNCTION, open_socket_cb);
    curl_easy_setopt(c, CURLOPT_OPENSOCKETDATA, &opened);
    curl_easy_setopt(c, CURLOPT_CONNECT_ONLY, 1L);
    CURLcode rc = curl_easy_perform(c);
    curl_socket_t active = CURL_SOCKET_BAD;
    if (rc == CURLE_OK)
        curl_easy_getinfo(c, CURLINFO_ACTIVESOCKET, &active);
    curl_easy_setopt(c, CURLOPT_RESOLVE, nullptr);
    if (rc != CURLE_OK || active == CURL_SOCKET_BAD) {
        log_message(LOG_ERR, "Stratum connection failed: %s", ctx->curl_error[0] ? ctx->curl_error : curl_easy_strerror(rc));
        return -1;
    }
    return static_cast<int>(active);
}

// SSL_connect on the non-blocking socket. A pool that takes the connection
// and never answers fails within seconds, as a refused connect does, so the
// caller's retry and fail-over go on: bounded by our own limit, --timeout and
// the context's deadline, whichever comes first.
bool tls_handshake(const stratum_ctx *ctx, SSL *ssl, int fd)
{
    const int limit_s = std::min(tls_handshake_timeout_s, std::max(opt_timeout, 1));
    int64_t deadline = bounded(ctx, mono_ms() + limit_s * 1000LL);
    for (;;) {
        ERR_clear_error();
        int r = SSL_connect(ssl);
        if (r == 1)
            return true;
        int err = SSL_get_error(ssl, r);
        int64_t left = deadline - mono_ms();
        bool want = err == SSL_ERROR_WANT_READ || err == SSL_ERROR_WANT_WRITE;
        if (want && left > 0) {
            wait_socket(fd, err == SSL_ERROR_WANT_READ ? POLLIN : POLLOUT, static_cast<int>(left));
            continue;
        }
        if (want && ctx->deadline_ms && deadline == ctx->deadline_ms) {
            log_message(LOG_ERR, "[%s] OpenSSL SSL_connect failed: no handshake in the time allowed", ctx_name(ctx));
        } else if (want) {
            log_message(LOG_ERR, "OpenSSL SSL_connect failed: no handshake within %d seconds", limit_s);
        } else {
            unsigned long e = ERR_get_error();
            log_message(LOG_ERR, "OpenSSL SSL_connect failed: %s", e ? ERR_error_string(e, nullptr) : "connection closed");
        }
        return false;
    }
}

// Pools are not verified against a CA (they commonly use self-signed
// certificates); the fingerprint in the log lets an operator pin one by eye.
void log_peer_fingerprint(stratum_ctx *ctx, SSL *ssl)
{
    X509 *cert = SSL_get1_peer_certificate(ssl);
    if (!cert) {
        log_message(LOG_WARNING, "[%s] Pool presented no TLS certificate", ctx_name(ctx));
        return;
    }
    unsigned char md[EVP_MAX_MD_SIZE];
    unsigned int n = 0;
    char text[3 * EVP_MAX_MD_SIZE + 1] = "";
    if (X509_digest(cert, EVP_sha256(), md, &n) == 1)
        for (unsigned i = 0; i < n; i++)
            snprintf(text + 3 * i, 4, i + 1 < n ? "%02X:" : "%02X", md[i]);
    X509_free(cert);
    log_message(LOG_INFO, "[%s] Pool certificate SHA-256 fingerprint: %s", ctx_name(ctx), text);
}

bool start_tls(stratum_ctx *ctx, int fd)
{
    OPENSSL_init_ssl(OPENSSL_INIT_LOAD_SSL_STRINGS | OPENSSL_INIT_LOAD_CRYPTO_STRINGS, nullptr);
    OPENSSL_init_ssl(0, nullptr);
    std::unique_ptr<ssl_ctx_st, ssl_ctx_deleter> sctx(SSL_CTX_new(TLS_client_method()));
    if (!sctx) {
        log_message(LOG_ERR, "OpenSSL SSL_CTX_new failed");
        return false;
    }
    std::unique_ptr<ssl_st, ssl_deleter> ssl(SSL_new(sctx.get()));
    if (!ssl) {
        log_message(LOG_ERR, "OpenSSL SSL_new failed");
        return false;
    }
    SSL_set_fd(ssl.get(), fd);
    if (!tls_handshake(ctx, ssl.get(), fd))
        return false;
    log_peer_fingerprint(ctx, ssl.get());
    std::lock_guard<std::mutex> g(ctx->socket_lock);
    ctx->ssl = std::move(ssl);
    ctx->ssl_ctx = std::move(sctx);
    start_session_locked(ctx, fd);
    return true;
}

void log_connected(stratum_ctx *ctx, const char *url, bool tls)
{
    bool hide_url = net_ops->hides_devfee_url && strcmp(ctx->name, "DevFee") == 0;
    if (hide_url)
        log_message(LOG_INFO, tls ? "[%s] Successfully established TLS connection to stratum"
                                  : "[%s] Successfully established non-TLS connection to DevFee Stratum",
                    ctx->name);
    else
        log_message(LOG_INFO, tls ? "[%s] Successfully established TLS connection to stratum server: %s"
                                  : "[%s] Successfully established non-TLS connection to stratum server: %s",
                    ctx_name(ctx), url);
}
}  // namespace

// Only a named or IPv4 host without credentials is given: our own resolver
// and libcurl's resolve entry take no other form.
bool stratum_url_host_port(const char *url, std::string *host, int *port)
{
    url_parts u = url_split(url);
    if (!u.has_scheme || (u.scheme != "stratum+tcps" && u.scheme != "stratum+tcp") || u.has_credentials ||
        u.bracketed || !u.has_port || u.host.empty() || u.host.size() > 255)
        return false;
    char *end = nullptr;
    long p = strtol(u.port.c_str(), &end, 10);
    if (end == u.port.c_str() || p <= 0 || p > 65535)
        return false;
    *host = u.host;
    *port = static_cast<int>(p);
    return true;
}

void stratum_set_url(stratum_ctx *ctx, const char *url)
{
    std::lock_guard<std::mutex> g(ctx->url_lock);
    if (ctx->url != url)
        ctx->url = url;
}

std::string stratum_get_url(stratum_ctx *ctx)
{
    std::lock_guard<std::mutex> g(ctx->url_lock);
    return ctx->url;
}

bool stratum_open_connection(stratum_ctx *ctx, const char *url_arg)
{
    std::string url = url_arg;   // url_arg may be ctx->url itself
    const url_parts parts = url_split(url);
    uint32_t unanswered;
    {
        std::lock_guard<std::mutex> g(ctx->socket_lock);
        unanswered = drop_transport_locked(ctx);
        if (parts.has_scheme)
            ctx->curl.reset(curl_easy_init());
    }
    note_unanswered(ctx, unanswered);
    if (!parts.has_scheme) {
        log_message(LOG_ERR, "Stratum connection failed: not a URL: %s", url.c_str());
        return false;
    }
    if (!ctx->curl) {
        log_message(LOG_ERR, "CURL initialization failed");
        return false;
    }
    stratum_set_url(ctx, url.c_str());
    ctx->curl_url = std::string("http://") + url_after_scheme(url.c_str());
    bool tls = parts.scheme == "stratum+tcps";

    int fd = curl_connect(ctx, url.c_str());
    if (fd < 0) {
        std::lock_guard<std::mutex> g(ctx->socket_lock);
        (void)drop_transport_locked(ctx);   // nothing was sent on it
        return false;
    }
    if (tls) {
        if (!start_tls(ctx, fd))
            return false;   // curl keeps the socket; the caller closes
    } else {
        std::lock_guard<std::mutex> g(ctx->socket_lock);
        start_session_locked(ctx, fd);
    }
    log_connected(ctx, url.c_str(), tls);
    return true;
}

bool stratum_connected(stratum_ctx *ctx)
{
    std::lock_guard<std::mutex> g(ctx->socket_lock);
    return ctx->curl && ctx->sock >= 0;
}

void stratum_drop_transport(stratum_ctx *ctx)
{
    uint32_t unanswered;
    {
        std::lock_guard<std::mutex> g(ctx->socket_lock);
        unanswered = drop_transport_locked(ctx);
    }
    note_unanswered(ctx, unanswered);
}

void stratum_close_connection(stratum_ctx *ctx)
{
    stratum_drop_transport(ctx);
    stratum_clear_session(ctx);
}

// ---- send ----

namespace {
// Every byte or failure at once: a socket that cannot take the line now is
// treated as broken. *sent: the bytes that went out.
bool send_plain_locked(int fd, const std::string &line, size_t *sent)
{
    size_t &off = *sent;
    off = 0;
    while (off < line.size()) {
        if (!wait_socket(fd, POLLOUT, 0))
            return false;
        ssize_t n = send(fd, line.data() + off, line.size() - off, MSG_NOSIGNAL);
        if (n < 0) {
            if (errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR)
                return false;
            n = 0;
        }
        off += static_cast<size_t>(n);
    }
    return true;
}

// The whole line in one record stream; SSL_write reports all of it or nothing.
bool send_tls_locked(SSL *ssl, int fd, const std::string &line)
{
    int64_t deadline = mono_ms() + tls_write_wait_ms;
    for (;;) {
        ERR_clear_error();
        int r = SSL_write(ssl, line.data(), static_cast<int>(line.size()));
        if (r > 0)
            return static_cast<size_t>(r) == line.size();
        int err = SSL_get_error(ssl, r);
        int64_t left = deadline - mono_ms();
        if ((err != SSL_ERROR_WANT_WRITE && err != SSL_ERROR_WANT_READ) || left <= 0)
            return false;
        wait_socket(fd, err == SSL_ERROR_WANT_READ ? POLLIN : POLLOUT, static_cast<int>(left));
    }
}
}  // namespace

bool stratum_send_line_masked(stratum_ctx *ctx, const char *line, const char *dump_text)
{
    if (opt_protocol)
        log_message(LOG_DEBUG, "[%s] > %s", ctx_name(ctx), dump_text);
    std::string out = line;
    if (out.empty() || out.back() != '\n')
        out += '\n';
    std::lock_guard<std::mutex> g(ctx->socket_lock);
    if (!ctx->curl || ctx->sock < 0)
        return false;
    size_t sent = 0;
    return ctx->ssl ? send_tls_locked(ctx->ssl.get(), ctx->sock, out) : send_plain_locked(ctx->sock, out, &sent);
}

stratum_submit stratum_send_submit(stratum_ctx *ctx, uint64_t session, const std::string &line)
{
    if (opt_protocol)
        log_message(LOG_DEBUG, "[%s] > %s", ctx_name(ctx), line.c_str());
    std::string out = line + '\n';
    uint32_t unanswered = 0;
    {
        std::lock_guard<std::mutex> g(ctx->socket_lock);
        if (!ctx->curl || ctx->sock < 0 || ctx->session.load() != session)
            return stratum_submit::gone;
        size_t sent = 0;
        bool ok = ctx->ssl ? send_tls_locked(ctx->ssl.get(), ctx->sock, out)
                           : send_plain_locked(ctx->sock, out, &sent);
        if (ok) {
            ctx->submits_pending++;
            return stratum_submit::sent;
        }
        // A cut line, or a TLS write that must be repeated with the same
        // bytes, leaves a stream no other line can follow.
        if (ctx->ssl || sent > 0)
            unanswered = drop_transport_locked(ctx);
    }
    note_unanswered(ctx, unanswered);
    return stratum_submit::failed;
}

bool stratum_take_submit_reply(stratum_ctx *ctx)
{
    std::lock_guard<std::mutex> g(ctx->socket_lock);
    if (ctx->submits_pending == 0)
        return false;
    ctx->submits_pending--;
    return true;
}

bool stratum_send_line(stratum_ctx *ctx, const char *line)
{
    return stratum_send_line_masked(ctx, line, line);
}

// ---- receive ----

namespace {
// The receive buffer is read and filled by the context's own thread and
// emptied by whichever thread drops the transport (the work I/O thread after
// a submit broke the connection): every use of it is under socket_lock.

// Caller holds socket_lock. Empty lines carry nothing: they are dropped where
// a line would start.
bool buffer_has_line_locked(stratum_ctx *ctx)
{
    std::string &b = ctx->recv_buffer;
    b.erase(0, b.find_first_not_of('\n') == std::string::npos ? b.size() : b.find_first_not_of('\n'));
    return b.find('\n') != std::string::npos;
}

bool buffer_has_line(stratum_ctx *ctx)
{
    std::lock_guard<std::mutex> g(ctx->socket_lock);
    return buffer_has_line_locked(ctx);
}

// Caller holds socket_lock. Appends received bytes; NUL bytes are dropped (a
// line is text). A line that grows past stratum_line_max is dropped with a
// log line and the reader resumes after its newline.
void append_received_locked(stratum_ctx *ctx, const char *data, size_t n)
{
    std::string &b = ctx->recv_buffer;
    size_t line_start = b.rfind('\n');
    line_start = line_start == std::string::npos ? 0 : line_start + 1;
    for (size_t i = 0; i < n; i++) {
        char c = data[i];
        if (c == '\0')
            continue;
        if (ctx->recv_discarding) {
            ctx->recv_discarding = c != '\n';
            continue;
        }
        b.push_back(c);
        if (c == '\n') {
            line_start = b.size();
        } else if (b.size() - line_start > stratum_line_max) {
            log_message(LOG_ERR, "[%s] Pool line longer than %zu bytes dropped", ctx_name(ctx), stratum_line_max);
            b.resize(line_start);
            ctx->recv_discarding = true;
        }
    }
}

// Caller holds socket_lock. One read: bytes read, 0 when none are ready yet,
// -1 when the peer closed or the read failed.
ssize_t read_locked(stratum_ctx *ctx, char *buf, size_t cap)
{
    if (ctx->sock < 0)
        return -1;
    if (ctx->ssl) {
        ERR_clear_error();
        int r = SSL_read(ctx->ssl.get(), buf, static_cast<int>(cap));
        if (r > 0)
            return r;
        int err = SSL_get_error(ctx->ssl.get(), r);
        if (err == SSL_ERROR_WANT_READ || err == SSL_ERROR_WANT_WRITE)
            return 0;
        if (err != SSL_ERROR_ZERO_RETURN)
            log_message(LOG_ERR, "SSL_read error: %d", err);
        return -1;
    }
    ssize_t n = recv(ctx->sock, buf, cap, MSG_DONTWAIT);
    if (n > 0)
        return n;
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR))
        return 0;
    return -1;
}

// One read under socket_lock, its bytes appended to the receive buffer in the
// same hold (a drop between the two would mix connections): the result of
// read_locked; *fd: the socket it read.
ssize_t read_some(stratum_ctx *ctx, int *fd)
{
    char chunk[recv_chunk_bytes];
    std::lock_guard<std::mutex> g(ctx->socket_lock);
    *fd = ctx->sock;
    ssize_t n = read_locked(ctx, chunk, sizeof chunk);
    if (n > 0)
        append_received_locked(ctx, chunk, static_cast<size_t>(n));
    return n;
}

enum class fill { line, deadline, failed };

// Reads until a whole line is buffered or the deadline passes. The socket is
// waited on only after a read found nothing: bytes TLS has already decrypted
// never show on the socket, and records without data (session tickets) are
// read and dropped without ending the wait.
fill fill_line_by(stratum_ctx *ctx, int64_t deadline)
{
    while (!buffer_has_line(ctx)) {
        int fd = -1;
        ssize_t n = read_some(ctx, &fd);
        if (n < 0)
            return fill::failed;
        if (n > 0)
            continue;
        int left = ms_until(deadline);
        if (left <= 0)
            return fill::deadline;
        wait_socket(fd, POLLIN, left);   // the next read tells what the wake meant
    }
    return fill::line;
}

// Reads until a line is buffered or the budget is spent (then whatever
// arrived counts as the line). False when the connection failed or the
// context's deadline passed first.
bool fill_until_line(stratum_ctx *ctx)
{
    int64_t budget_end = mono_ms() + recv_budget_ms;
    fill r = fill_line_by(ctx, bounded(ctx, budget_end));
    return r == fill::line || (r == fill::deadline && mono_ms() >= budget_end);
}

bool take_line(stratum_ctx *ctx, std::string *line)
{
    bool empty;
    {
        std::lock_guard<std::mutex> g(ctx->socket_lock);
        std::string &b = ctx->recv_buffer;
        buffer_has_line_locked(ctx);
        empty = b.empty();
        size_t nl = b.find('\n');
        if (!empty && nl == std::string::npos) {
            line->swap(b);
            b.clear();
        } else if (!empty) {
            line->assign(b, 0, nl);
            b.erase(0, nl + 1);
        }
    }
    if (empty) {
        log_message(LOG_ERR, "stratum_recv_line failed to parse a newline-terminated string");
        return false;
    }
    if (opt_protocol) {
        std::string shown(line->size() + 1, '\0');
        log_sanitize(shown.data(), shown.size(), line->c_str());
        log_message(LOG_DEBUG, "[%s] < %s", ctx_name(ctx), shown.c_str());
    }
    return true;
}
}  // namespace

bool stratum_wait_readable(stratum_ctx *ctx, int timeout_ms)
{
    if (buffer_has_line(ctx))
        return true;
    timeout_ms = ms_until(bounded(ctx, mono_ms() + timeout_ms));
    int fd;
    {
        std::lock_guard<std::mutex> g(ctx->socket_lock);
        if (ctx->sock < 0)
            return false;
        // Bytes OpenSSL already decrypted never show on the socket again.
        if (ctx->ssl && SSL_pending(ctx->ssl.get()) > 0)
            return true;
        fd = ctx->sock;
    }
    return wait_socket(fd, POLLIN, timeout_ms);
}

bool stratum_recv_line(stratum_ctx *ctx, std::string *line)
{
    if (!buffer_has_line(ctx)) {
        if (!stratum_wait_readable(ctx, first_read_wait_ms)) {
            log_message(LOG_ERR, "stratum_recv_line timed out");
            return false;
        }
        if (!fill_until_line(ctx)) {
            log_message(LOG_ERR, "stratum_recv_line failed");
            return false;
        }
    }
    return take_line(ctx, line);
}

bool stratum_recv_line_within(stratum_ctx *ctx, std::string *line, int timeout_ms, bool *timed_out)
{
    *timed_out = false;
    fill r = fill_line_by(ctx, bounded(ctx, mono_ms() + timeout_ms));
    if (r == fill::deadline) {
        *timed_out = true;
        return false;
    }
    if (r == fill::failed) {
        log_message(LOG_ERR, "stratum_recv_line failed");
        return false;
    }
    return take_line(ctx, line);
}
