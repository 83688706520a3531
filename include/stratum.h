// The stratum client: transport (TCP or TLS), session set-up and the pool's
// method calls, in the Hoosat and the XELIS dialect.
//
// Calling order on every (re)connection, by the context's own thread:
// stratum_open_connection, stratum_subscribe, stratum_login; then read lines
// with stratum_recv_line and give each to dispatch_stratum_method, and the
// ones it does not take (replies) to handle_stratum_reply. Any thread may
// send with stratum_send_line (shares from the work I/O thread).
#pragma once
#include <cstdint>
#include <string>
#include <atomic>
#include "build_config.h"
#include "stratum_ctx.h"

typedef struct json_t json_t;

constexpr const char *stratum_client_version = "tarvic/" TARVIC_VERSION;

// Transport (stratum.cpp).
bool stratum_open_connection(stratum_ctx *ctx, const char *url);
[[nodiscard]] bool stratum_send_line(stratum_ctx *ctx, const char *line);
// Like stratum_send_line; the protocol dump shows dump_text in place of line
// (a login line without its password).
[[nodiscard]] bool stratum_send_line_masked(stratum_ctx *ctx, const char *line, const char *dump_text);
// A share's "mining.submit" line, sent only on the connection numbered
// session. gone: that connection is no longer there (nothing was sent);
// failed: the send failed, and a connection that took part of the line is
// dropped (its context's thread reconnects).
enum class stratum_submit { sent, gone, failed };
stratum_submit stratum_send_submit(stratum_ctx *ctx, uint64_t session, const std::string &line);
// A share reply read on the connection: true, and one submit fewer waiting,
// when a sent submit was waiting for it; false when none was (a reply that
// answers nothing we sent).
bool stratum_take_submit_reply(stratum_ctx *ctx);
// Next line without its newline; false on time-out, close or error (logged).
[[nodiscard]] bool stratum_recv_line(stratum_ctx *ctx, std::string *line);
// The next line, which must arrive whole within timeout_ms, on both transports
// (TLS records without data, such as session tickets, do not count). false:
// *timed_out tells a time-out (not logged) from a failed connection (logged).
[[nodiscard]] bool stratum_recv_line_within(stratum_ctx *ctx, std::string *line, int timeout_ms, bool *timed_out);
void stratum_close_connection(stratum_ctx *ctx);   // drop the transport, then clear the session
// Frees the TLS objects and the socket under socket_lock; the session stays.
void stratum_drop_transport(stratum_ctx *ctx);
bool stratum_connected(stratum_ctx *ctx);
// True when a line can be read without waiting longer than timeout_ms: a whole
// line is buffered, TLS holds decrypted bytes, or the socket became readable.
bool stratum_wait_readable(stratum_ctx *ctx, int timeout_ms);
void stratum_set_url(stratum_ctx *ctx, const char *url);
std::string stratum_get_url(stratum_ctx *ctx);
// "stratum+tcp://" or "stratum+tcps://" host and port; false for other URLs.
bool stratum_url_host_port(const char *url, std::string *host, int *port);

// Session (stratum_session.cpp).
bool stratum_subscribe(stratum_ctx *ctx, const char *user);
bool stratum_login(stratum_ctx *ctx, const char *user, const char *pass);
bool parse_extranonce(stratum_ctx *ctx, json_t *array, int index);
void stratum_clear_session(stratum_ctx *ctx);
// text with '"', '\\' and control characters escaped for a JSON string.
std::string json_escape(const char *text);
// A pool-given id that can be kept whole and sent back inside a JSON string:
// 1 to max_len printable ASCII characters other than '"' and '\\'.
bool stratum_id_acceptable(const char *id, size_t max_len);

// Pool methods and replies (stratum_methods.cpp).
bool dispatch_stratum_method(stratum_ctx *ctx, const char *line);
// Difficulties a pool may set: finite and at least 2^-32 (below, a Hoohash
// target no longer fits 256 bits); zero, negative, NaN and infinity refused.
bool stratum_difficulty_valid(double d);
constexpr double stratum_min_difficulty = 1.0 / 4294967296.0;

// Share replies (share results): a pool line that is not a method call.
void handle_stratum_reply(stratum_ctx *ctx, const char *line);
extern std::atomic<uint64_t> global_hashrate;   // sum of the miners' rolling rates, H/s

// Network difficulty of the last work built (pool work: the share difficulty
// stands in). Written by whichever thread builds work, read by share lines and
// the API: relaxed atomic (concurrency.h).
extern std::atomic<double> net_diff;

// Recent Hoohash job ids, one ring for devfee_ctx and one for every other
// context; the size is --stale-limit clamped to 1..64. Ids compare on their
// first 32 characters.
int recent_job_limit();
void recent_job_push(const stratum_ctx *sctx, const char *id);
bool recent_job_seen(const stratum_ctx *sctx, const char *id);

// Pool fail-over (failover.cpp). rpc_url is the URL the user stratum thread
// wants; a flip or switch-back replaces it and sets stratum_url_changed.
extern std::atomic<bool> stratum_url_changed;
extern std::atomic<bool> on_backup_stratum;
extern int backup_index;             // under failover_lock (failover.cpp)
extern int primary_probe_interval;   // seconds between probes of the primary (300)
void flip_stratum_url(const char *reason);
void probe_primary_stratum();
void check_job_starvation();
void set_rpc_url(const char *url);   // under url_lock, rpc_url_host follows
// Forgets the flip and probe times (tests).
void failover_reset();
