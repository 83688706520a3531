// Solo block-notification thread: a second WebSocket connection to the node
// that only listens for new-block events and, outside a dev-fee window, asks
// every miner to drop its work at once (the node client fetches the new work
// on its own connection). It reconnects once a second for as long as it runs,
// and leaves its node at once when solo_ws_move names another one; it ends
// when shutting_down is set, when solo_ws_stop clears solo_ws_running, or when
// the URL cannot be used.
#include <jansson.h>
#include <pthread.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>

#include "handles.h"
#include "log.h"
#include "net_hooks.h"
#include "shell.h"
#include "timing.h"
#include "ws.h"
#include "xelis_node.h"
#include "xelis_node_internal.h"

std::atomic<int> solo_ws_running;

namespace {
constexpr const char *subscribe_text = "{\"jsonrpc\":\"2.0\",\"method\":\"subscribe\",\"id\":100,\"params\":{\"notify\":\"new_block\"}}";
constexpr int reconnect_pause_ms = 1000;

std::mutex start_lock;          // guards the four below
char *solo_ws_url;
char *solo_ws_wallet;
pthread_t solo_ws_thread;
bool thread_started;
// Raised with every solo_ws_move (under start_lock, with the URL); a
// connection made for an older value is left.
std::atomic<unsigned> url_generation;

bool keep_running()
{
    return solo_ws_running.load() && !shutting_down.load(std::memory_order_relaxed);
}

// Keep going on the connection made for generation gen.
bool keep_connection(unsigned gen)
{
    return keep_running() && url_generation.load() == gen;
}

void nap(int ms, unsigned gen)
{
    sleep_unless_stopping_ms(ms, 50, [gen] { return !keep_connection(gen); });
}

int solo_ws_send_subscribe(ws_conn *conn)
{
    size_t sent = 0;
    if (ws_send(conn, subscribe_text, strlen(subscribe_text), &sent, WS_TEXT) != WS_OK) {
        log_message(LOG_ERR, "Solo XEL: WS subscribe send failed: %s", ws_last_error(conn).c_str());
        return -1;
    }
    log_message(LOG_INFO, "Solo XEL: WS subscribe sent (%zu bytes)", sent);
    return 0;
}

void solo_ws_recv_loop(ws_conn *conn, const std::string &url, const char *wallet, unsigned gen)
{
    log_message(LOG_DEBUG, "WS params: rpc=%s, userpass=%s, wallet=%s", xelis_ws_url_for_log(url).c_str(),
                "(none)", wallet ? wallet : "(null)");
    std::string msg;
    unsigned flags = 0;
    while (keep_connection(gen)) {
        if (!ws_wait_readable(conn, 200))
            continue;
        ws_result r;
        while ((r = ws_recv_message(conn, &msg, &flags)) == WS_OK) {
            if ((flags & WS_TEXT) && solo_ws_announces_new_block(msg))
                solo_ws_on_new_block();
        }
        if (r != WS_AGAIN) {
            log_message(LOG_WARNING, "Solo XEL: WS recv error: %s", ws_last_error(conn).c_str());
            return;
        }
    }
}

// The URL of the next connection and its generation.
std::string current_url(unsigned *gen)
{
    std::lock_guard<std::mutex> guard(start_lock);
    *gen = url_generation.load();
    return solo_ws_url ? solo_ws_url : "";
}

void *solo_ws_subscribe_thread(void *) noexcept
{
    std::string wallet;
    bool have_wallet;
    unsigned gen;
    {
        std::lock_guard<std::mutex> guard(start_lock);
        have_wallet = solo_ws_wallet != nullptr;
        wallet = have_wallet ? solo_ws_wallet : "";
    }
    if (!current_url(&gen).empty() && have_wallet)
        solo_ws_on_new_block();    // the miners take fresh work at start
    while (keep_running()) {
        std::string url = current_url(&gen);
        std::unique_ptr<char, decltype(&free)> norm(solo_ws_normalize_url(url.c_str()), free);
        if (!norm) {
            log_message(LOG_ERR, "Solo XEL: invalid rpc_url for WS");
            break;
        }
        log_message(LOG_INFO, "XELIS WS: Connecting to %s", xelis_ws_url_for_log(norm.get()).c_str());
        ws_connect_opts opts;
        opts.user_agent = "tarvic/solo-ws";
        opts.connect_timeout_s = 10;
        char err[256];
        std::unique_ptr<ws_conn, decltype(&ws_conn_free)> conn(ws_connect(norm.get(), &opts, err, sizeof err),
                                                                ws_conn_free);
        if (!conn) {
            char safe[256];
            log_sanitize(safe, sizeof safe, err);
            log_message(LOG_WARNING, "Solo XEL: WS connect failed: %s", safe);
        } else {
            if (solo_ws_send_subscribe(conn.get()) == 0)
                solo_ws_recv_loop(conn.get(), norm.get(), have_wallet ? wallet.c_str() : nullptr, gen);
            size_t sent = 0;
            ws_send(conn.get(), "\x03\xe8", 2, &sent, WS_CLOSE);
        }
        nap(reconnect_pause_ms, gen);
    }
    solo_ws_running.store(0);
    return nullptr;
}
}  // namespace

