// Stratum session set-up: "mining.subscribe" and "mining.authorize" in the
// Hoosat, XELIS and generic forms, the extranonce both share with
// "mining.set_extranonce", and the reset of a context between connections.
#include <cctype>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <jansson.h>
#include <memory>
#include <strings.h>

#include "handles.h"
#include "hex.h"
#include "log.h"
#include "network_ops.h"
#include "options.h"
#include "pool_dialect.h"
#include "shell.h"
#include "stratum.h"

namespace {
// Time limit for the subscribe reply in milliseconds, given to stratum_recv_line_within; the whole
// reply line has to arrive within these 5 seconds.
constexpr int subscribe_reply_wait_ms = 5000;


// Result of one subscribe try: failed_before_reply (send failed or no whole line arrived) makes
// stratum_subscribe stop, while failed_after_reply (the pool answered, but the answer was
// unusable) allows one more try with empty params.
enum class attempt { ok, failed_before_reply, failed_after_reply };

std::string format(const char *fmt, ...) __attribute__((format(printf, 1, 2)));
// Measures the length on a va_copy because a va_list used once by vsnprintf cannot be used again;
// the buffer holds len+1 for the terminator and is then cut back to len. For example, format("%d",
// 42) measures 2, allocates 3, writes "42" and resizes to 2. A negative length (formatting error)
// gives an empty string.
std::string format(const char *fmt, ...)
{
    va_list ap, measure;
    va_start(ap, fmt);
    va_copy(measure, ap);
    int len = vsnprintf(nullptr, 0, fmt, measure);
    va_end(measure);
    std::string out(len > 0 ? static_cast<size_t>(len) + 1 : 1, '\0');
    if (len > 0)
        vsnprintf(out.data(), out.size(), fmt, ap);
    va_end(ap);
    out.resize(len > 0 ? static_cast<size_t>(len) : 0);
    return out;
}

// A null s gives false rather than a crash.
bool starts_with(const char *s, const char *prefix)
{
    return s && strncmp(s, prefix, strlen(prefix)) == 0;
}

// s must not be null. The length must be exactly len and every character a hex digit; the cast to
// unsigned char keeps isxdigit defined for bytes above 0x7f.
bool is_hex_text(const char *s, size_t len)
{
    if (strlen(s) != len)
        return false;
    for (size_t i = 0; i < len; i++)
        if (!isxdigit(static_cast<unsigned char>(s[i])))
            return false;
    return true;
}

// The XELIS worker: "tarvic", or for "xel:" users the text after the first dot.
void choose_worker_name(stratum_ctx *ctx, const char *user)
{
    const char *worker = "tarvic";
    const char *dot = starts_with(user, "xel:") ? strchr(user, '.') : nullptr;
    if (dot && dot[1])
        worker = dot + 1;
    // worker_name is written under job_lock because xelis_subscribe_request reads it under the
    // same lock; snprintf cuts the name to the buffer and always terminates it. This takes the
    // text after the first dot, while split_xelis_user takes the last, so "xel:w.a.b" subscribes
    // as "a.b" but authorizes worker "b".
    std::lock_guard<std::mutex> g(ctx->job_lock);
    snprintf(ctx->worker_name, sizeof ctx->worker_name, "%s", worker);
}

// empty_params gives a fixed request with an empty params list, used only for the second try;
// otherwise the pool dialect in net_ops builds the request.
std::string subscribe_request(stratum_ctx *ctx, const char *user, bool empty_params)
{
    if (empty_params)
        return R"({"id": 1, "method": "mining.subscribe", "params": []})";
    return net_ops->subscribe_request(ctx, user);
}
}  // namespace

// Ignores ctx and user: the only param is the client version.
std::string hoohash_subscribe_request(stratum_ctx *, const char *)
{
    return format(R"({"id": 1, "method": "mining.subscribe", "params": ["%s"]})", stratum_client_version);
}

