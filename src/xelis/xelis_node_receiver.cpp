// Receiver thread of the node client: reads every message of the connection
// and hands text to the client; when the connection is lost it reconnects with
// a pause that doubles from 1 s up to 60 s, and subscribes again (the
// subscription reply asks for a fresh template). When xelis_ws_move names
// another node it leaves the current one and connects to the new one at once.
// Started once by the start-up sequence, stopped and joined by
// xelis_ws_disconnect; it also ends when shutting_down is set. It waits in
// poll, never holding the client's lock.
#include <pthread.h>
#include <unistd.h>

#include <algorithm>
#include <string>

#include "log.h"
#include "shell.h"
#include "timing.h"
#include "xelis_node_internal.h"

std::mutex published_work_lock;
std::atomic<bool> published_work_ready;
work &published_work = shared_work;
xelis_ws_client *xelis_ws;

namespace {
constexpr int reconnect_first_s = 1;
constexpr int reconnect_cap_s = 60;
constexpr int poll_ms = 200;

// Sleeps ms milliseconds in short steps, less when the client moves to
// another node (generation gen no longer current); false when the thread must stop.
bool nap(xelis_ws_client *c, int ms, unsigned gen)
{
    std::atomic<bool> &running = xelis_ws_receiver_flag(c);
    bool slept = sleep_unless_stopping_ms(
        ms, 50, [&] { return !running.load() || xelis_ws_url_generation(c) != gen; });
    return slept && running.load();
}

// seturl moved the client: leave the old node (politely) for the new one.
void leave_node(xelis_ws_client *c, const std::shared_ptr<ws_conn> &conn)
{
    if (!conn || !xelis_ws_drop_connection(c, conn))
        return;
    size_t sent = 0;
    ws_send(conn.get(), "\x03\xe8", 2, &sent, WS_CLOSE);   // 1000: normal closure
    log_message(LOG_INFO, "XELIS WS: Left the previous node; miners wait for work from the new one");
}

// Handles every message waiting now; false when the connection is gone.
bool read_messages(xelis_ws_client *c, const std::shared_ptr<ws_conn> &conn)
{
    std::string msg;
    unsigned flags = 0;
    for (;;) {
        ws_result r = ws_recv_message(conn.get(), &msg, &flags);
        if (r == WS_AGAIN)
            return true;
        if (r != WS_OK) {
            log_message(LOG_ERR, "XELIS WS: Receive error: %s", ws_last_error(conn.get()).c_str());
            return false;
        }
        if (flags & WS_CLOSE) {
            log_message(LOG_WARNING, "XELIS WS: Connection closed by server");
            return false;
        }
        if (flags & WS_TEXT)    // pings were answered inside ws_recv
            xelis_ws_handle_text(c, msg.c_str());
    }
}

void *receiver_main(void *arg) noexcept
{
    auto *c = static_cast<xelis_ws_client *>(arg);
    std::atomic<bool> &running = xelis_ws_receiver_flag(c);
    log_message(LOG_INFO, "XELIS WS: Receiver thread started");
    int pause_s = reconnect_first_s;
    unsigned gen = xelis_ws_url_generation(c);
    bool moved = false;
    while (running.load() && !shutting_down.load(std::memory_order_relaxed)) {
        std::shared_ptr<ws_conn> conn = xelis_ws_current_conn(c);
        if (xelis_ws_url_generation(c) != gen) {
            gen = xelis_ws_url_generation(c);
            leave_node(c, conn);
            moved = true;
            pause_s = reconnect_first_s;
            continue;
        }
        if (!conn) {
            if (!moved) {
                log_message(LOG_WARNING, "XELIS WS: Reconnecting in %d s", pause_s);
                if (!nap(c, pause_s * 1000, gen))
                    break;
                if (xelis_ws_url_generation(c) != gen)
                    continue;
            }
            if (xelis_ws_connect(c)) {
                if (!moved)
                    xelis_ws_count_reconnect(c);
                log_message(LOG_INFO, moved ? "XELIS WS: Connected to the new node" : "XELIS WS: Reconnected successfully");
                pause_s = reconnect_first_s;
            } else {
                pause_s = std::min(pause_s * 2, reconnect_cap_s);
            }
            moved = false;
            continue;
        }
        if (ws_wait_readable(conn.get(), poll_ms) && !read_messages(c, conn) && xelis_ws_drop_connection(c, conn))
            log_message(LOG_WARNING, "XELIS WS: Connection lost; miners wait for fresh work from the node");
    }
    log_message(LOG_INFO, "XELIS WS: Receiver thread stopped");
    return nullptr;
}
}  // namespace

bool xelis_ws_start_receiver()
{
    xelis_ws_client *c = xelis_ws_instance();
    pthread_t *thread = nullptr;
    if (!xelis_ws_claim_receiver(c, &thread))
        return false;
    xelis_ws_receiver_flag(c).store(true);
    if (pthread_create(thread, nullptr, receiver_main, c) != 0) {
        log_message(LOG_ERR, "XELIS WS: Failed to create receiver thread");
        xelis_ws_receiver_flag(c).store(false);
        pthread_t unused;
        xelis_ws_release_receiver(c, &unused);
        return false;
    }
    return true;
}

void xelis_ws_disconnect()
{
    xelis_ws_client *c = xelis_ws_instance();
    xelis_ws_receiver_flag(c).store(false);
    pthread_t thread;
    if (xelis_ws_release_receiver(c, &thread) && !pthread_equal(thread, pthread_self()))
        pthread_join(thread, nullptr);
    std::shared_ptr<ws_conn> conn = xelis_ws_take_conn(c);
    if (conn) {
        size_t sent = 0;
        ws_send(conn.get(), "\x03\xe8", 2, &sent, WS_CLOSE);   // 1000: normal closure
    }
    log_message(LOG_INFO, "XELIS WS: Disconnected");
}
