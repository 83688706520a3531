// XELIS node client: one WebSocket connection to the node carrying JSON-RPC.
//
// The client subscribes to new-block events, asks for a block template on each
// new block, then for the 112-byte miner work of that template, and publishes
// the result as the solo work. It also carries the found blocks of the work I/O
// thread. The receiver thread owns the reading side: it reads every message,
// reacts to it, and when the connection is lost it reconnects with a growing,
// capped pause and subscribes again; meanwhile the miners have no work
// (work_ready is cleared and their restart flags raised), so they never hash a
// stale template silently.
//
// Every get_miner_work and submit_block request gets its own id, and the
// template it belongs to is kept with that id: a miner work is always paired
// with its own template, and a block is submitted with the template its work
// came from (the work's job_id).
//
// Nodes are numbered: a new number each time seturl names another node. The
// work carries the number of the node it came from (its session), and a block
// goes only to that node: while the node is away (restarting) it waits for
// it, and once the client has moved to another node, which does not know the
// template, it is dropped.
//
// Locks: `lock` guards every field below; the connection handle is a
// shared_ptr replaced under `lock` and used outside it (the ws_conn has its own
// I/O lock), so no lock is held across a send. Inside `lock`, shared_work_lock
// and then published_work_lock are taken, one after the other (concurrency.h).
// The lock lives as long as the process: miners may read work at any time.
#include <jansson.h>
#include <pthread.h>
#include <strings.h>

#include <cmath>
#include <cstdlib>
#include <cstring>
#include <map>
#include <memory>
#include <string>

#include "handles.h"
#include "hex.h"
#include "log.h"
#include "net_hooks.h"
#include "shell.h"
#include "stratum_ctx.h"
#include "url.h"
#include "workio.h"
#include "ws.h"
#include "xelis_node.h"
#include "xelis_node_internal.h"

namespace {
constexpr int id_subscribe = 100;
constexpr int id_block_template = 200;
constexpr int id_first_own = 1000;             // get_miner_work and submit_block ids start here
constexpr size_t pending_max = 256;            // unanswered requests kept at most


struct pending_request {
    bool is_submit;
    uint64_t seq;               // miner work: sequence number of its template
    std::string tmpl;           // the template the request was made for
    double difficulty;          // the template's difficulty and height
    uint32_t height;
    std::shared_ptr<work> block;   // submit: copy of the share
};
}  // namespace

struct xelis_ws_client {
    std::mutex lock;
    std::string url;
    std::string address;
    std::shared_ptr<ws_conn> conn;
    bool connected = false;
    // Written under lock; also read without it by work building, which runs
    // under shared_work_lock and so may not take the client's lock.
    std::atomic<bool> subscribed{false};
    std::atomic<bool> receiver_running{false};
    // Raised by xelis_ws_move (under lock, with url); the receiver leaves its
    // connection when it sees a new value.
    std::atomic<unsigned> url_generation{0};
    uint64_t node = 0;          // the number of the node url names
    uint64_t conn_node = 0;     // the number of the node conn is connected to
    bool receiver_started = false;
    pthread_t receiver_thread{};
    work current{};
    bool work_ready = false;
    std::string block_template;
    double difficulty = 0;
    uint32_t height = 0;
    uint64_t topoheight = 0;
    std::string algorithm;
    uint64_t blocks_submitted = 0, blocks_accepted = 0, blocks_failed = 0, reconnects = 0;
    int next_id = id_first_own;
    uint64_t template_seq = 0, published_seq = 0;
    std::map<int, pending_request> pending;
};