// "xel:" and "xet:" users send the worker name and the protocol list ["xel/v3"]; others send the
// client version and, when ctx still holds a session id, that id as a second param. The id goes in
// unescaped because stratum_id_acceptable already refused quotes, backslashes and control bytes
// before it was stored.
std::string xelis_subscribe_request(stratum_ctx *ctx, const char *user)
{
    if (starts_with(user, "xel:") || starts_with(user, "xet:")) {
        std::lock_guard<std::mutex> g(ctx->job_lock);
        return format(R"({"id": 1, "method": "mining.subscribe", "params": ["%s", ["xel/v3"]]})",
                      json_escape(ctx->worker_name).c_str());
    }
    std::lock_guard<std::mutex> g(ctx->job_lock);
    if (!ctx->session_id.empty())
        return format(R"({"id": 1, "method": "mining.subscribe", "params": ["%s", "%s"]})", stratum_client_version,
                      ctx->session_id.c_str());
    return format(R"({"id": 1, "method": "mining.subscribe", "params": ["%s"]})", stratum_client_version);
}

namespace {
// XELIS reply: [session id, extranonce, (unused), public key].
bool is_xelis_reply(json_t *result)
{
    // Needs exactly four elements; element 2 may be a string or an integer and is never read
    // afterwards.
    if (!json_is_array(result) || json_array_size(result) != 4)
        return false;
    json_t *e2 = json_array_get(result, 2);
    return json_is_string(json_array_get(result, 0)) && json_is_string(json_array_get(result, 1)) &&
           (json_is_string(e2) || json_is_integer(e2)) && json_is_string(json_array_get(result, 3));
}

bool take_xelis_subscription(stratum_ctx *ctx, json_t *result)
{
    // The string types were checked by is_xelis_reply, so these pointers are not null.
    const char *sid = json_string_value(json_array_get(result, 0));
    const char *extranonce = json_string_value(json_array_get(result, 1));
    const char *pubkey = json_string_value(json_array_get(result, 3));
    if (!is_hex_text(extranonce, 64) || !is_hex_text(pubkey, 64) ||
        !stratum_id_acceptable(sid, stratum_session_id_max)) {
        log_message(LOG_ERR, "XELIS subscribe: extranonce and public key must be 64 hex digits, the session id printable");
        return false;
    }
    if (!opt_xel)   // already set in every XELIS run; other threads read it
        opt_xel = true;
    log_message(LOG_HIGHLIGHT, "Detected XEL/XELIS stratum protocol.");
    std::lock_guard<std::mutex> g(ctx->job_lock);
    ctx->session_id = sid;
    // miner_work_text is filled with '0' digits; the extranonce goes in at characters 96–159 and
    // the public key at 160–223, so the debug line's 224 characters cover exactly this span.
    // xelis_ready is set only after the text is complete.
    memset(ctx->miner_work_text, '0', sizeof ctx->miner_work_text);
    memcpy(ctx->miner_work_text + 96, extranonce, 64);
    memcpy(ctx->miner_work_text + 160, pubkey, 64);
    if (opt_debug)
        log_message(LOG_DEBUG, "miner_work after subscribe: %.224s", ctx->miner_work_text);
    ctx->xelis_ready.store(true);
    if (opt_debug)
        log_message(LOG_DEBUG, "xelis_ready set to true");
    return true;
}

// The id of the "mining.notify" subscription, when the pool gave one.
std::string find_session_id(json_t *result)
{
    // result[0] is expected to be a list of [method, id] pairs. The loop stops at the first
    // element that is not an array, and the first case-insensitive "mining.notify" match decides:
    // a missing or refused id gives an empty string and no later pair is tried.
    json_t *subs = json_array_get(result, 0);
    size_t i;
    json_t *sub;
    json_array_foreach(subs, i, sub) {
        if (!json_is_array(sub))
            break;
        const char *method = json_string_value(json_array_get(sub, 0));
        if (!method || strcasecmp(method, "mining.notify") != 0)
            continue;
        const char *sid = json_string_value(json_array_get(sub, 1));
        if (!sid)
            return {};
        if (!stratum_id_acceptable(sid, stratum_session_id_max)) {
            log_message(LOG_WARNING, "Stratum session id refused (over %zu characters or not printable)",
                        stratum_session_id_max);
            return {};
        }
        return sid;
    }
    return {};
}

// Stores the session id even when it is empty, which erases an earlier one, and resets pool_diff
// to 1.0. The extranonce is then read from result[1] and its size from result[2].
bool take_standard_subscription(stratum_ctx *ctx, json_t *result)
{
    std::string sid = find_session_id(result);
    if (opt_debug && !sid.empty())
        log_message(LOG_DEBUG, "Stratum session id: %s", sid.c_str());
    {
        std::lock_guard<std::mutex> g(ctx->job_lock);
        ctx->session_id = sid;
        ctx->pool_diff = 1.0;
    }
    return parse_extranonce(ctx, result, 1);
}

// JSON_ENCODE_ANY lets a string or number error be dumped as well as an object. json_dumps may
// return null, which is shown as empty text after log_sanitize.
void log_rpc_failure(json_t *error)
{
    if (!error) {
        log_message(LOG_ERR, "JSON-RPC call failed: %s", "(unknown reason)");
        return;
    }
    char *text = json_dumps(error, JSON_INDENT(3) | JSON_ENCODE_ANY);
    std::string shown(text ? strlen(text) + 1 : 1, '\0');
    log_sanitize(shown.data(), shown.size(), text ? text : "");
    free(text);
    log_message(LOG_ERR, "JSON-RPC call failed: %s", shown.c_str());
}

// After a reply is read, a dialect that does not read subscribe replies accepts any content,
// errors included. The XELIS shape is tested before the standard one, so a four-string array takes
// the XELIS path. A failure is logged only on the last try or with debug.
attempt subscribe_once(stratum_ctx *ctx, const std::string &request, bool last)
{
    if (!stratum_send_line(ctx, request.c_str())) {
        log_message(LOG_ERR, "stratum_subscribe send failed");
        return attempt::failed_before_reply;
    }
    // The whole reply line within the wait: a readable socket alone proves
    // nothing (TLS session tickets, half a line).
    std::string line;
    bool timed_out;
    if (!stratum_recv_line_within(ctx, &line, subscribe_reply_wait_ms, &timed_out)) {
        if (timed_out)
            log_message(LOG_ERR, "stratum_subscribe timed out");
        return attempt::failed_before_reply;
    }
    json_error_t err;
    json_ptr doc(json_loads(line.c_str(), 0, &err));
    if (!doc) {
        log_message(LOG_ERR, "JSON decode failed(%d): %s", err.line, err.text);
        return attempt::failed_after_reply;
    }
    json_t *result = json_object_get(doc.get(), "result");
    json_t *error = json_object_get(doc.get(), "error");
    if (!net_ops->reads_subscribe_reply)
        return attempt::ok;   // Hoosat pools answer in forms of their own; jobs tell the rest
    if (is_xelis_reply(result))
        return take_xelis_subscription(ctx, result) ? attempt::ok : attempt::failed_after_reply;
    if (result && !json_is_null(result) && (!error || json_is_null(error)))
        return take_standard_subscription(ctx, result) ? attempt::ok : attempt::failed_after_reply;
    if (last || opt_debug)
        log_rpc_failure(error);
    return attempt::failed_after_reply;
}

// XELIS login parts: "xel:" names split at their last dot into wallet and
// worker; anything else is the wallet with the worker "tarvic".
void split_xelis_user(const char *user, std::string *wallet, std::string *worker)
{
    // Example: "xel:abc.rig1" gives wallet "xel:abc" (the prefix is kept) and worker "rig1", with
    // the worker cut to 64 characters. A part before the dot longer than 127 gives an empty wallet
    // and worker. "xel:abc." with a trailing dot, or any other user, becomes the wallet cut to 127
    // characters, with worker "tarvic".
    const char *dot = starts_with(user, "xel:") ? strrchr(user, '.') : nullptr;
    if (dot && dot[1]) {
        size_t len = static_cast<size_t>(dot - user);
        *wallet = len <= 127 ? std::string(user, len) : "";
        *worker = len <= 127 ? std::string(dot + 1).substr(0, 64) : "";
    } else {
        *wallet = std::string(user).substr(0, 127);
        *worker = "tarvic";
    }
}
}  // namespace

