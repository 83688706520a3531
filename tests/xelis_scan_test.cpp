// The XelisV3 nonce scan against a tiny miner set-up (restart flags, counters,
// a work I/O queue), the hand-over of finds, and the share-to-target ratio.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "hex.h"
#include "miner.h"
#include "options.h"
#include "platform.h"
#include "share_ratio.h"
#include "shell.h"
#include "thread_info.h"
#include "thread_stage.h"
#include "work.h"
#include "workio.h"
#include "xelis.h"

static void PrintTo(const xelisv3_build &b, std::ostream *os) { *os << b.name; }

namespace {
constexpr int miners = 3;

// Miner thread table, counters and restart flags as start-up lays them out,
// with the work I/O thread's queue at its index.
class miner_setup : public testing::Test {
protected:
    void SetUp() override
    {
        restart_flags = new restart_slot[miners]();
        thread_stats = new miner_stats[miners]();
        thread_table = new thread_info[miners + 1]();
        workio_thread_index = miners;
        for (int i = 0; i <= miners; i++)
            thread_table[i].id = i;
        workio_queue.reset(thread_queue_new());
        thread_table[miners].queue = workio_queue.get();
        stage = thread_stage_heap_alloc();
        ASSERT_NE(stage, nullptr);
        opt_no_color = true;
        opt_show_diff = true;
        for (size_t i = 0; i < sizeof w.miner_work; i++)
            w.miner_work[i] = static_cast<uint8_t>(i * 7 + 1);
        w.targetdiff = 0.5;
    }
    void TearDown() override
    {
        thread_queue_freeze(thread_table[miners].queue);
        while (auto *wc = static_cast<workio_command *>(thread_queue_pop(thread_table[miners].queue)))
            workio_command_free(wc);
        workio_queue.reset();
        thread_stage_heap_free(stage);
        work_clear(&w);
        shutting_down = false;
        delete[] restart_flags;
        delete[] thread_stats;
        delete[] thread_table;
        restart_flags = nullptr;
        thread_stats = nullptr;
        thread_table = nullptr;
    }
    // The 32 hash bytes of w's miner work with the given nonce, reversed as the
    // target test reads them.
    void reversed_hash(const xelisv3_build &b, uint32_t nonce, uint32_t out[8])
    {
        uint8_t in[112], hash[32], rev[32];
        memcpy(in, w.miner_work, 112);
        memcpy(in + 40, &nonce, 4);
        b.hash(in, hash, scratch.st->scratchpad);
        for (int j = 0; j < 32; j++)
            rev[j] = hash[31 - j];
        memcpy(out, rev, 32);
    }
    struct stage_holder {
        thread_stage *st = thread_stage_heap_alloc();
        ~stage_holder() { thread_stage_heap_free(st); }
    } scratch;
    thread_stage *stage = nullptr;
    work w{};
    unique_thread_queue workio_queue;   // the work I/O queue; no thread uses it after TearDown
};

class xelisv3_scan : public miner_setup, public testing::WithParamInterface<xelisv3_build> {
protected:
    void SetUp() override
    {
        if (!cpu_has(GetParam().needs))
            GTEST_SKIP() << "this CPU cannot run " << GetParam().name;
        miner_setup::SetUp();
    }
};

// An easy target (one hash in four): the scan runs until three finds are
// queued, then its restart flag stops it. Every hash it made is replayed: the
// queued nonces are exactly the hits, in order, each with its own copy.
TEST_P(xelisv3_scan, queues_every_hit_and_only_hits)
{
    const int thr = 1;
    w.target[7] = 0x3FFFFFFF;
    for (int i = 0; i < 7; i++)
        w.target[i] = 0xFFFFFFFF;
    w.miner_work[44] = 0x5A;   // bytes 44-47 stay as the work has them
    nonce_rng_state = 0x1234567890ABCDEFull;
    uint64_t expect_state = 0x1234567890ABCDEFull;
    expect_state ^= expect_state >> 12, expect_state ^= expect_state << 25, expect_state ^= expect_state >> 27;
    const uint32_t start = static_cast<uint32_t>(expect_state * 0x2545F4914F6CDD1Dull) + thr * 10000000u;

    uint64_t done = ~0ull;
    testing::internal::CaptureStdout();
    std::thread scanner([&] { GetParam().scan(thr, &w, 0, &done, stage); });
    std::vector<workio_command *> found;
    for (int k = 0; k < 3; k++)
        found.push_back(static_cast<workio_command *>(thread_queue_pop(thread_table[miners].queue)));
    restart_flags[thr].flag = 1;
    scanner.join();
    std::string log = testing::internal::GetCapturedStdout();

    ASSERT_GE(done, 3u);
    EXPECT_EQ(thread_stats[thr].hash_count.load(), done);
    EXPECT_EQ(stage->hash_input[44], 0x5A);
    // Finds after the third may still be queued when the flag was seen late.
    thread_queue_freeze(thread_table[miners].queue);
    while (auto *wc = static_cast<workio_command *>(thread_queue_pop(thread_table[miners].queue)))
        found.push_back(wc);

    std::vector<uint32_t> hits;
    for (uint64_t i = 0; i < done; i++) {
        uint32_t rev[8];
        reversed_hash(GetParam(), start + static_cast<uint32_t>(i), rev);
        if (hash_meets_target(rev, w.target))
            hits.push_back(start + static_cast<uint32_t>(i));
    }
    ASSERT_EQ(found.size(), hits.size());
    for (size_t k = 0; k < found.size(); k++) {
        workio_command *wc = found[k];
        ASSERT_NE(wc, nullptr);
        EXPECT_EQ(wc->command, WORKIO_CMD_SUBMIT_WORK);
        EXPECT_EQ(wc->requester, &thread_table[thr]);
        EXPECT_EQ(wc->work->nonce, hits[k]);
        EXPECT_EQ(memcmp(wc->work->miner_work, w.miner_work, 112), 0);   // the work as given, nonce aside
        uint32_t rev[8];
        reversed_hash(GetParam(), hits[k], rev);
        EXPECT_DOUBLE_EQ(wc->work->shareratio, hash_target_ratio(rev, w.target));
        EXPECT_GE(wc->work->shareratio, 1.0);
        EXPECT_DOUBLE_EQ(wc->work->sharediff, wc->work->shareratio * 0.5);
        EXPECT_NE(log.find("Thread 1 found solution with nonce " + std::to_string(hits[k])), std::string::npos);
        workio_command_free(wc);
    }
    EXPECT_EQ(w.nonce, hits.back());   // the miner's copy holds the last find
}

// The scan computes several hashes at once; it must report exactly the shares
// that hashing the same nonces one at a time reports, in nonce order, and count
// only whole rounds. One hash in two meets this target, so both lanes of a
// round often hit together.
TEST_P(xelisv3_scan, multi_hash_scan_reports_what_one_at_a_time_reports)
{
    const int thr = 2;
    for (int i = 0; i < 7; i++)
        w.target[i] = 0xFFFFFFFF;
    w.target[7] = 0x7FFFFFFF;
    nonce_rng_state = 0xFFFFFFFFFFFFFFF0ull;   // any start; the replay reads it back from the finds
    uint64_t done = 0;
    testing::internal::CaptureStdout();
    std::thread scanner([&] { GetParam().scan(thr, &w, 0, &done, stage); });
    std::vector<workio_command *> found;
    for (int k = 0; k < 6; k++)
        found.push_back(static_cast<workio_command *>(thread_queue_pop(thread_table[miners].queue)));
    restart_flags[thr].flag = 1;
    scanner.join();
    testing::internal::GetCapturedStdout();
    thread_queue_freeze(thread_table[miners].queue);
    while (auto *wc = static_cast<workio_command *>(thread_queue_pop(thread_table[miners].queue)))
        found.push_back(wc);

    ASSERT_GE(done, 6u);
    EXPECT_EQ(done % xelisv3_lanes, 0u);   // an interrupted round counts as nothing
    EXPECT_EQ(thread_stats[thr].hash_count.load(), done);
    // The first nonce hashed: the start draw, as the scan made it.
    nonce_rng_state = 0xFFFFFFFFFFFFFFF0ull;
    const uint32_t start = xelisv3_start_nonce(thr);
    std::vector<uint32_t> one_at_a_time, scanned;
    for (uint64_t i = 0; i < done; i++) {
        uint32_t rev[8];
        reversed_hash(xelisv3_builds[0], start + static_cast<uint32_t>(i), rev);
        if (hash_meets_target(rev, w.target))
            one_at_a_time.push_back(start + static_cast<uint32_t>(i));
    }
    for (workio_command *wc : found) {
        scanned.push_back(wc->work->nonce);
        workio_command_free(wc);
    }
    EXPECT_EQ(scanned, one_at_a_time);
}

TEST_P(xelisv3_scan, restart_flag_already_set_returns_at_once)
{
    restart_flags[0].flag = 1;
    nonce_rng_state = 42;
    uint64_t done = 99;
    EXPECT_EQ(GetParam().scan(0, &w, 0, &done, stage), 0);
    EXPECT_EQ(done, 0u);
    EXPECT_NE(nonce_rng_state.load(), 42u);   // the start was still drawn
    EXPECT_EQ(thread_stats[0].hash_count.load(), 0u);
}

TEST_P(xelisv3_scan, shutting_down_computes_no_hash)
{
    shutting_down = true;
    uint64_t done = 99;
    EXPECT_EQ(GetParam().scan(2, &w, 0, &done, stage), 0);
    EXPECT_EQ(done, 0u);
    EXPECT_EQ(thread_stats[2].hash_count.load(), 0u);
}

INSTANTIATE_TEST_SUITE_P(all, xelisv3_scan, testing::ValuesIn(xelisv3_builds),
                         [](const auto &info) { return std::string(info.param.name); });

TEST(xelisv3_start_nonce, threads_ten_million_apart_and_wrapping)
{
    for (int thr : {0, 1, 5, 429}) {
        nonce_rng_state = 0xDEADBEEFull;
        uint32_t base = static_cast<uint32_t>(nonce_rng_next());
        nonce_rng_state = 0xDEADBEEFull;
        EXPECT_EQ(xelisv3_start_nonce(thr), static_cast<uint32_t>(base + thr * 10000000ull)) << thr;
    }
    nonce_rng_state = 0;   // unseeded: seeds itself, never stays 0
    nonce_rng_next();
    EXPECT_NE(nonce_rng_state.load(), 0u);
}

// A miner that hashed the same work before arms the start of its next scan:
// that scan (only) starts there, and the thread can read where it started.
TEST(xelisv3_start_nonce, an_armed_start_is_taken_once)
{
    xelisv3_set_start(true, 0xFFFFFFF0u);
    EXPECT_EQ(xelisv3_start_nonce(3), 0xFFFFFFF0u);
    EXPECT_EQ(xelisv3_last_start(), 0xFFFFFFF0u);
    nonce_rng_state = 0xDEADBEEFull;
    uint32_t drawn = xelisv3_start_nonce(3);
    nonce_rng_state = 0xDEADBEEFull;
    EXPECT_EQ(drawn, static_cast<uint32_t>(nonce_rng_next() + 3 * 10000000ull));
    EXPECT_EQ(xelisv3_last_start(), drawn);
    xelisv3_set_start(false, 7);
    EXPECT_NE(xelisv3_start_nonce(0), 7u);
}

TEST_F(miner_setup, hand_over_copies_the_work_and_fails_on_a_frozen_queue)
{
    w.job_id = "job-7";
    w.nonce = 5;
    ASSERT_TRUE(queue_work_submission(&thread_table[0], &w));
    w.nonce = 6;
    w.job_id[0] = 'X';
    auto *wc = static_cast<workio_command *>(thread_queue_pop(thread_table[miners].queue));
    ASSERT_NE(wc, nullptr);
    EXPECT_EQ(wc->work->nonce, 5u);
    EXPECT_EQ(wc->work->job_id, "job-7");   // owned fields are the copy's own
    workio_command_free(wc);

    thread_queue_freeze(thread_table[miners].queue);   // the work I/O thread has ended
    EXPECT_FALSE(queue_work_submission(&thread_table[0], &w));
}

// Eight words, word 0 least significant.
struct words8 {
    uint32_t w[8];
};

TEST_F(miner_setup, share_ratio_cases)
{
    opt_debug = false;
    const words8 target{{0, 0, 0, 0, 0, 0, 0, 0x80000000}};   // 2^255
    const struct {
        words8 hash;
        double ratio;
    } cases[] = {
        {target, 1.0},
        {{{0, 0, 0, 0, 0, 0, 0, 0x40000000}}, 2.0},
        {{{0, 0, 0, 0, 0, 0, 0, 0}}, 0.0},   // no division by zero
        {{{1, 0, 0, 0, 0, 0, 0, 0}}, std::ldexp(1.0, 255)},
    };
    for (auto &c : cases) {
        EXPECT_EQ(hash_target_ratio(c.hash.w, target.w), c.ratio);
        memcpy(w.target, target.w, 32);
        w.targetdiff = 3.0;
        work_set_target_ratio(&w, c.hash.w);
        EXPECT_EQ(w.shareratio, c.ratio);
        EXPECT_EQ(w.sharediff, c.ratio * 3.0);
    }
    work_set_target_ratio(nullptr, target.w);   // no effect, no crash
    work_set_target_ratio(&w, nullptr);
}

TEST_F(miner_setup, share_ratio_hidden_keeps_old_values_and_debug_lines)
{
    w.shareratio = 7.0, w.sharediff = 8.0, w.targetdiff = 2.0;
    w.target[7] = 0x80000000;
    const uint32_t hash[8] = {0xAABBCCDD, 0, 0, 0, 0, 0, 0, 0x10000000};
    opt_show_diff = false;
    opt_debug = true;
    testing::internal::CaptureStdout();
    EXPECT_EQ(hash_target_ratio(hash, w.target), 0.0);
    work_set_target_ratio(&w, hash);
    std::string hidden = testing::internal::GetCapturedStdout();
    EXPECT_EQ(w.shareratio, 7.0);
    EXPECT_EQ(w.sharediff, 8.0);
    EXPECT_NE(hidden.find("work_set_target_ratio: final targetdiff=2.00000000 shareratio=7.00000000 "
                          "sharediff=8.00000000"),
              std::string::npos)
        << hidden;

    opt_show_diff = true;
    testing::internal::CaptureStdout();
    work_set_target_ratio(&w, hash);
    std::string shown = testing::internal::GetCapturedStdout();
    opt_debug = false;
    EXPECT_NE(shown.find("hash_target_ratio: hash=ddccbbaa" + std::string(54, '0') + "10\n"), std::string::npos) << shown;
    EXPECT_NE(shown.find("hash_target_ratio: target=" + std::string(56, '0') + "00000080\n"), std::string::npos) << shown;
    EXPECT_NE(shown.find("hash_target_ratio: dhash="), std::string::npos);
    EXPECT_NEAR(w.shareratio, 8.0, 1e-9);
    EXPECT_NEAR(w.sharediff, 16.0, 1e-9);
}
}  // namespace
