// Placeholders until the node client lands: no-ops that fail.
#include "xelis_node.h"

xelis_ws_client *xelis_ws;
bool xelis_ws_init(const char *, const char *) { return false; }
bool xelis_ws_connect(xelis_ws_client *) { return false; }
bool xelis_ws_start_receiver() { return false; }
void xelis_ws_disconnect() {}
bool solo_ws_subscribe_start(const char *, const char *) { return false; }
bool xelis_ws_work_ready() { return false; }
bool xelis_ws_get_work(work *) { return false; }
std::mutex published_work_lock;
std::atomic<bool> published_work_ready{false};