std::string json_escape(const char *text)
{
    std::string out;
    for (const unsigned char *p = reinterpret_cast<const unsigned char *>(text); *p; p++) {
        if (*p == '"' || *p == '\\') {
            out += '\\';
            out += static_cast<char>(*p);
        } else if (*p < 0x20) {
            char esc[8];
            snprintf(esc, sizeof esc, "\\u%04x", *p);
            out += esc;
        } else {
            out += static_cast<char>(*p);
        }
    }
    return out;
}

// Null, empty or over max_len is refused. Only printable ASCII 0x20–0x7e without quote or
// backslash passes, which is what allows these ids to be placed in JSON strings without escaping.
bool stratum_id_acceptable(const char *id, size_t max_len)
{
    size_t len = id ? strlen(id) : 0;
    if (len == 0 || len > max_len)
        return false;
    for (size_t i = 0; i < len; i++) {
        unsigned char c = static_cast<unsigned char>(id[i]);
        if (c < 0x20 || c > 0x7e || c == '"' || c == '\\')
            return false;
    }
    return true;
}

bool stratum_subscribe(stratum_ctx *ctx, const char *user)
{
    // Must come first: xelis_subscribe_request reads worker_name.
    choose_worker_name(ctx, user);
    attempt first = subscribe_once(ctx, subscribe_request(ctx, user, false), false);
    if (first == attempt::ok)
        return true;
    if (first == attempt::failed_before_reply)
        return false;
    return subscribe_once(ctx, subscribe_request(ctx, user, true), true) == attempt::ok;
}

