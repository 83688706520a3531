// The concurrency contract: every thread, the lock order, and every field more
// than one thread touches with what protects it. A declaration's own comment
// gives the detail; this is the one list to check a change against. The
// ThreadSanitizer job (scripts/test-tsan.sh) runs the threaded tests against it.
#pragma once

// ---------------------------------------------------------------- threads
// thread (entry, file)            owns                            wakes on                        ends
// main (tarvic_main, startup.cpp) start-up; all start-up-only     -                               joins work I/O, returns
//                                 fields below                                                    (main: _exit)
// Miner-i (miner_thread)          its miner_state: work copy,     restart flag (restart_all_      shutting_down; freezes
//   table 0..n-1                  resume table, split cursor,     miners wakes the idle wait),    its queue
//                                 thread_stage, thread_local      1 s idle poll, its scan's end
//                                 hash contexts
// work I/O (workio_thread)        shares waiting per side         its queue (miners push),        empty command; main
//   table n                                                       retry deadline                  returns after it
// User-Stratum                    `stratum`'s connection and      pool line, 1 s poll (URL        shutting_down, no URL,
//   (user_stratum_thread) n+2     receive side                    change, probe, starvation)      --retries used up
// DevFee Stratum (devfee_         devfee_ctx's connection;        pool line, 1 s poll             orderly stop only (used-up
//   stratum_thread_hoo) n+3       devfee_last_job_id                                              --retries: background)
// XELIS dev-fee (devfee_          devfee_ctx's connection,        pool line, 1 s (keep-alive)     orderly stop only
//   stratum_thread_xel) n+3       its keep-alive
// window scheduler (devfee_       devfee_window_start/end and     2 s poll, scheduler_wake        shutting_down,
//   scheduler_thread), detached   their monotonic copies                                          devfee_scheduler_stop
// node receiver (receiver_main,   reading side of the node        node message (200 ms poll),     xelis_ws_disconnect
//   xelis_node_receiver.cpp)      connection, reconnects          url_generation                  (joins it), shutting_down
// solo notify (solo_ws_subscribe_ its own node connection         node message, url_generation    solo_ws_stop (joins),
//   thread, solo_notify.cpp)                                                                      shutting_down, bad URL
// API THREAD (api_thread) n+4     the listening socket, one       accept                          quit (cleanup_and_exit),
//                                 client at a time                                                accept error
// sensors-thread (sensors_thread) its load-estimate sums          2 s sleep                       never (process end)
//   n+5
// signal watcher (stop.cpp)       the signal pipe's read end      signal byte in the pipe         never; runs the stop
// benchmark / time-limit clocks   nothing                         1 s / the limit's instant       shutting_down / once
//   (miner.cpp), detached
// The rolling report has no thread: user stratum, work I/O and miner 0 call it
// (report_lock, a try-lock, lets one in). The orderly stop and main end the
// process with _exit while the others run, so no thread is joined at exit.

// ---------------------------------------------------------------- lock order
// A lock may be taken while holding only locks to its left on one line (each
// "|" alternative alone); log_lock, the innermost, may be taken under any.
//   failover_lock -> url_lock                                      (flip, probe)
//   devfee_switch_lock -> devfee_window_lock | shared_work_lock | published_work_lock
//                         | devfee_ctx->job_lock | restart_wait_lock
//   xelis_ws_client::lock -> shared_work_lock, released, then published_work_lock
//   published_work_lock -> shared_work_lock                        (miners' solo copy)
//   shared_work_lock | nonce_user_job_lock | nonce_devfee_job_lock (one of the three at
//     a time) -> stratum_ctx::job_lock -> url_lock | recent-job ring lock | the
//     no-difficulty warning's lock                                 (build_work_from_job)
//   report_lock -> scaling_lock | devfee_window_lock | sensors_lock (and the
//     rewards query's HTTP request: report_lock is held across it, try-locked)
//   solo start_lock -> joins an ended notify thread (never a running one)
// Held alone, for a few statements, never across I/O: stratum_ctx::socket_lock
// (its sends and reads are the I/O it guards), stratum_ctx::url_lock, ws_conn::io
// (one frame), thread_queue::lock, restart_wait_lock, thread_hashrates_lock,
// scaling_lock, sensors_lock, devfee_window_lock, scheduler_lock, the
// submitted-job locks, endpoint_lock, pool_url_lock, servers_lock,
// restore_lock, records_lock. Never held while calling share_result,
// flip_stratum_url or update_rolling_hashrate: shared_work_lock, job_lock.
// Once-only: blake3_plugin_once, hoohash dispatch_once, xelisv3_once,
// benchmark_once (the first caller runs it, the others wait).

