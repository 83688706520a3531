// The pool-session driver (pool_session.h): the loop every stratum thread
// runs, on the thread that calls it. It owns nothing but the order of the
// steps; the record's owner supplies its context and what differs.
#include "pool_session.h"

#include <algorithm>
#include <string>

#include "log.h"
#include "options.h"
#include "shell.h"
#include "stratum.h"
#include "timing.h"

namespace {
bool stopping()
{
    return shutting_down.load(std::memory_order_relaxed);
}

// Calls an optional hook, doing nothing when the owner left it null.
void run(void (*step)())
{
    if (step)
        step();
}

// Connect, subscribe and login run in that order and stop at the first failure. The URL is read
// from the context on each attempt, so a URL changed between attempts is the one used.
bool open_session(const pool_session &s)
{
    std::string user, pass;
    s.login(&user, &pass);
    std::string url = stratum_get_url(s.ctx);
    return stratum_open_connection(s.ctx, url.c_str()) && stratum_subscribe(s.ctx, user.c_str()) &&
           stratum_login(s.ctx, user.c_str(), pass.c_str());
}

// An owner-supplied drop replaces the plain close of the connection.
void drop(const pool_session &s)
{
    if (s.drop)
        s.drop();
    else
        stratum_close_connection(s.ctx);
}

// 1: a line is readable, 0: the wait ended early, -1: timed out, -2: closed.
int wait_for_line(const pool_session &s)
{
    // A connection closed on purpose ends the wait quietly with 0, so no loss is reported for it.
    if (!stratum_connected(s.ctx))
        return s.closed_on_purpose ? 0 : -2;
    // opt_timeout counts one-second waits: with 30, about 30 idle seconds end in -1.
    for (int waited = 0; waited < opt_timeout; waited++) {
        if (stratum_wait_readable(s.ctx, 1000))
            return 1;
        if (!stratum_connected(s.ctx))
            return -2;   // a failed submit dropped it meanwhile
        run(s.idle_second);
        if (s.wait_ends && s.wait_ends())
            return 0;
    }
    return -1;
}

void receive(const pool_session &s)
{
    int ready = wait_for_line(s);
    if (ready == 0)
        return;
    if (ready < 0) {
        // A null text skips the log line, but on_lost still runs.
        if (const char *text = ready == -1 ? s.timeout_text : s.closed_text)
            log_message(LOG_ERR, "%s", text);
        s.on_lost();
        return;
    }
    std::string line;
    if (!stratum_recv_line(s.ctx, &line)) {
        s.on_lost();
        return;
    }
    // Known methods come first, then the owner's own lines; anything left is handled as a reply.
    if (dispatch_stratum_method(s.ctx, line.c_str()) || (s.own_line && s.own_line(line)))
        return;
    handle_stratum_reply(s.ctx, line.c_str());
}
}  // namespace

bool pool_session_connect(const pool_session &s)
{
    int attempts = 0;
    for (;;) {
        run(s.before_attempt);
        if (open_session(s))
            return true;
        drop(s);
        if (stopping())
            return false;
        // With opt_retries 2, the failures see attempts 0, 1 and 2, so the third failure gives up.
        // A negative opt_retries never gives up.
        if (s.bounded && opt_retries >= 0 && attempts >= opt_retries) {
            run(s.on_give_up);
            return false;
        }
        if (opt_retries >= 0)
            attempts++;
        if (!opt_benchmark)
            log_message(LOG_ERR, "...retry after %d seconds", opt_retry_pause);
        run(s.before_pause);
        // The pause is never shorter than the owner's least_pause_s.
        if (!sleep_unless_stopping(std::max(s.least_pause_s, opt_retry_pause)))
            return false;
    }
}

bool pool_session_start(const pool_session &s, int attempts, int64_t deadline_ms, void (*between)(), int *made)
{
    *made = 0;
    // A deadline of 0 means no deadline.
    auto before_deadline = [&] { return deadline_ms == 0 || mono_ms() < deadline_ms; };
    for (int k = 1; k <= attempts && !stopping() && before_deadline(); k++) {
        log_message(LOG_INFO, "Trying to connect to %s stratum ... (attempt %d/%d)", s.label, k, attempts);
        *made = k;
        if (open_session(s))
            return true;
        drop(s);
        // No pause or log follows the last attempt.
        if (k == attempts)
            break;
        log_message(LOG_ERR, "FATAL: Could not connect to %s stratum at startup (attempt %d/%d)", s.label, k,
                    attempts);
        if (!before_deadline() || !sleep_unless_stopping(1))
            break;
        run(between);
    }
    return false;
}

void pool_session_run(const pool_session &s)
{
    while (!stopping()) {
        run(s.before_pass);
        // A failed reconnect ends the loop for good.
        if (!stratum_connected(s.ctx) && !pool_session_connect(s))
            return;
        run(s.job_step);
        receive(s);
    }
}