bool parse_extranonce(stratum_ctx *ctx, json_t *array, int index)
{
    const char *xnonce1 = json_string_value(json_array_get(array, static_cast<size_t>(index)));
    if (!xnonce1) {
        log_message(LOG_ERR, "Failed to get extranonce1");
        return false;
    }
    json_t *size_item = json_array_get(array, static_cast<size_t>(index) + 1);
    // A non-integer gives 0. An integer is taken modulo 2^32 as a signed 32-bit value before the
    // 2..32 range check.
    int size = json_is_integer(size_item) ? static_cast<int32_t>(static_cast<uint32_t>(json_integer_value(size_item))) : 0;
    if (size == 0) {
        log_message(LOG_ERR, "Failed to get extranonce2_size");
        return false;
    }
    if (size < 2 || size > 32) {
        log_message(LOG_INFO, "Failed to get valid n2size in parse_extranonce");
        return false;
    }
    // An odd trailing hex digit is dropped, for example "a1b2c" gives 2 bytes.
    size_t bytes = strlen(xnonce1) / 2;
    if (bytes > stratum_xnonce1_max) {
        log_message(LOG_ERR, "Extranonce1 of %zu bytes refused (at most %zu)", bytes, stratum_xnonce1_max);
        return false;
    }
    {
        std::lock_guard<std::mutex> g(ctx->job_lock);
        // Clearing the whole buffer keeps no bytes of a longer earlier extranonce behind a shorter
        // new one.
        memset(ctx->xnonce1, 0, sizeof ctx->xnonce1);
        ctx->xnonce1_size = bytes;
        // A bad pair only shortens what is decoded (hex2bin logs it).
        (void)hex2bin(ctx->xnonce1, xnonce1, bytes);
        ctx->extranonce2_size = static_cast<size_t>(size);
    }
    // Only calls with index 0 log here; the subscribe path passes 1.
    if (opt_debug && index == 0) {
        std::string shown(strlen(xnonce1) + 1, '\0');
        log_sanitize(shown.data(), shown.size(), xnonce1);
        log_message(LOG_DEBUG, "Stratum set nonce %s with extranonce2 size=%d", shown.c_str(), size);
    }
    return true;
}

// line carries the escaped password; shown has "***" in its place for logging. Id 2 is the one
// stratum_login checks the reply against.
void xelis_authorize_request(const char *user, const char *pass, std::string *line, std::string *shown)
{
    std::string wallet, worker;
    split_xelis_user(user, &wallet, &worker);
    const char *fmt = R"({"id": 2, "method": "mining.authorize", "params": ["%s", "%s", "%s"]})";
    *line = format(fmt, json_escape(wallet.c_str()).c_str(), json_escape(worker.c_str()).c_str(),
                   json_escape(pass).c_str());
    *shown = format(fmt, json_escape(wallet.c_str()).c_str(), json_escape(worker.c_str()).c_str(), "***");
}

