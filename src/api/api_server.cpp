// The monitoring API thread: listens on opt_api_bind:opt_api_port and serves
// one connection at a time, in arrival order.
#include <arpa/inet.h>
#include <cerrno>
#include <cstring>
#include <ctime>
#include <memory>
#include <netinet/in.h>
#include <new>
#include <pthread.h>
#include <sys/socket.h>
#include <unistd.h>

#include "api.h"
#include "app_hooks.h"
#include "log.h"
#include "options.h"
#include "shell.h"
#include "thread_info.h"
#include "timing.h"

namespace {
const char *const not_available = " - API will not be available";
constexpr int bind_retry_pause_s = 20;
constexpr int bind_retry_window_s = 61;   // attempts at about 0, 20, 40, 60 and 80 s

// The descriptor is closed on scope exit unless fd is first set to -1, as api_listen does to hand
// the socket over.
struct unique_fd {
    int fd = -1;
    explicit unique_fd(int f = -1) : fd(f) {}
    unique_fd(const unique_fd &) = delete;
    unique_fd &operator=(const unique_fd &) = delete;
    ~unique_fd()
    {
        if (fd >= 0)
            close(fd);
    }
};

bool bind_with_retries(int fd, const sockaddr_in &addr)
{
    time_t first = time(nullptr);
    for (;;) {
        if (bind(fd, reinterpret_cast<const sockaddr *>(&addr), sizeof addr) == 0)
            return true;
        // errno is saved before the time checks and the logging can change it.
        int err = errno;
        // The attempt gives up only after a failure more than 61 s after the first try, or when
        // the program is stopping.
        if (difftime(time(nullptr), first) > bind_retry_window_s || shutting_down.load(std::memory_order_relaxed)) {
            log_message(LOG_WARNING, "API bind to port %d failed (%s)%s", opt_api_port, strerror(err), not_available);
            return false;
        }
        if (!opt_quiet || opt_debug)
            log_message(LOG_WARNING, "API bind to port %d failed - trying again in 20sec", opt_api_port);
        sleep_unless_stopping(bind_retry_pause_s);
    }
}

// The listening socket, or -1 (logged).
int api_listen()
{
    // Every early return below closes this socket through unique_fd.
    unique_fd fd(socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    if (fd.fd < 0) {
        log_message(LOG_ERR, "API initialisation failed (%s)%s", strerror(errno), not_available);
        return -1;
    }
    if (opt_api_port < 1 || opt_api_port > 65535) {
        log_message(LOG_ERR, "API initialisation 2 failed (%s)%s", "invalid port", not_available);
        return -1;
    }
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(static_cast<uint16_t>(opt_api_port));
    addr.sin_addr.s_addr = api_listen_address(opt_api_bind);
    int on = 1;
    // Without SO_REUSEADDR a restart could fail to bind while old connections linger. A failure
    // here is only logged.
    if (setsockopt(fd.fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on) != 0)
        log_message(LOG_DEBUG, "API setsockopt SO_REUSEADDR failed (ignored): %s", strerror(errno));
    if (!bind_with_retries(fd.fd, addr))
        return -1;
    if (listen(fd.fd, 10) != 0) {
        log_message(LOG_ERR, "API initialisation 3 failed (%s)%s", strerror(errno), not_available);
        return -1;
    }
    // Ownership passes to the caller, so the destructor must not close it.
    int out = fd.fd;
    fd.fd = -1;
    return out;
}

void send_all(int fd, const std::string &bytes)
{
    size_t sent = 0;
    while (sent < bytes.size()) {
        // MSG_NOSIGNAL: a client that has gone away only fails this send.
        ssize_t n = send(fd, bytes.data() + sent, bytes.size() - sent, MSG_NOSIGNAL);
        if (n < 0 && errno == EINTR)
            continue;
        // On zero, an error or a send timeout the rest of the reply is dropped without a message.
        if (n <= 0)
            return;
        sent += static_cast<size_t>(n);
    }
}

// Closes after the reply: bytes of the request left unread would make the
// close a reset, which can discard the reply before the client reads it.
void finish_connection(int fd)
{
    // SHUT_WR sends the end of the reply first. At most 8 × 512 leftover request bytes are then
    // drained without waiting.
    shutdown(fd, SHUT_WR);
    char sink[512];
    for (int i = 0; i < 8 && recv(fd, sink, sizeof sink, MSG_DONTWAIT) > 0; i++) {
    }
}

bool accept_should_retry(int err)
{
    // Only an interrupted call or a connection aborted before acceptance makes the caller accept
    // again; every other error ends the serving loop.
    return err == EINTR || err == ECONNABORTED;
}
}  // namespace

bool api_serve_connection(int fd, uint32_t client, const std::vector<api_allow_entry> &allow, char *reply)
{
    char client_s[INET_ADDRSTRLEN] = "?";
    // client arrives in host byte order and is turned back for inet_ntop.
    in_addr in{htonl(client)};
    inet_ntop(AF_INET, &in, client_s, sizeof client_s);
    bool allowed = api_client_allowed(allow, client);
    if (opt_debug && opt_protocol)
        log_message(LOG_DEBUG, "API: connection from %s - %s", client_s, allowed ? "Accepted" : "Ignored");
    // A client that is not allowed gets no bytes; the caller closes its socket.
    if (!allowed)
        return false;
    // A client that sends nothing (or reads nothing) would hold the only
    // serving thread: it gets a few seconds.
    timeval limit{api_client_timeout_s, 0};
    setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
    setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &limit, sizeof limit);
    char buf[api_request_max_bytes];
    ssize_t n;
    do {
        // Only what the first receive brings is parsed, up to api_request_max_bytes, so a request
        // split over packets is seen in part.
        n = recv(fd, buf, sizeof buf, 0);   // one receive, no second read
    } while (n < 0 && errno == EINTR);
    if (n <= 0)
        return false;
    bool quit = false;
    api_request req = api_parse_request(buf, static_cast<size_t>(n));
    std::string answer = api_answer(req, client_s, reply, &quit);
    if (!answer.empty())
        send_all(fd, answer);
    finish_connection(fd);
    // api_thread ignores this value and checks api_quit_requested at the top of its loop instead.
    return quit;
}