namespace {
xelis_ws_client client_instance;

std::string sanitized(const char *text)
{
    std::string out(strlen(text) + 1, '\0');
    log_sanitize(out.data(), out.size(), text);
    out.resize(out.size() - 1);
    return out;
}

std::shared_ptr<work> work_dup(const work *w)
{
    return std::make_shared<work>(*w);
}

bool json_number(json_t *v, double *out)
{
    if (json_is_string(v)) {
        char *end = nullptr;
        double d = strtod(json_string_value(v), &end);
        if (end == json_string_value(v))
            return false;
        *out = d;
        return true;
    }
    if (json_is_number(v)) {
        *out = json_number_value(v);
        return true;
    }
    return false;
}

int take_id(xelis_ws_client *c)   // caller holds c->lock
{
    int id = c->next_id;
    c->next_id = c->next_id >= 1000000000 ? id_first_own : c->next_id + 1;
    if (c->pending.size() >= pending_max)    // a node that never answers must not grow this
        c->pending.erase(c->pending.begin());
    return id;
}

std::string params_text(json_t *params)
{
    char *text = json_dumps(params, JSON_COMPACT | JSON_ENCODE_ANY);
    std::string out = text ? text : "";
    free(text);
    return out;
}

std::string request_text(const char *method, const char *params, int id)
{
    json_ptr name(json_string(method));
    if (!name)
        return "";
    std::string text = "{\"jsonrpc\":\"2.0\",\"method\":" + params_text(name.get()) + ",\"id\":" + std::to_string(id);
    if (*params)
        text += std::string(",\"params\":") + params;
    return text + "}";
}

bool send_on(const std::shared_ptr<ws_conn> &conn, const std::string &text)
{
    if (!conn || text.empty())
        return false;
    size_t sent = 0;
    if (ws_send(conn.get(), text.data(), text.size(), &sent, WS_TEXT) != WS_OK) {
        log_message(LOG_ERR, "XELIS WS: Failed to send JSON-RPC request: %s", ws_last_error(conn.get()).c_str());
        return false;
    }
    return true;
}

bool send_text(xelis_ws_client *c, const std::string &text)
{
    std::shared_ptr<ws_conn> conn;
    {
        std::lock_guard<std::mutex> guard(c->lock);
        if (c->connected)
            conn = c->conn;
    }
    return send_on(conn, text);
}

void report_block(xelis_ws_client *c, const pending_request &req, bool accepted, const char *reason)
{
    {
        std::lock_guard<std::mutex> guard(c->lock);
        (accepted ? c->blocks_accepted : c->blocks_failed)++;
    }
    if (accepted)
        log_message(LOG_INFO, COL_GREEN_B "XELIS WS: Block submitted successfully");
    else
        log_message(LOG_ERR, "XELIS WS: Block submission failed%s%s", reason ? ": " : "", reason ? reason : "");
    share_result(accepted, req.block.get(), accepted ? nullptr : (reason ? reason : "rejected by node"), 0);
}

// Sends get_miner_work for a template, remembering the template under the id.
void request_miner_work(xelis_ws_client *c, const std::string &tmpl, uint64_t seq, double diff, uint32_t height)
{
    int id;
    std::string address;
    {
        std::lock_guard<std::mutex> guard(c->lock);
        if (!c->connected)
            return;
        id = take_id(c);
        c->pending[id] = pending_request{false, seq, tmpl, diff, height, nullptr};
        address = c->address;
    }
    json_ptr params(json_pack("{s:s, s:s}", "template", tmpl.c_str(), "address", address.c_str()));
    if (!params || !xelis_ws_send_request(c, "get_miner_work", params_text(params.get()).c_str(), id)) {
        std::lock_guard<std::mutex> guard(c->lock);
        c->pending.erase(id);
    }
}

void on_block_template(xelis_ws_client *c, json_t *result)
{
    json_t *tmpl = json_object_get(result, "template");
    if (!json_is_object(result) || !json_is_string(tmpl))
        return;
    uint64_t seq;
    double diff;
    uint32_t height;
    {
        std::lock_guard<std::mutex> guard(c->lock);
        c->block_template = json_string_value(tmpl);
        json_number(json_object_get(result, "difficulty"), &c->difficulty);
        json_t *v = json_object_get(result, "height");
        if (json_is_integer(v))
            c->height = static_cast<uint32_t>(json_integer_value(v));
        v = json_object_get(result, "topoheight");
        if (json_is_integer(v))
            c->topoheight = static_cast<uint64_t>(json_integer_value(v));
        v = json_object_get(result, "algorithm");
        if (json_is_string(v))
            c->algorithm = sanitized(json_string_value(v)).substr(0, 31);
        seq = ++c->template_seq;
        diff = c->difficulty;
        height = c->height;
    }
    request_miner_work(c, json_string_value(tmpl), seq, diff, height);
}

// Replaces the client's work with a new solo job built from 112 decoded bytes.
// Caller holds c->lock.
void install_work(xelis_ws_client *c, const uint8_t *mw, const pending_request &req, double diff, uint32_t h)
{
    work &w = c->current;
    work_clear(&w);
    memcpy(w.miner_work, mw, miner_work_bytes);
    memcpy(w.data, mw, miner_work_bytes);
    memcpy(w.xelis_header_hash, mw, 32);
    memcpy(w.xelis_timestamp, mw + 32, 8);
    memcpy(w.xelis_extranonce, mw + 48, 32);
    memcpy(w.xelis_pubkey, mw + 80, 32);
    w.miner_work_len = miner_work_bytes;
    w.nonce_offset = miner_work_nonce_offset;
    w.height = static_cast<int32_t>(h);
    w.type = USER;
    work_set_target(&w, diff);
    w.targetdiff = diff;
    w.job_id = req.tmpl;
    w.session = c->conn_node;
    last_stratum_diff.store(diff, std::memory_order_relaxed);
    c->difficulty = diff;
    c->height = h;
    c->work_ready = true;
    c->published_seq = req.seq;
}

void on_miner_work(xelis_ws_client *c, json_t *result, const pending_request &req)
{
    if (net_hook.fee_mining())
        return;
    xelis_miner_work mw;
    mw.difficulty = req.difficulty;
    mw.height = req.height;
    switch (xelis_parse_miner_work(result, &mw)) {
    case xelis_work_parse::ok:
        break;
    case xelis_work_parse::not_object:
        return;
    case xelis_work_parse::missing:
        log_message(LOG_ERR, "XELIS WS: miner_work field missing in result");
        return;
    case xelis_work_parse::bad_size:
        log_message(LOG_ERR, "XELIS WS: Invalid miner_work size: %zu bytes (expected %d)", mw.hex_bytes,
                    static_cast<int>(miner_work_bytes));
        return;
    case xelis_work_parse::bad_hex:
        log_message(LOG_ERR, "XELIS WS: Failed to decode miner work hex");
        return;
    case xelis_work_parse::no_difficulty:    // a zero target would hash for nothing
        log_message(LOG_WARNING, "XELIS WS: Node gave no positive difficulty; work not published");
        return;
    }
    {
        std::lock_guard<std::mutex> guard(c->lock);
        if (req.seq < c->published_seq)    // an answer for an older template came late
            return;
        install_work(c, mw.bytes, req, mw.difficulty, mw.height);
        {
            std::lock_guard<std::mutex> shared_guard(shared_work_lock);
            xelis_ws_publish_work(&c->current);
            shared_work.type = USER;
        }
        {
            std::lock_guard<std::mutex> published_guard(published_work_lock);
            published_work_ready.store(true);
        }
        log_message(LOG_INFO, COL_MAGENTA "XELIS WS: New solo work (height=%d, diff=%.6f, algo=%s)",
                    static_cast<int>(c->height), c->difficulty,
                    c->algorithm.empty() ? "unknown" : c->algorithm.c_str());
    }
    restart_all_miners();
}

bool take_pending(xelis_ws_client *c, int id, pending_request *out)
{
    std::lock_guard<std::mutex> guard(c->lock);
    auto it = c->pending.find(id);
    if (it == c->pending.end())
        return false;
    *out = std::move(it->second);
    c->pending.erase(it);
    return true;
}

void on_reply(xelis_ws_client *c, int id, json_t *root)
{
    json_t *result = json_object_get(root, "result");
    json_t *error = json_object_get(root, "error");
    pending_request req;
    bool known = id >= id_first_own && take_pending(c, id, &req);
    if (error && !json_is_null(error)) {
        json_t *msg = json_object_get(error, "message");
        std::string text = json_is_string(msg) ? sanitized(json_string_value(msg)) : "Unknown error";
        log_message(LOG_ERR, "XELIS WS: JSON-RPC error (id=%d): %s", id, text.c_str());
        if (known && req.is_submit)
            report_block(c, req, false, text.c_str());
        return;
    }
    if (id == id_subscribe) {
        if (json_is_boolean(result)) {
            {
                std::lock_guard<std::mutex> guard(c->lock);
                c->subscribed = true;
            }
            log_message(LOG_INFO, "XELIS WS: Successfully subscribed to new_block events");
            xelis_ws_request_block_template(c);
        } else if (json_is_object(result)) {
            xelis_ws_request_block_template(c);
        }
    } else if (id == id_block_template) {
        on_block_template(c, result);
    } else if (known && !req.is_submit) {
        on_miner_work(c, result, req);
    } else if (known) {
        // Only a plain true is an accepted block; false, null or anything else is not.
        report_block(c, req, json_is_true(result), json_is_true(result) ? nullptr : "node did not accept the block");
    } else {
        log_message(LOG_WARNING, "XELIS WS: Received response for unknown id: %d", id);
    }
}
}  // namespace