bool solo_ws_announces_new_block(const std::string &text)
{
    json_error_t err;
    json_ptr root(json_loads(text.c_str(), 0, &err));
    if (!root) {
        if (text.find("\"event\"") != std::string::npos && text.find("\"new_block\"") != std::string::npos)
            return true;
        char safe[160];
        log_sanitize(safe, sizeof safe, err.text);
        log_message(LOG_DEBUG, "Solo XEL: WS parse error: %s", safe);
        return false;
    }
    json_t *result = json_object_get(root.get(), "result");
    json_t *event = json_object_get(result, "event");
    return json_is_object(result) && json_is_string(event) && strcmp(json_string_value(event), "new_block") == 0;
}

char *solo_ws_normalize_url(const char *url)
{
    return xelis_ws_normalize_url(url);
}

void solo_ws_on_new_block()
{
    if (net_hook.fee_window_open())
        return;
    restart_all_miners();
}

bool solo_ws_subscribe_start(const char *url, const char *wallet)
{
    std::lock_guard<std::mutex> guard(start_lock);
    if (solo_ws_running.load())
        return true;
    if (thread_started) {    // an earlier thread that ended: collect it first
        pthread_join(solo_ws_thread, nullptr);
        thread_started = false;
    }
    free(solo_ws_url);
    free(solo_ws_wallet);
    solo_ws_url = url ? strdup(url) : nullptr;
    solo_ws_wallet = wallet ? strdup(wallet) : nullptr;
    solo_ws_running.store(1);    // set before the thread runs, so a second start sees it
    int rc = pthread_create(&solo_ws_thread, nullptr, solo_ws_subscribe_thread, nullptr);
    if (rc != 0) {
        solo_ws_running.store(0);
        log_message(LOG_ERR, "Solo XEL: WS subscribe thread create failed (%d)", rc);
        return false;
    }
    thread_started = true;
    return true;
}

void solo_ws_move(const char *url)
{
    std::lock_guard<std::mutex> guard(start_lock);
    if (!thread_started)
        return;
    char *copy = url ? strdup(url) : nullptr;
    if (!copy)
        return;
    free(solo_ws_url);
    solo_ws_url = copy;
    url_generation++;
}

void solo_ws_stop()
{
    pthread_t thread;
    {
        // The thread takes start_lock as it starts: join only after releasing it.
        std::lock_guard<std::mutex> guard(start_lock);
        solo_ws_running.store(0);
        if (!thread_started)
            return;
        thread = solo_ws_thread;
        thread_started = false;
    }
    if (!pthread_equal(thread, pthread_self()))
        pthread_join(thread, nullptr);
}