void *api_thread(void *arg) noexcept
{
    thread_info *mythr = static_cast<thread_info *>(arg);
    pthread_setname_np(pthread_self(), "API THREAD");
    api_start_time = time(nullptr);
    api_reset_rate_origin();
    int listen_fd = -1;
    std::unique_ptr<char[]> reply;
    try {
        // opt_api_bind serves both as the allow list and, through api_listen_address, as the
        // address to listen on.
        std::vector<api_allow_entry> allow = api_allow_parse(opt_api_bind);
        if (allow.empty()) {
            log_message(LOG_WARNING, "API not running (no valid IPs specified)%s", not_available);
        } else {
            sleep_unless_stopping(1);
            listen_fd = api_listen();
            if (listen_fd >= 0)
                reply.reset(new char[api_reply_bytes]());
        }
        // Quit is checked only between connections, so it takes effect after the request that
        // asked for it has been answered.
        while (listen_fd >= 0 && !api_quit_requested.load(std::memory_order_relaxed)) {
            sockaddr_in cli{};
            socklen_t cli_len = sizeof cli;
            int fd = accept4(listen_fd, reinterpret_cast<sockaddr *>(&cli), &cli_len, SOCK_CLOEXEC);
            if (fd < 0) {
                if (accept_should_retry(errno))
                    continue;
                log_message(LOG_ERR, "API failed (%s)%s", strerror(errno), not_available);
                break;
            }
            (void)api_serve_connection(fd, ntohl(cli.sin_addr.s_addr), allow, reply.get());
            // finish_connection does not close the socket, so it is closed here.
            close(fd);
        }
    } catch (const std::bad_alloc &) {
        // A failed allocation in parsing or serving ends the whole process.
        cleanup_and_exit(1);
    }
    if (listen_fd >= 0)
        close(listen_fd);
    reply.reset();
    if (mythr && mythr->queue)
        thread_queue_freeze(mythr->queue);
    // A quit command ends the process with code 1, after the listening socket is closed.
    if (api_quit_requested.load(std::memory_order_relaxed))
        cleanup_and_exit(1);
    return nullptr;
}
