// One pool-session driver for every stratum thread (the user's and the dev
// fee's): connect, subscribe, authorize, retry with its pauses, wait for and
// handle the pool's lines, and a job step each pass. What differs between the
// threads comes in the record: its context, its login, the steps it takes
// before each pass and in each idle second of a wait, what a lost connection
// means to it and how far --retries applies.
#pragma once
#include <cstdint>
#include <string>

struct stratum_ctx;

struct pool_session {
    stratum_ctx *ctx;
    // The login of each attempt (user name and password of the pool).
    void (*login)(std::string *user, std::string *pass);

    // Connecting again. Before each attempt; after a failed one, drop closes
    // the context (nullptr: stratum_close_connection); before each pause
    // ("...retry after N seconds", --retry-pause, at least least_pause_s
    // seconds). bounded: --retries ends the attempts, and on_give_up runs
    // (unless the orderly stop began). Entries may be null.
    void (*before_attempt)();
    void (*drop)();
    void (*before_pause)();
    void (*on_give_up)();
    bool bounded;
    int least_pause_s;
    const char *label;          // "DevFee": the start-up attempts' lines

    // Each pass: before_pass, connect when not connected, job_step, then one
    // line from the pool. The wait for it runs in one-second slices, up to
    // --timeout of them; after each quiet slice idle_second runs and
    // wait_ends may end the wait early (the pass then ends without a line).
    // closed_on_purpose: a connection found closed before the wait was closed
    // by a redirect, and the next pass connects; else it was lost.
    void (*before_pass)();
    void (*job_step)();
    void (*idle_second)();
    bool (*wait_ends)();
    bool closed_on_purpose;
    // A line no stratum method took and that is not a share result of this
    // side (true: handled here). May be null.
    bool (*own_line)(const std::string &line);
    // The connection was lost (timed out, closed, a read failed): after the
    // timeout's line, if any, on_lost closes the connection and logs it.
    void (*on_lost)();
    const char *timeout_text;   // logged when --timeout slices pass without a line
    const char *closed_text;    // logged when the connection closes during a wait (nullptr: nothing)
};

// Connects, retrying as the record says; false when the attempts are used up
// (bounded) or the orderly stop began.
bool pool_session_connect(const pool_session &s);
// The start-up attempts: up to `attempts`, one second apart, each announced,
// a failed one but the last reported, all before deadline_ms (mono_ms; 0:
// none); between runs before each retry. *made: the attempts made. True when
// connected.
bool pool_session_start(const pool_session &s, int attempts, int64_t deadline_ms, void (*between)(), int *made);
// Passes until the orderly stop, or until a connect gives up.
void pool_session_run(const pool_session &s);