// Handles one text message of the node.
void xelis_ws_handle_text(xelis_ws_client *c, const char *text)
{
    json_error_t err;
    json_ptr root(json_loads(text, 0, &err));
    if (!root) {
        if (strstr(text, "\"id\":100") && strstr(text, "\"event\":\"new_block\""))
            xelis_ws_request_block_template(c);
        else
            log_message(LOG_WARNING, "XELIS WS: Failed to parse JSON: %s", sanitized(err.text).c_str());
        return;
    }
    json_t *id = json_object_get(root.get(), "id");
    if (json_is_integer(id)) {
        json_int_t v = json_integer_value(id);
        on_reply(c, (v >= INT32_MIN && v <= INT32_MAX) ? static_cast<int>(v) : -1, root.get());
        return;
    }
    json_t *method = json_object_get(root.get(), "method");
    if (json_is_string(method) && strcmp(json_string_value(method), "new_block") == 0) {
        log_message(LOG_INFO, "XELIS WS: Received new_block event, refreshing work");
        xelis_ws_request_block_template(c);
    }
}

// The connection is gone: no work until the node answers again; blocks that
// were waiting for an answer are counted as failed.
bool xelis_ws_drop_connection(xelis_ws_client *c, const std::shared_ptr<ws_conn> &conn)
{
    std::map<int, pending_request> lost;
    {
        std::lock_guard<std::mutex> guard(c->lock);
        if (c->conn != conn)
            return false;
        c->conn.reset();
        c->connected = c->subscribed = false;
        c->work_ready = false;
        lost.swap(c->pending);
    }
    for (auto &entry : lost)
        if (entry.second.is_submit)
            report_block(c, entry.second, false, "connection lost before the node answered");
    if (net_hook.fee_mining())
        return true;    // shared_work holds the dev-fee window's work, which stays good
    {
        std::lock_guard<std::mutex> guard(published_work_lock);
        published_work_ready.store(false);
    }
    restart_all_miners();
    return true;
}

