// XELIS node client (solo mining over WebSocket JSON-RPC) and the solo
// block-notification thread.
#pragma once
#include <atomic>
#include <cstdint>
#include <mutex>
#include <string>

#include "work.h"

struct xelis_ws_client;
extern xelis_ws_client *xelis_ws;     // the one client; set by xelis_ws_init

// Start-up and orderly stop.
bool xelis_ws_init(const char *url, const char *address);
bool xelis_ws_connect(xelis_ws_client *client);
bool xelis_ws_start_receiver();
void xelis_ws_disconnect();           // stops the receiver; the client's lock stays valid
// The API's seturl in solo mode: later connections go to url. The receiver
// leaves the current node at once (the miners wait for the new node's work)
// and connects to the new one. False (logged) for a URL it cannot use, or
// when this run has no node client.
bool xelis_ws_move(const char *url);

// ws:// or wss:// form of a node URL, "/json_rpc" added when it has no path.
// Heap text (free it) or nullptr.
char *xelis_ws_normalize_url(const char *url);

// A get_miner_work result read on its own: the 112 bytes of miner work, and
// the difficulty and height to mine them at (those of the template the
// request was made for, unless the result names its own).
struct xelis_miner_work {
    uint8_t bytes[miner_work_bytes];
    double difficulty;
    uint32_t height;
    size_t hex_bytes;         // what the miner_work text decodes to
};
enum class xelis_work_parse { ok, not_object, missing, bad_size, bad_hex, no_difficulty };
struct json_t;
// out->difficulty and out->height come in as the template's.
xelis_work_parse xelis_parse_miner_work(json_t *result, xelis_miner_work *out);

// One JSON-RPC request; params is JSON text, "" for none.
bool xelis_ws_send_request(xelis_ws_client *client, const char *method, const char *params, int id);
bool xelis_ws_request_block_template(xelis_ws_client *client);

// shared_work becomes a copy of w; the caller holds shared_work_lock.
void xelis_ws_publish_work(const work *w);

// Miner threads: copies the current solo work into *out when there is fresh
// work (false while none has come yet or after the connection was lost).
bool xelis_ws_get_work(work *out);
bool xelis_ws_work_ready();

// Work I/O thread: sends a found block (solo work with its nonce in bytes 40
// to 43 of data) to the node its work came from, with the template the work
// was built from. dropped: never sendable (logged), also when seturl has moved
// the client to another node since; failed: its node is not connected now
// (it restarts, or the move is under way), worth a retry. The node's answer
// arrives later and is reported through share_result.
enum class submit_result;
submit_result xelis_ws_submit_block(const work *w);
// The client has moved to another node since the work's node gave it: a
// block of it can never be sent.
bool xelis_ws_block_node_left(const work *w);

struct xelis_ws_status {
    bool connected, subscribed, work_ready;
    uint64_t blocks_submitted, blocks_accepted, blocks_failed;
    uint64_t reconnects;
    double difficulty;
    uint32_t height;
    uint64_t topoheight;
    char algorithm[32];
};
void xelis_ws_get_status(xelis_ws_status *out);
// The subscribed flag alone, without the client's lock (callable under
// shared_work_lock, which the client takes after its own).
bool xelis_ws_subscribed();

// shared_work holds work that a producer without a stratum connection (this
// client, the XELIS dev-fee thread) has published when published_work_ready is
// set. Written under published_work_lock (taken after shared_work_lock was
// released, never inside it); miners may read the flag without the lock.
extern std::mutex published_work_lock;
extern std::atomic<bool> published_work_ready;
extern work &published_work;          // the published record is shared_work itself

// Solo block-notification thread: its own connection, raises every restart
// flag on a new block outside a dev-fee window.
bool solo_ws_subscribe_start(const char *url, const char *wallet);
char *solo_ws_normalize_url(const char *url);
// A message of the thread's connection: true when it announces a new block.
bool solo_ws_announces_new_block(const std::string &text);
void solo_ws_on_new_block();
void solo_ws_stop();                  // clears solo_ws_running and joins the thread
// seturl in solo mode: the thread's next connection goes to url (it leaves
// the current one at once). Nothing when the thread was never started.
void solo_ws_move(const char *url);
extern std::atomic<int> solo_ws_running;

// Solo run's network table (solo_ops.cpp): the node's subscription stands
// (logs a wait otherwise), and a found share's way out.
struct stratum_ctx;
enum class submit_result;
bool xelis_solo_subscribed(const stratum_ctx *sctx);
submit_result xelis_solo_submit(work *w, bool retry);
bool solo_share_connection_gone(const work *w);