// Two params, user and password, both escaped; shown masks the password.
void hoohash_authorize_request(const char *user, const char *pass, std::string *line, std::string *shown)
{
    const char *fmt = R"({"id": 2, "method": "mining.authorize", "params": ["%s", "%s"]})";
    *line = format(fmt, json_escape(user).c_str(), json_escape(pass).c_str());
    *shown = format(fmt, json_escape(user).c_str(), "***");
}

// The masked form is what gets logged. dispatch_stratum_method consumes lines that are server
// calls, and the first line it does not handle is taken as the login reply. The login fails on an
// id-2 reply whose result is absent or false, or on any reply with a non-null error.
bool stratum_login(stratum_ctx *ctx, const char *user, const char *pass)
{
    std::string line, shown;
    net_ops->authorize_request(user, pass, &line, &shown);
    if (!stratum_send_line_masked(ctx, line.c_str(), shown.c_str()))
        return false;

    // Jobs, difficulty and extranonce may come before the answer: they take
    // effect at once.
    std::string reply;
    do {
        // A receive failure ends the login without a log here.
        if (!stratum_recv_line(ctx, &reply))
            return false;
    } while (dispatch_stratum_method(ctx, reply.c_str()));

    json_error_t err;
    json_ptr doc(json_loads(reply.c_str(), 0, &err));
    if (!doc) {
        log_message(LOG_ERR, "JSON decode failed(%d): %s", err.line, err.text);
        return false;
    }
    json_t *id = json_object_get(doc.get(), "id");
    json_t *result = json_object_get(doc.get(), "result");
    json_t *error = json_object_get(doc.get(), "error");
    bool is_auth_reply = json_is_integer(id) && json_integer_value(id) == 2;
    if ((is_auth_reply && (!result || json_is_false(result))) || (error && !json_is_null(error))) {
        log_message(LOG_ERR, "Stratum authentication failed");
        return false;
    }
    // Any other reply first (a share reply cannot be one: nothing was
    // submitted on this connection yet, and it is not counted): the pool's
    // silence on the login is taken as consent.
    return true;
}

// A null ctx does nothing. The TLS test is made under socket_lock, and the transport is dropped
// after that lock is released.
void stratum_clear_session(stratum_ctx *ctx)
{
    if (!ctx)
        return;
    bool tls;
    {
        std::lock_guard<std::mutex> g(ctx->socket_lock);
        tls = ctx->ssl || ctx->ssl_ctx;
    }
    if (tls)   // never leave a TLS socket open without its session
        stratum_drop_transport(ctx);
    ctx->curl_url.clear();
    // shared_work_lock is taken before job_lock; other code that holds both together needs this
    // same order to avoid a deadlock.
    std::lock_guard<std::mutex> w(shared_work_lock);
    std::lock_guard<std::mutex> g(ctx->job_lock);
    ctx->session_id.clear();
    ctx->xnonce1_size = 0;
    memset(ctx->xnonce1, 0, sizeof ctx->xnonce1);
    ctx->extranonce2_size = 0;
    ctx->pool_diff = 0;
    ctx->sharediff = 0;
    ctx->xelis_ready.store(false);
    memset(ctx->worker_name, 0, sizeof ctx->worker_name);
    memset(ctx->miner_work_text, 0, sizeof ctx->miner_work_text);
    ctx->hoo_job_ready = false;
    memset(ctx->hoo_job_id, 0, sizeof ctx->hoo_job_id);
    memset(ctx->hoo_extranonce, 0, sizeof ctx->hoo_extranonce);
    memset(ctx->hoo_target, 0, sizeof ctx->hoo_target);
    memset(ctx->hoo_header, 0, sizeof ctx->hoo_header);
    ctx->hoo_header_len = 0;
    // Also resets the XELIS job and ctx->work, so the next connection builds its jobs anew.
    ctx->pool_job = xelis_pool_job{};
    work_clear(&ctx->work);
}