xelis_work_parse xelis_parse_miner_work(json_t *result, xelis_miner_work *out)
{
    if (!json_is_object(result))
        return xelis_work_parse::not_object;
    json_t *mw = json_object_get(result, "miner_work");
    if (!json_is_string(mw))
        return xelis_work_parse::missing;
    json_number(json_object_get(result, "difficulty"), &out->difficulty);
    json_t *hv = json_object_get(result, "height");
    if (json_is_integer(hv))
        out->height = static_cast<uint32_t>(json_integer_value(hv));
    out->hex_bytes = strlen(json_string_value(mw)) / 2;
    if (out->hex_bytes != miner_work_bytes)
        return xelis_work_parse::bad_size;
    if (!hex2bin(out->bytes, json_string_value(mw), miner_work_bytes))
        return xelis_work_parse::bad_hex;
    if (!(out->difficulty > 0) || !std::isfinite(out->difficulty))
        return xelis_work_parse::no_difficulty;
    return xelis_work_parse::ok;
}

char *xelis_ws_normalize_url(const char *url)
{
    if (!url || !*url)
        return nullptr;
    // Any other text is taken whole as what follows ws://.
    std::string text = url;
    url_parts u = url_split(text);
    const bool tls = url_scheme_is(u, "wss") || url_scheme_is(u, "https");
    const char *scheme = tls ? "wss://" : "ws://";
    if (!tls && !url_scheme_is(u, "ws") && !url_scheme_is(u, "http")) {
        text = scheme + text;
        u = url_split(text);
    }
    std::string rest = url_after_scheme(text.c_str());
    std::string authority = rest.substr(0, rest.size() - u.path.size());   // credentials kept
    size_t path_end = u.path.find_first_of("?#");
    std::string path = u.path.substr(0, path_end);
    std::string after = path_end == std::string::npos ? "" : u.path.substr(path_end);
    if (path.empty() || path == "/")    // the node answers JSON-RPC on /json_rpc only
        path = "/json_rpc";
    return strdup((scheme + authority + path + after).c_str());
}

