// The XelisV3 build table, the rule that picks one build per process from the
// CPU class and the hand-over of a found share. Built for plain x86-64 like everything outside the hash cores, so the
// choice runs on any CPU.

#include <mutex>

#include "cpu_class.h"
#include "log.h"
#include "net_hooks.h"
#include "platform.h"
#include "share_ratio.h"
#include "shell.h"
#include "thread_info.h"
#include "work.h"
#include "workio.h"
#include "xelis.h"
#include "xelisv3_builds.h"

XELISV3_FOR_EACH_BUILD(XELISV3_DECLARE_BUILD)

// Each row's build flags are cpu_builds' (cpu_class.h), in the same order.
#define XELISV3_ROW(b, display)                                                                          \
    {#b, display, cpu_builds[cpu_build_##b].needs, xelisv3_scan_nonces_##b, xelisv3_hash_##b,            \
     xelisv3_hash_lanes_##b, xelisv3_fill_scratchpad_##b, xelisv3_mix_scratchpad_##b,                     \
     xelisv3_umod128_##b, xelisv3_udiv128_##b, xelisv3_udivmod128_##b,       \
     xelisv3_isqrt_##b, xelisv3_mix_op_##b, xelisv3_chacha_block_##b}

const xelisv3_build xelisv3_builds[xelisv3_build_count] = {
    XELISV3_ROW(generic, "Generic x86-64-v3"),
    XELISV3_ROW(haswell, "Intel Haswell/Broadwell (4th-5th gen, Xeon v3/v4)"),
    XELISV3_ROW(skylake, "Intel Skylake-class (6th-11th gen)"),
    XELISV3_ROW(skylake_avx512, "Intel Skylake-X/Cascade Lake (AVX512)"),
    XELISV3_ROW(alderlake, "Intel Alder Lake+ (12th gen+)"),
    XELISV3_ROW(zen2, "AMD Zen 2 (Ryzen 3000)"),
    XELISV3_ROW(zen3, "AMD Zen 3 (Ryzen 5000)"),
    XELISV3_ROW(zen4, "AMD Zen 4 (Ryzen 7000)"),
    XELISV3_ROW(zen5, "AMD Zen 5 (Ryzen 9000)"),
};
#undef XELISV3_ROW
static_assert(xelisv3_build_count == cpu_build_count, "one XelisV3 build per CPU build");

std::atomic<xelisv3_scan_nonces_fn> xelisv3_scan_fn;
std::atomic<bool> xelisv3_build_selected;

namespace {
std::once_flag xelisv3_once;

// The build the CPU class calls for, before any feature check.
cpu_build class_build(cpu_class c)
{
    switch (c) {
    case cpu_class::amd_zen5: return cpu_build_zen5;
    case cpu_class::amd_zen4: return cpu_build_zen4;
    case cpu_class::amd_zen3: return cpu_build_zen3;
    case cpu_class::amd_zen2:
    case cpu_class::amd_other: return cpu_build_zen2;   // every other AMD CPU, when it has what Zen 2's needs
    case cpu_class::intel_alderlake: return cpu_build_alderlake;
    case cpu_class::intel_haswell: return cpu_build_haswell;
    case cpu_class::intel_skylake_avx512: return cpu_build_skylake_avx512;
    case cpu_class::intel_skylake: return cpu_build_skylake;
    case cpu_class::other: break;
    }
    return cpu_build_generic;
}

void choose_once()
{
    const xelisv3_build *b = xelisv3_choose_build();
    log_message(LOG_INFO, "Xelis:  Detected %s", b->display_name);
    xelisv3_build_name = b->name;
    xelisv3_scan_fn.store(b->scan, std::memory_order_release);
    xelisv3_build_selected.store(true, std::memory_order_release);
}
}  // namespace

const xelisv3_build *xelisv3_choose_build()
{
    // A VM may hide what the model has: the CPU must offer all the build's flags allow.
    return &xelisv3_builds[cpu_build_runnable(class_build(cpu_classify()), cpu_features())];
}

void xelisv3_dispatch_init()
{
    std::call_once(xelisv3_once, choose_once);
}


namespace {
// Each miner thread runs its own scans: their start is the thread's own.
struct scan_start {
    bool armed;
    uint32_t nonce;
};
thread_local scan_start next_scan_start, last_scan_start;
}  // namespace

uint32_t xelisv3_start_nonce(int thr_id)
{
    uint32_t start = next_scan_start.armed
                         ? next_scan_start.nonce
                         : static_cast<uint32_t>(nonce_rng_next()) + static_cast<uint32_t>(thr_id) * 10000000u;
    next_scan_start.armed = false;
    last_scan_start = {true, start};
    return start;
}

void xelisv3_set_start(bool resume, uint32_t nonce)
{
    next_scan_start = {resume, nonce};
}

uint32_t xelisv3_last_start()
{
    return last_scan_start.nonce;
}

void xelisv3_report_find(int thr_id, work *w, uint32_t nonce, const uint32_t rev_hash[8])
{
    if (net_hook.fee_mining())
        log_message(LOG_INFO, COL_ORANGE "DEVFEE " COL_GREEN_N "Thread %d found solution with nonce %u", thr_id, nonce);
    else
        log_message(LOG_INFO, COL_GREEN_N "Thread %d found solution with nonce %u", thr_id, nonce);
    work_set_target_ratio(w, rev_hash);
    w->nonce = nonce;
    // A refused hand-over loses this share only; scanning goes on.
    (void)queue_work_submission(thread_table ? &thread_table[thr_id] : nullptr, w);
}
