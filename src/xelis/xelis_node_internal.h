// Shared between the node client's request side and its receiver thread.
#pragma once
#include <pthread.h>

#include <atomic>
#include <memory>
#include <string>

#include "ws.h"
#include "xelis_node.h"

xelis_ws_client *xelis_ws_instance();
void xelis_ws_handle_text(xelis_ws_client *c, const char *text);
// Forgets conn when it is still the client's connection: no work, no
// subscription, unanswered blocks counted as failed, miners restarted. False
// when conn was no longer the client's.
bool xelis_ws_drop_connection(xelis_ws_client *c, const std::shared_ptr<ws_conn> &conn);
// Takes the connection away for good (orderly stop); the caller closes it.
std::shared_ptr<ws_conn> xelis_ws_take_conn(xelis_ws_client *c);
std::shared_ptr<ws_conn> xelis_ws_current_conn(xelis_ws_client *c);
void xelis_ws_count_reconnect(xelis_ws_client *c);
std::string xelis_ws_url_for_log(const std::string &url);   // credentials removed, sanitised
std::atomic<bool> &xelis_ws_receiver_flag(xelis_ws_client *c);
unsigned xelis_ws_url_generation(xelis_ws_client *c);   // changes with every xelis_ws_move
bool xelis_ws_claim_receiver(xelis_ws_client *c, pthread_t **thread);
bool xelis_ws_release_receiver(xelis_ws_client *c, pthread_t *thread);