bool xelis_ws_init(const char *url, const char *address)
{
    if (!url || !address)
        return false;
    xelis_ws_client *c = &client_instance;
    char *norm = xelis_ws_normalize_url(url);
    if (!norm) {
        log_message(LOG_ERR, "XELIS WS: Failed to normalize URL: %s", sanitized(url).c_str());
        return false;
    }
    {
        std::lock_guard<std::mutex> guard(c->lock);
        c->url = norm;
        c->node++;    // never a number an earlier client's work carries
        c->conn_node = 0;
        c->address = address;
        c->conn.reset();
        c->connected = c->subscribed = c->work_ready = false;
        work_clear(&c->current);
        c->block_template.clear();
        c->algorithm.clear();
        c->difficulty = 0;
        c->height = 0;
        c->topoheight = 0;
        c->blocks_submitted = c->blocks_accepted = c->blocks_failed = c->reconnects = 0;
        c->pending.clear();
        c->template_seq = c->published_seq = 0;
    }
    free(norm);
    xelis_ws = c;
    log_message(LOG_INFO, "XELIS WS: Normalized URL: %s", xelis_ws_url_for_log(c->url).c_str());
    return true;
}

bool xelis_ws_connect(xelis_ws_client *c)
{
    if (!c)
        return false;
    std::string url;
    uint64_t node;
    {
        std::lock_guard<std::mutex> guard(c->lock);
        url = c->url;
        node = c->node;
    }
    ws_connect_opts opts;
    opts.connect_timeout_s = 30;
    char err[256];
    ws_conn *raw = ws_connect(url.c_str(), &opts, err, sizeof err);
    if (!raw) {
        log_message(LOG_ERR, "XELIS WS: Connection failed: %s", sanitized(err).c_str());
        return false;
    }
    std::shared_ptr<ws_conn> conn(raw, ws_conn_free);
    {
        std::lock_guard<std::mutex> guard(c->lock);
        if (c->url != url || c->node != node)    // moved to another node while this one was answering
            return false;
        c->conn = conn;
        c->conn_node = node;
        c->connected = true;
        c->subscribed = false;
        c->pending.clear();
    }
    log_message(LOG_INFO, "XELIS WS: Connected to %s", xelis_ws_url_for_log(url).c_str());
    if (!xelis_ws_send_request(c, "subscribe", "{\"notify\":\"new_block\"}", id_subscribe)) {
        log_message(LOG_ERR, "XELIS WS: Failed to subscribe to new_block events");
        std::lock_guard<std::mutex> guard(c->lock);
        if (c->conn == conn) {
            c->conn.reset();
            c->connected = false;
        }
        return false;
    }
    log_message(LOG_INFO, "XELIS WS: Sent subscribe request for new_block events");
    return true;
}

