// Share results: the pool's replies to "mining.submit" and the node's block
// answers become counted outcomes with one share line each. Results are
// counted per connection: a reply read on the dev-fee connection is a
// dev-fee share, never one of the user's, and never moves the user's pool;
// replies to the dev-fee keep-alive (ids from 100) are not shares at all, and
// a reply counts only while a submit sent on its connection waits for one.
#include <cstring>
#include <jansson.h>
#include <memory>
#include <mutex>
#include <string>

#include "handles.h"
#include "log.h"
#include "miner.h"
#include "net_hooks.h"
#include "network_ops.h"
#include "options.h"
#include "shell.h"
#include "stratum.h"
#include "work.h"
#include "workio.h"

std::atomic<uint64_t> global_hashrate{0};
std::atomic<uint32_t> accepted_count{0};
std::atomic<uint32_t> rejected_count{0};
std::atomic<uint32_t> consecutive_rejects{0};
std::atomic<uint32_t> solved_count{0};

namespace {

constexpr json_int_t first_share_id = 4;        // 1 and 2: subscribe and authorize
constexpr json_int_t first_keepalive_id = 100;  // the dev-fee keep-alive's "mining.pong" ids
constexpr const char *bad_hash_reason = "Incorrect proof of work hash";

std::string shown(const char *peer_text)
{
    std::string out(strlen(peer_text) + 1, '\0');
    log_sanitize(out.data(), out.size(), peer_text);
    out.resize(strlen(out.c_str()));
    return out;
}

uint64_t sum_rolling_hashrates()
{
    double sum = 0;
    for (int i = 0; thread_stats && i < opt_cpu_threads; i++)
        sum += thread_stats[i].rolling_hashrate.load(std::memory_order_relaxed);
    return static_cast<uint64_t>(sum);
}

double share_difficulty(const work *w)
{
    if (w)
        return w->sharediff;
    if (double last = last_share_diff.load(std::memory_order_relaxed); last != 0)
        return last;
    std::lock_guard<std::mutex> g(stratum.job_lock);
    return stratum.sharediff;
}

double percent(uint64_t part, uint64_t whole)
{
    return whole ? static_cast<double>(part) * 100.0 / static_cast<double>(whole) : 0.0;
}

void print_xelis_line(bool fee_side, const char *status, const char *acc_text)
{
    const share_tally t = net_hook.tally();
    if (fee_side)
        log_message(LOG_NOTICE, "%s%s   (%s) [%lu total DF shares]%s" COL_RESET, status, COL_ORANGE, acc_text,
                    static_cast<unsigned long>(t.fee_shares), COL_ORANGE " (DevFee Mining Active)");
    else
        log_message(LOG_NOTICE, "%s%s   (%s) [%lu shares]%s" COL_RESET, status, COL_AZURE, acc_text,
                    static_cast<unsigned long>(t.user_shares), COL_AZURE " (User Mining Active)");
}

void print_hoohash_line(bool accepted, const char *status, const char *diff_text, const char *acc_text)
{
    // Each counter read once, so the line's figures agree with one another.
    const share_tally t = net_hook.tally();
    const uint64_t fee_shares = t.fee_shares, credits = t.time_credits;
    uint64_t total = t.user_shares + fee_shares - credits;
    double pct;
    const char *suffix;
    if (!opt_devfee_mode) {
        pct = percent(t.split_fee, t.split_user + t.split_fee);
        suffix = " of hashrate on DevFee";
    } else {
        pct = percent(fee_shares - credits, total);
        suffix = " DevFee";
    }
    const char *colour = net_hook.fee_mining() ? COL_ORANGE : COL_WHITE_B;
    unsigned long solved = solved_count.load(std::memory_order_relaxed), shares = static_cast<unsigned long>(total);
    if (fee_shares == credits) {
        if (accepted)
            log_message(LOG_NOTICE, "%s%s #%lu found! " COL_CYAN "(%s) " COL_WHITE_B "%s " COL_AZURE "[%lu shares]", status,
                        colour, solved, diff_text, acc_text, shares);
        else
            log_message(LOG_NOTICE, "%s%s %s: " COL_CYAN "(%s) " COL_WHITE_B "%s " COL_AZURE "[%lu shares]", status, colour,
                        "rejected", diff_text, acc_text, shares);
    } else {
        log_message(LOG_NOTICE, "%s%s #%lu found! " COL_CYAN "(%s) " COL_WHITE_B "%s " COL_AZURE "[%lu shares, %.2f%%%s]",
                    status, colour, solved, diff_text, acc_text, shares, pct, suffix);
    }
}

// The run of user rejects: a reason other than a bad hash extends it, and a
// run longer than --rejects-to-flip moves the user to the next pool.
void count_reject_reason(const char *reason, bool fee_side)
{
    if (!reason)
        return;
    log_message(LOG_WARNING, "reject reason: %s", shown(reason).c_str());
    if (fee_side || strcmp(reason, bad_hash_reason) == 0)
        return;
    uint32_t run = consecutive_rejects.fetch_add(1) + 1;
    if (run > static_cast<uint32_t>(opt_rejects_to_flip))
        flip_stratum_url("submission errors");
}
}  // namespace

