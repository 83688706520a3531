// One pool connection: the user's (stratum, "User") and the dev-fee pool's
// (devfee_ctx, "DevFee"); short-lived probes make their own.
//
// Each field says what guards it; the order in which the locks nest is in
// concurrency.h.
#pragma once
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include "work.h"

typedef void CURL;   // same as <curl/curl.h>
struct ssl_st;
struct ssl_ctx_st;
struct curl_easy_deleter { void operator()(CURL *c) const; };
struct ssl_deleter { void operator()(ssl_st *s) const; };
struct ssl_ctx_deleter { void operator()(ssl_ctx_st *c) const; };

// Bounds on what a pool may send. Longer values are refused with a log line,
// never cut: a cut job id would make every share of the job stale.
constexpr size_t stratum_line_max = 65536;            // bytes without a newline
constexpr size_t hoo_job_id_max = sizeof(work{}.hoo_job_id) - 1;   // what work and the rings hold
constexpr size_t xelis_job_id_max = 255;
constexpr size_t stratum_session_id_max = 255;
constexpr size_t stratum_xnonce1_max = 32;            // bytes
constexpr size_t hoo_header_fields_max = 31;          // 8-byte words, the timestamp follows
constexpr size_t xelis_miner_work_text_len = 224;     // hash 64, time 16, nonce 16, extranonce 64, key 64

// The XELIS job of a context ("mining.notify"), emptied whole before each fill.
struct xelis_pool_job {
    std::string job_id;              // empty: none
    double diff = 0;                 // pool_diff at the notify
    uint8_t target[32] = {};         // xelis_diff_to_target(diff)
};

struct stratum_ctx {
    stratum_ctx() = default;
    explicit stratum_ctx(int side_) : side(side_) {}

    char name[16] = {};              // "User", "DevFee", ... ("unknown" in logs when empty)
    // The side its shares and share results count on (work_type), set when
    // the context is made. On the dev-fee side, the name its Hoohash shares
    // go out under (the user's side takes -u), set at start-up. Read-only
    // once threads run.
    int side = USER;
    const char *share_worker = nullptr;

    // The URL this context connects to. Replaced by a redirect or the
    // context's thread, read by others: only through stratum_set_url /
    // stratum_get_url, which take url_lock.
    std::mutex url_lock;
    std::string url;

    // Transport. socket_lock guards curl, ssl, ssl_ctx, sock, every send and
    // every read, and the receive buffer (filled and read by the driving
    // thread, emptied by any thread that drops the transport, such as the work
    // I/O thread after a broken submit); curl owns the socket, sock is its
    // descriptor (valid while curl is set).
    std::mutex socket_lock;
    std::unique_ptr<CURL, curl_easy_deleter> curl;
    std::unique_ptr<ssl_st, ssl_deleter> ssl;
    std::unique_ptr<ssl_ctx_st, ssl_ctx_deleter> ssl_ctx;
    std::string curl_url;            // "http" + url from "://" on
    char curl_error[256] = {};
    int sock = -1;
    std::string recv_buffer;         // under socket_lock: received, not yet returned as lines
    bool recv_discarding = false;    // under socket_lock: skipping the rest of an over-long line
    // The connection number, new from one process-wide count at every connect
    // and every teardown (written under socket_lock, read anywhere). Work built
    // from the context carries it: a job is the job of one connection, and a
    // share goes out only on the connection it was found for.
    std::atomic<uint64_t> session{0};
    uint32_t submits_pending = 0;    // under socket_lock: submits sent on this connection, not answered yet
    // Monotonic milliseconds (mono_ms, timing.h) by which every connect,
    // handshake and read of this context gives up; 0: no bound beyond each
    // step's own. Set and read only by the driving thread, around a use that
    // must not hold it up (the primary probe, the dev-fee pool selection).
    int64_t deadline_ms = 0;

    // Session, guarded by job_lock.
    std::mutex job_lock;
    double pool_diff = 0;            // 1.0 after a standard subscription, then set_difficulty
    double sharediff = 0;            // Hoohash share difficulty of hoo_target
    std::string session_id;          // empty: none
    size_t xnonce1_size = 0;
    uint8_t xnonce1[stratum_xnonce1_max] = {};
    size_t extranonce2_size = 0;     // 2 to 32 once set

    // XELIS dialect, guarded by job_lock.
    xelis_pool_job pool_job;
    std::atomic<bool> xelis_ready{false};   // subscription filled miner_work_text
    char worker_name[65] = {};       // first parameter of a XELIS mining.submit
    char miner_work_text[xelis_miner_work_text_len] = {};   // hex, no terminator

    // Hoosat dialect, guarded by job_lock.
    char hoo_extranonce[32] = {};
    bool hoo_job_ready = false;      // a job was stored since the last reset
    char hoo_job_id[hoo_job_id_max + 1] = {};
    uint8_t hoo_target[32] = {};     // big-endian
    uint8_t hoo_header[256] = {};    // header words then the timestamp, each u64 little-endian
    size_t hoo_header_len = 0;

    ::work work{};                   // built from the current job, under shared_work_lock
};

extern stratum_ctx stratum;
// The pool connection a share of that side (work_type) goes to: the user's
// (stratum) or the dev-fee side's.
stratum_ctx *stratum_of_side(int side);
extern bool stratum_stats_allowed;   // client.get_stats answers with statistics

// Caller holds the lock of the target record; takes sctx->job_lock itself.
void build_work_from_job(stratum_ctx *sctx, work *w);
void *user_stratum_thread(void *arg);

// Difficulty of the last job or node work. Written by the threads that build
// work (stratum threads, miners, the node receiver), read by the API: relaxed
// atomic (concurrency.h).
extern std::atomic<double> last_stratum_diff;

// True when the context holds a current pool job.
bool stratum_has_job(stratum_ctx *sctx);
// True when w was built from the context's current job on its current
// connection. Caller holds the lock of w's record; takes job_lock itself.
bool stratum_work_current(stratum_ctx *sctx, const work *w);