bool xelis_ws_move(const char *url)
{
    xelis_ws_client *c = &client_instance;
    if (!xelis_ws)
        return false;    // no node client in this run
    std::unique_ptr<char, decltype(&free)> norm(xelis_ws_normalize_url(url), free);
    if (!norm) {
        log_message(LOG_ERR, "XELIS WS: Failed to normalize URL: %s", sanitized(url ? url : "").c_str());
        return false;
    }
    {
        std::lock_guard<std::mutex> guard(c->lock);
        if (c->url != norm.get())
            c->node++;    // another node: the blocks of the one left behind are no good here
        c->url = norm.get();
        c->url_generation++;
    }
    log_message(LOG_INFO, "XELIS WS: Moving to %s", xelis_ws_url_for_log(norm.get()).c_str());
    return true;
}

bool xelis_ws_send_request(xelis_ws_client *c, const char *method, const char *params, int id)
{
    if (!c || !method || !params)
        return false;
    return send_text(c, request_text(method, params, id));
}

bool xelis_ws_request_block_template(xelis_ws_client *c)
{
    if (!c)
        return false;
    std::string address;
    {
        std::lock_guard<std::mutex> guard(c->lock);
        if (!c->connected)
            return false;
        address = c->address;
    }
    json_ptr params(json_pack("{s:s}", "address", address.c_str()));
    return params && xelis_ws_send_request(c, "get_block_template", params_text(params.get()).c_str(),
                                           id_block_template);
}

void xelis_ws_publish_work(const work *w)
{
    shared_work = *w;
}

bool xelis_ws_get_work(work *out)
{
    xelis_ws_client *c = &client_instance;
    std::lock_guard<std::mutex> guard(c->lock);
    if (!c->work_ready)
        return false;
    *out = c->current;
    return true;
}

bool xelis_ws_work_ready()
{
    std::lock_guard<std::mutex> guard(client_instance.lock);
    return client_instance.work_ready;
}

submit_result xelis_ws_submit_block(const work *w)
{
    xelis_ws_client *c = &client_instance;
    if (!w || w->job_id.empty()) {    // nothing to build a block from: never sendable
        log_message(LOG_ERR, "XELIS WS: Found block has no template; dropped");
        share_result(0, w, "no block template", 0);
        return submit_result::dropped;
    }
    if (w->miner_work_len != miner_work_bytes) {
        log_message(LOG_ERR, "XELIS WS: Found block has no miner work; dropped");
        share_result(0, w, "no miner work", 0);
        return submit_result::dropped;
    }
    // The block is the miner work that was hashed, with the found 32-bit nonce
    // at bytes 40 to 43. The words of data are the miners' own (word 19 holds
    // a start nonce, over bytes 76 to 79 of the extranonce), so data itself is
    // not what the node must see.
    uint8_t block[miner_work_bytes];
    memcpy(block, w->miner_work, miner_work_bytes);
    const uint32_t found = static_cast<uint32_t>(w->nonce);
    memcpy(block + miner_work_nonce_offset, &found, 4);
    char mw_hex[2 * miner_work_bytes + 1];
    bin2hex(mw_hex, block, miner_work_bytes);
    json_ptr params(json_pack("{s:s, s:s}", "block_template", w->job_id.c_str(), "miner_work", mw_hex));
    if (!params) {
        log_message(LOG_ERR, "XELIS WS: Found block cannot be encoded; dropped");
        share_result(0, w, "block cannot be encoded", 0);
        return submit_result::dropped;
    }
    std::shared_ptr<ws_conn> conn;
    int id = 0;
    bool left;
    {
        std::lock_guard<std::mutex> guard(c->lock);
        left = w->session != c->node;
        if (!left && (!c->connected || c->conn_node != c->node)) {
            log_message(LOG_ERR, "XELIS WS: Not connected to the node; block submission waits for the connection");
            return submit_result::failed;
        }
        if (!left) {
            conn = c->conn;    // the block's own node: sent on this connection or not at all
            id = take_id(c);
            c->pending[id] = pending_request{true, 0, w->job_id, 0, 0, work_dup(w)};
        }
    }
    if (left) {
        log_message(LOG_WARNING,
                    "XELIS WS: Block dropped: it was found on a template of a node this miner has left (height %d)",
                    static_cast<int>(w->height));
        return submit_result::dropped;
    }
    if (!send_on(conn, request_text("submit_block", params_text(params.get()).c_str(), id))) {
        std::lock_guard<std::mutex> guard(c->lock);
        c->pending.erase(id);
        return submit_result::failed;
    }
    log_message(LOG_INFO, COL_WHITE_N "XELIS WS: Sent block submission");
    std::lock_guard<std::mutex> guard(c->lock);
    c->blocks_submitted++;
    return submit_result::sent;
}