// ---------------------------------------------------------------- shared fields
// field                               protection                    writers -> readers
// shutting_down                       atomic                        orderly stop -> every loop
// restart_flags[i].flag               atomic, relaxed               producers raise, miner i clears -> miner i
// shared_work                         shared_work_lock              producers, miners' rebuild, flip -> miners
// shared_work_time                    atomic, stored under          shared_work's writers -> starvation watch,
//                                     shared_work_lock              miners' time budget
// published_work_ready                atomic, set under             node receiver, XELIS dev-fee, the switch ->
//                                     published_work_lock           miners
// stratum_ctx (stratum, devfee_ctx)   url: url_lock; transport, receive buffer, submits_pending:
//                                     socket_lock; session: atomic; job and session fields: job_lock;
//                                     xelis_ready: atomic; work: shared_work_lock; deadline_ms,
//                                     curl_url, curl_error: the driving thread only (stratum_ctx.h)
// nonce_user_job                      nonce_user_job_lock           user stratum, flip -> miners
// nonce_devfee_job(_valid)            nonce_devfee_job_lock         dev-fee stratum -> miners
// nonce_devfee_job_gen, nonce_*_count atomic                        dev-fee stratum, miners -> miners, lines
// rpc_url, rpc_url_host, primary_url, url_lock                      flip, probe, seturl -> user and dev-fee
//   rpc_user/pass/userpass, backup_urls(_count)                     stratum, flip, work builder
// backup_index, fail-over times       failover_lock                 flip, probe
// stratum_url_changed, on_backup_stratum, devfee_follow_flip, devfee_stratum_ready,
//   devfee_active, api_quit_requested atomic                        (set by one side, polled by the other)
// devfee_window_active                devfee_window_lock            scheduler, switch -> notify, scaling
// devfee_pool_reachable (switch)      devfee_switch_lock            Hoosat dev-fee stratum -> switch decision
// devfee_shares, devfee_user_shares,  atomic                        share_result, dev-fee stratum -> switch,
//   devfee_time_credits, devfee_switch_time                         share lines
// accepted/rejected/solved_count, consecutive_rejects,
//   global_hashrate                   atomic                        share_result, submits -> API, lines
// last_stratum_diff, net_diff,        atomic, relaxed               work builders, node receiver, work I/O ->
//   last_share_diff                                                 share lines, API
// thread_stats[i]                     atomic                        miner i counts, report rates -> report, API
// thread_hashrates[i]                 thread_hashrates_lock         miner i -> API (miner i reads its own bare)
// active_thread_flags, _count         atomic, changed under         scaling step -> miners
//                                     scaling_lock
// sensor_temp_c, _cpu_mhz, _power_w   sensors_lock                  sensors thread -> report
// report, scaling and rewards state   report_lock                   whichever caller holds it
// xelis_ws_client fields              its lock (subscribed, receiver_running, url_generation: atomic)
// ws_conn fields, error text          ws_conn::io                   node client's sender and receiver
// solo URL, wallet, thread handle     solo start_lock               start-up, seturl, stop -> notify thread
// thread_queue items, frozen          thread_queue::lock            producers -> its owner
// nonce_rng_state, dispatch pointers  atomic (pointers published once under their once-only flag)
// Start-up only (written by main before the thread that reads them starts,
// read-only afterwards): every opt_ variable, cpu_count, gpu_build,
// network_testnet, thread_table and the index variables, the restart_flags,
// thread_stats, thread_hashrates and active_thread_flags arrays, stratum
// names, sides and share_worker, devfee_user, user_wallet, user_worker,
// stratum_stats_allowed, xelis_ws, the application's hooks (app_hooks.h),
// net_hook (the dev fee's hooks); have_stratum and xel_ws_solo too (seturl
// never changes the mode), and net_ops, the network table chosen from them
// (network_ops.h).
// One thread only: the window times (scheduler), devfee_last_job_id and the
// job counts (their stratum thread), the waiting shares (work I/O).