void share_result(int accepted, const work *w, const char *reason, int side)
{
    if (opt_debug) {
        log_message(LOG_DEBUG, "share_result: result=%d, reason=%s", accepted, reason ? shown(reason).c_str() : "NULL");
        if (w)
            log_message(LOG_DEBUG, "share_result: work->sharediff=%.8f, work->targetdiff=%.8f, work->shareratio=%.8f",
                        w->sharediff, w->targetdiff, w->shareratio);
        else
            log_message(LOG_DEBUG, "share_result: work=NULL, using stratum.sharediff=%.8f", share_difficulty(nullptr));
    }
    const bool fee = side != USER;
    const double d = share_difficulty(w);
    global_hashrate.store(sum_rolling_hashrates());
    // An accepted share restarts no miner: the job it was found on is still
    // the pool's job, and hashing it goes on. A new job restarts them.
    if (accepted) {
        if (!fee) {
            accepted_count.fetch_add(1);
            consecutive_rejects.store(0);
            solved_count++;
        }
    } else if (!fee) {
        rejected_count.fetch_add(1);
    }
    const char *status = accepted ? (opt_no_color ? "ACCEPTED" : COL_GREEN "\u2713 ACCEPTED")
                                  : (opt_no_color ? "(REJECTED)" : COL_RED "\u2717 REJECTED ");
    uint32_t acc = accepted_count.load(), rej = rejected_count.load();
    char acc_text[32], diff_text[96];
    snprintf(acc_text, sizeof acc_text, "%.1f%% accepted", percent(acc, static_cast<uint64_t>(acc) + rej));
    if (!opt_show_diff)
        snprintf(diff_text, sizeof diff_text, "%s", acc_text);
    else if (double net = net_diff.load(std::memory_order_relaxed); net_ops->share_line_shows_net_diff && net > 0)
        snprintf(diff_text, sizeof diff_text, "diff %.8f / net %.8f", d, net);
    else
        snprintf(diff_text, sizeof diff_text, "diff %.8f", d);

    if (opt_algo == ALGO_XELISV3) {
        if (accepted)
            net_hook.share_counted(fee ? DEVFEE : USER);
        print_xelis_line(fee, status, acc_text);
        if (accepted)
            net_ops->after_share();
    } else {
        net_hook.share_counted(fee ? DEVFEE : USER);
        print_hoohash_line(accepted != 0, status, diff_text, acc_text);
    }
    count_reject_reason(reason, fee);
}

void handle_stratum_reply(stratum_ctx *ctx, const char *line)
{
    json_error_t err;
    json_ptr doc(json_loads(line, 0, &err));
    if (!doc) {
        log_message(LOG_INFO, "JSON decode failed(%d): %s", err.line, err.text);
        return;
    }
    json_t *result = json_object_get(doc.get(), "result");
    json_t *error = json_object_get(doc.get(), "error");
    json_t *id = json_object_get(doc.get(), "id");
    // Integer ids outside the share range answer something else (the
    // subscription, the authorisation, a keep-alive).
    if (json_is_integer(id) && (json_integer_value(id) < first_share_id || json_integer_value(id) >= first_keepalive_id))
        return;
    const int side = ctx->side;
    const char *array_reason = json_is_array(error) ? json_string_value(json_array_get(error, 1)) : nullptr;
    const bool rejected = error && !json_is_null(error) && result && (json_is_false(result) || json_is_null(result));
    if (!rejected && (!json_is_integer(id) || !result || json_is_null(result)))
        return;
    // Only the answer to a submit sent on this connection is a share result:
    // a forged or stray reply (one in place of the login's answer, say) is not.
    if (!stratum_take_submit_reply(ctx)) {
        if (opt_debug)
            log_message(LOG_DEBUG, "[%s] Reply to no share sent on this connection ignored", ctx->name);
        return;
    }

    if (rejected) {
        const char *reason = json_is_object(error) ? json_string_value(json_object_get(error, "message")) : nullptr;
        if (!reason)
            reason = array_reason;
        work snapshot{};
        {
            std::lock_guard<std::mutex> g(shared_work_lock);
            snapshot.sharediff = shared_work.sharediff;
            snapshot.targetdiff = shared_work.targetdiff;
            snapshot.shareratio = shared_work.shareratio;
        }
        share_result(0, &snapshot, reason, side);
        net_ops->after_share();
        return;
    }
    share_result(json_is_true(result) ? 1 : 0, nullptr, array_reason, side);
    net_ops->after_share();
}
