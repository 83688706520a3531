// XELIS node client (solo mining over WebSocket JSON-RPC).
#pragma once

struct xelis_ws_client;
extern xelis_ws_client *xelis_ws;

bool xelis_ws_init(const char *url, const char *address);
bool xelis_ws_connect(xelis_ws_client *client);
bool xelis_ws_start_receiver();
void xelis_ws_disconnect();
bool solo_ws_subscribe_start(const char *url, const char *wallet);