bool xelis_ws_block_node_left(const work *w)
{
    xelis_ws_client *c = &client_instance;
    std::lock_guard<std::mutex> guard(c->lock);
    return w->session != c->node;
}

bool xelis_ws_subscribed()
{
    return client_instance.subscribed.load(std::memory_order_acquire);
}

void xelis_ws_get_status(xelis_ws_status *out)
{
    xelis_ws_client *c = &client_instance;
    std::lock_guard<std::mutex> guard(c->lock);
    *out = xelis_ws_status{};
    out->connected = c->connected;
    out->subscribed = c->subscribed;
    out->work_ready = c->work_ready;
    out->blocks_submitted = c->blocks_submitted;
    out->blocks_accepted = c->blocks_accepted;
    out->blocks_failed = c->blocks_failed;
    out->reconnects = c->reconnects;
    out->difficulty = c->difficulty;
    out->height = c->height;
    out->topoheight = c->topoheight;
    snprintf(out->algorithm, sizeof out->algorithm, "%s", c->algorithm.c_str());
}

std::string xelis_ws_url_for_log(const std::string &url)
{
    return sanitized(url_without_credentials(url).c_str());    // credentials never reach the log
}

std::shared_ptr<ws_conn> xelis_ws_take_conn(xelis_ws_client *c)
{
    std::lock_guard<std::mutex> guard(c->lock);
    std::shared_ptr<ws_conn> conn = std::move(c->conn);
    c->conn.reset();
    c->connected = c->subscribed = c->work_ready = false;
    c->pending.clear();
    return conn;
}

std::shared_ptr<ws_conn> xelis_ws_current_conn(xelis_ws_client *c)
{
    std::lock_guard<std::mutex> guard(c->lock);
    return c->conn;
}

void xelis_ws_count_reconnect(xelis_ws_client *c)
{
    std::lock_guard<std::mutex> guard(c->lock);
    c->reconnects++;
}

xelis_ws_client *xelis_ws_instance() { return &client_instance; }

std::atomic<bool> &xelis_ws_receiver_flag(xelis_ws_client *c) { return c->receiver_running; }

unsigned xelis_ws_url_generation(xelis_ws_client *c) { return c->url_generation.load(); }

bool xelis_ws_claim_receiver(xelis_ws_client *c, pthread_t **thread)
{
    std::lock_guard<std::mutex> guard(c->lock);
    if (c->receiver_started)
        return false;
    c->receiver_started = true;
    *thread = &c->receiver_thread;
    return true;
}

bool xelis_ws_release_receiver(xelis_ws_client *c, pthread_t *thread)
{
    std::lock_guard<std::mutex> guard(c->lock);
    if (!c->receiver_started)
        return false;
    c->receiver_started = false;
    *thread = c->receiver_thread;
    return true;
}
