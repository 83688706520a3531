// The work I/O thread: takes submit commands from its queue one at a time and
// sends each share on the connection it belongs to. A share whose send fails
// waits with its own connection (the user's pool or node, or the dev-fee
// pool) while the queue moves on, so a stuck connection never holds back the
// shares of the other. The waiting shares of a connection are tried again
// every --retry-pause seconds, oldest first, while their connection is still
// the one they were found for; a connection that closed takes them with it,
// and --retries failed attempts in a row on one connection give its shares
// up. Neither ends the run: the stratum threads end it when a pool cannot be
// reached. The thread wakes for a queued command or a retry that is due, and
// ends on an empty command (a stratum thread that gave up); main ends with it.
#include <atomic>
#include <deque>

#include "log.h"
#include "options.h"
#include "thread_info.h"
#include "timing.h"
#include "work.h"
#include "workio.h"

namespace {
constexpr size_t waiting_max = 64;   // per connection; more means it is gone for good

std::atomic<int> exit_code{0};

// The shares waiting with one connection, oldest first (work I/O thread only).
struct waiting_shares {
    std::deque<workio_command *> shares;
    int failures = 0;   // failed attempts in a row on this connection
    int64_t next_try_ms = 0;   // mono_ms() of the next attempt
};
waiting_shares waiting[2];   // by side: USER, DEVFEE

int side_of(const work *w)
{
    return w->type == DEVFEE ? DEVFEE : USER;
}

const char *side_name(int side)
{
    return side == DEVFEE ? "DevFee" : "User";
}

void give_up(int side, const char *why)
{
    waiting_shares &ws = waiting[side];
    if (ws.shares.empty())
        return;
    size_t n = ws.shares.size();
    log_message(LOG_ERR, "%zu %s share%s dropped %s", n, side_name(side), n == 1 ? "" : "s", why);
    for (workio_command *wc : ws.shares)
        workio_command_free(wc);
    ws.shares.clear();
    ws.failures = 0;
}

// A failed attempt on the side's connection: the next one comes after
// --retry-pause seconds, unless this was the last --retries allows.
void note_failure(int side)
{
    waiting_shares &ws = waiting[side];
    ws.failures++;
    if (opt_retries >= 0 && ws.failures > opt_retries) {
        char why[64];
        snprintf(why, sizeof why, "after %d failed attempts", ws.failures);
        give_up(side, why);
        return;
    }
    if (!opt_benchmark)
        log_message(LOG_ERR, "...retry after %d seconds", opt_retry_pause);
    ws.next_try_ms = mono_ms() + opt_retry_pause * 1000LL;
}

// The side's waiting shares, oldest first, once their time has come (or at
// once with due_now); stops at the first that fails again.
void retry_waiting(int side, bool due_now)
{
    waiting_shares &ws = waiting[side];
    if (ws.shares.empty() || (!due_now && mono_ms() < ws.next_try_ms))
        return;
    while (!ws.shares.empty()) {
        workio_command *wc = ws.shares.front();
        if (submit_upstream_work(wc->work, true) == submit_result::failed) {
            note_failure(side);
            return;
        }
        ws.shares.pop_front();
        workio_command_free(wc);
    }
    ws.failures = 0;
}

void submit_new(workio_command *wc)
{
    const int side = side_of(wc->work);
    waiting_shares &ws = waiting[side];
    // Shares of a connection that has closed since go at once (nothing is
    // sent for them), so the new connection's shares need not wait.
    if (!ws.shares.empty() && share_connection_gone(ws.shares.front()->work))
        retry_waiting(side, true);
    if (!ws.shares.empty()) {
        if (ws.shares.size() >= waiting_max) {
            workio_command_free(ws.shares.front());
            ws.shares.pop_front();
            log_message(LOG_ERR, "%s share dropped: more than %zu wait for the connection", side_name(side), waiting_max);
        }
        ws.shares.push_back(wc);   // behind the connection's waiting shares, in the order found
        return;
    }
    if (submit_upstream_work(wc->work, false) != submit_result::failed) {
        workio_command_free(wc);
        return;
    }
    ws.shares.push_back(wc);
    note_failure(side);
}

// Milliseconds until the next waiting share is due, or -1 when none waits.
int next_wait_ms()
{
    int wait = -1;
    for (const waiting_shares &ws : waiting) {
        if (ws.shares.empty())
            continue;
        int64_t left = ws.next_try_ms - mono_ms();
        int ms = left < 0 ? 0 : static_cast<int>(left) + 1;
        wait = wait < 0 || ms < wait ? ms : wait;
    }
    return wait;
}
}  // namespace

void workio_set_exit_code(int code)
{
    exit_code.store(code);
}

int workio_exit_code()
{
    return exit_code.load();
}

void *workio_thread(void *arg)
{
    auto *mythr = static_cast<thread_info *>(arg);
    for (;;) {
        void *data = nullptr;
        int wait = next_wait_ms();
        bool got = true;
        if (wait < 0)
            data = thread_queue_pop(mythr->queue);
        else
            got = thread_queue_pop_for(mythr->queue, wait, &data);
        if (got && !data)
            break;
        if (got) {
            auto *wc = static_cast<workio_command *>(data);
            if (wc->command == WORKIO_CMD_SUBMIT_WORK)
                submit_new(wc);
            else
                workio_command_free(wc);
        }
        retry_waiting(USER, false);
        retry_waiting(DEVFEE, false);
    }
    give_up(USER, "unsent: mining has stopped");
    give_up(DEVFEE, "unsent: mining has stopped");
    thread_queue_freeze(mythr->queue);
    return nullptr;
}
