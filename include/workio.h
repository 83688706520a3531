// Work I/O thread: sends found shares to the pool or node.
#pragma once

struct thread_info;
struct work;

// One queued request for the work I/O thread. The command and its work copy
// belong to the queue entry until workio_command_free. A queue entry whose
// data is nullptr (no command) ends the thread.
enum : int { WORKIO_CMD_SUBMIT_WORK = 1 };
struct workio_command {
    int command;              // WORKIO_CMD_SUBMIT_WORK, the only one queued
    thread_info *requester;   // the thread that found the share
    struct work *work;        // owned copy
};

// Copies w and queues it at thread_table[workio_thread_index]; never waits on
// the network. false: the copy was refused or the queue is frozen (the share
// is lost, the caller goes on).
[[nodiscard]] bool queue_work_submission(thread_info *requester, const work *w);
void workio_command_free(workio_command *wc);

void *workio_thread(void *arg);
int workio_exit_code();   // the code main returns once the work I/O thread has ended

#include <atomic>
#include <cstdint>

struct work;
// Counts one share outcome and prints its line. accepted: 1 or 0; w: the
// share's record or nullptr; reason: the pool's or node's text or nullptr;
// side: the work_type of the connection the result came on.
void share_result(int accepted, const work *w, const char *reason, int side);

// Sends one share on the connection it was found for (its type and session).
// sent and dropped finish with it; failed: the send failed on a connection
// that is still there, and the share waits with that connection. retry: a
// later attempt, which also needs the share's job to be still current.
enum class submit_result { sent, dropped, failed };
submit_result submit_upstream_work(work *w, bool retry);
// True when the connection a share was found for has closed since: the share
// can never be sent.
bool share_connection_gone(const work *w);
// A non-zero code for main when mining has stopped for good (every pool gave up).
void workio_set_exit_code(int code);

// Share outcomes (share_result.cpp). accepted_count / rejected_count count the
// user's shares only (atomic increments, read by the monitoring API); results
// read on the dev-fee connection go to the dev-fee counters of devfee.h.
#include <atomic>
#include <cstdint>
extern std::atomic<uint32_t> accepted_count;
extern std::atomic<uint32_t> rejected_count;
extern std::atomic<uint32_t> consecutive_rejects;   // rejects with a reason, reset by an accept
extern std::atomic<uint32_t> solved_count;                      // accepted user shares, "#%lu" of the share line
extern std::atomic<double> last_share_diff;         // last Hoohash share sent (work I/O writes; relaxed)

// Empties the one-share-per-job filters (tests).
void submitted_jobs_reset();
