// XELIS node client (solo mining over WebSocket JSON-RPC).
#pragma once

struct xelis_ws_client;
extern xelis_ws_client *xelis_ws;

bool xelis_ws_init(const char *url, const char *address);
bool xelis_ws_connect(xelis_ws_client *client);
bool xelis_ws_start_receiver();
void xelis_ws_disconnect();
bool solo_ws_subscribe_start(const char *url, const char *wallet);

#include <atomic>
#include <mutex>
struct work;
// Solo work as the miners take it.
bool xelis_ws_work_ready();            // the client's work_ready, read under its lock
bool xelis_ws_get_work(work *out);     // copies the client's work; false when none
extern std::mutex published_work_lock;
extern std::atomic<bool> published_work_ready;
